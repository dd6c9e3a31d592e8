// The letter-b catalog: its 44 records against rows written out here, the app connections and
// resource handles of the 13 action-ready providers, and the manifests' shape.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// Checks what register_provider_pool_b puts into an empty catalog contribution: a definition for
// every provider, plus one connection instance and one resource handle for each action-ready one.
// The expected values sit in one table in registration order, and the first two tests compare by
// index, so a moved row fails just as a changed one does. Later tests look providers up by id and
// check the manifest JSON: shared shape, common wording, exceptions and OAuth settings. Each test
// builds its own contribution, so none depends on another having run. A new provider needs a row
// here and new totals in the tests that count.
struct Expected {
  std::string id;
  std::string name;
  std::string category;
  // Drives many expectations at once: status "not-configured" instead of "available", the maturity
  // level, the ready action ids, a seventh source file, and whether the provider appears in
  // instances and resources at all.
  bool ready;
  // Either "api_key" or "oauth2" in this table. The oauth2 rows (bitbucket, box, brex) must also
  // carry an oauth object in the manifest, the byo_oauth delivery mode, and clientId and
  // clientSecret as their keys.
  std::string auth;
  Texts actions;  // capability ids, in action order
  // Runs parallel to actions, as does output_kinds: entry a describes action a. All three lists
  // need the same length, because the first test indexes them with one counter.
  Texts input_kinds;
  Texts output_kinds;
  std::string kind;  // the one resource kind
  std::string kind_title;
  // Compared with manifestVersion only. The ".v1" at the end of the manifest id does not follow
  // it: Box is at "0.2.0" and still has the id "nuvra.provider.box.v1".
  std::string version;
  Texts aliases;
  std::string color;
  std::string asset;  // the local asset's file name
  std::string tier;
  std::string pack;
  // Key names in manifest order, which matters because the fields are numbered from 1 in that
  // order: BigCommerce has storeHash as 1 and baseUrl as 2.
  Texts config_keys;
  Texts credential_keys;
};

// Each tier constant goes with the pack constant below it, and a row should take both from the
// same pair. The five rows outside these four pairs (bamboohr, bitbucket, box, brevo, brex) spell
// out their tier and pack.
const std::string kMix = "commercial_mixed_catalog_v1";
const std::string kMixPack = "nuvra_mixed_apps_v1";
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";
const std::string kMkt = "commercial_marketing_readonly_v1";
const std::string kMktPack = "nuvra_marketing_apps_v1";
const std::string kData = "commercial_data_readonly_v1";
const std::string kDataPack = "nuvra_data_apps_v1";
// The config and credential keys of a plain API-key provider. The OAuth rows write clientId and
// clientSecret instead, and BigCommerce puts storeHash in front of baseUrl.
const Texts kBase = {"baseUrl"};
const Texts kKey = {"apiKey"};
// Input kinds for a provider with a single action. A row with two actions needs two entries, which
// is why Brevo writes "resource" twice instead of using this constant.
const Texts kR = {"resource"};
const Texts kQ = {"query"};

// A catalog-only provider with one account-status action and the website as its only address.
Expected account(std::string id, std::string name, std::string category, std::string kind,
                 Texts aliases, std::string asset, bool communication = false) {
  // The values are positional and must follow the field order of Expected. The flag, not the
  // category, picks tier and pack: Bolna has the category "Communication" but stays in the mixed
  // pack, while Bluesky is "Social" and passes true. The kind title is derived, so "Bark" gives
  // "Bark account".
  return {id,
          name,
          category,
          false,
          "api_key",
          {"account.read"},
          kR,
          {"account_status"},
          kind,
          name + " account",
          "0.1.0",
          aliases,
          "#4F6BED",
          asset,
          communication ? kCom : kMix,
          communication ? kComPack : kMixPack,
          kBase,
          kKey};
}

// Written from the providers' definitions, one row a provider, in registration order.
const std::vector<Expected>& expected_rows() {
  // Built once, on the first call from a test body, when the string constants above already exist.
  // Since the table then lives until the program ends, tests may keep references and pointers into
  // it.
  static const std::vector<Expected> rows = {
      {"bamboohr",
       "BambooHR",
       "Productivity",
       true,
       "api_key",
       {"employee.list"},
       kQ,
       {"employee_results"},
       "employee",
       "BambooHR employee",
       "1.0.0",
       {"bamboohr", "employee", "list"},
       "#4F6BFF",
       "bamboohr.png",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       kBase,
       kKey},
      {"bannerbear",
       "Bannerbear",
       "Design",
       true,
       "api_key",
       {"template.list"},
       kR,
       {"design_template_results"},
       "design_template",
       "Bannerbear design template",
       "0.1.0",
       {"bannerbear", "design template", "template list"},
       "#111111",
       "bannerbear.png",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      account("baremetrics", "Baremetrics", "Analytics", "provider_account",
              {"baremetrics", "analytics", "account"}, "baremetrics.svg"),
      account("bark", "Bark", "Communication", "communication_account",
              {"bark", "communication", "communication"}, "bark.png", true),
      account("baselinker", "BaseLinker", "Commerce", "provider_account",
              {"baselinker", "commerce", "account"}, "baselinker.png"),
      account("baserow", "Baserow", "Database", "provider_account",
              {"baserow", "database", "account"}, "baserow.svg"),
      account("basin", "Basin", "Forms", "provider_account", {"basin", "forms", "account"},
              "basin.png"),
      account("beaconchain", "Beaconcha.in", "Blockchain Data", "provider_account",
              {"beaconcha.in", "blockchain data", "account"}, "beaconchain.png"),
      account("beamer", "Beamer", "Customer Messaging", "communication_account",
              {"beamer", "customer messaging", "communication"}, "beamer.png", true),
      {"beehiiv",
       "Beehiiv",
       "Marketing",
       true,
       "api_key",
       {"publication.list"},
       kR,
       {"publication_results"},
       "publication",
       "Beehiiv publication",
       "0.1.0",
       {"beehiiv", "publication", "publication list"},
       "#1B1534",
       "beehiiv.png",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      account("beeminder", "Beeminder", "Productivity", "provider_account",
              {"beeminder", "productivity", "account"}, "beeminder.png"),
      {"benchmark_email",
       "Benchmark Email",
       "Marketing",
       false,
       "api_key",
       {"contact.list"},
       kR,
       {"contact_results"},
       "contact",
       "Benchmark Email contact",
       "0.1.0",
       {"benchmark email", "contact list", "contact"},
       "#2855A6",
       "benchmark_email.png",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      account("benzinga", "Benzinga", "Financial Data", "provider_account",
              {"benzinga", "financial data", "account"}, "benzinga.png"),
      account("best_buy", "Best Buy", "Commerce", "provider_account",
              {"best buy", "commerce", "account"}, "best_buy.png"),
      account("better_proposals", "Better Proposals", "Document", "provider_account",
              {"better proposals", "document", "account"}, "better_proposals.png"),
      account("better_stack", "Better Stack", "Observability", "provider_account",
              {"better stack", "observability", "account"}, "better_stack.svg"),
      {"bettercontact",
       "BetterContact",
       "Sales",
       true,
       "api_key",
       {"account.read"},
       kR,
       {"sales_account_results"},
       "sales_account",
       "BetterContact sales account",
       "0.1.0",
       {"bettercontact", "sales account", "account read"},
       "#8A5CF6",
       "bettercontact.png",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      account("bidsketch", "BidSketch", "Document", "provider_account",
              {"bidsketch", "document", "account"}, "bidsketch.png"),
      {"bigcommerce",
       "BigCommerce",
       "Commerce",
       true,
       "api_key",
       {"product.list"},
       kR,
       {"product_results"},
       "product",
       "BigCommerce product",
       "0.1.0",
       {"bigcommerce", "product", "product list"},
       "#121118",
       "bigcommerce.svg",
       kMkt,
       kMktPack,
       {"storeHash", "baseUrl"},
       kKey},
      {"bigdatacloud",
       "BigDataCloud",
       "Data",
       false,
       "api_key",
       {"client_info.read"},
       kR,
       {"location_data_results"},
       "location_data",
       "BigDataCloud location data",
       "0.1.0",
       {"bigdatacloud", "location data", "client_info read"},
       "#4F6BED",
       "bigdatacloud.png",
       kData,
       kDataPack,
       kBase,
       kKey},
      {"bigmailer",
       "BigMailer",
       "Marketing",
       false,
       "api_key",
       {"campaign.list"},
       kR,
       {"campaign_results"},
       "campaign",
       "BigMailer campaign",
       "0.1.0",
       {"bigmailer", "campaign", "campaign list"},
       "#2684FF",
       "bigmailer.png",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      {"bigpicture_io",
       "BigPicture.io",
       "Sales",
       false,
       "api_key",
       {"company.search"},
       kQ,
       {"company_results"},
       "company",
       "BigPicture.io company",
       "0.1.0",
       {"bigpicture.io", "company", "company search"},
       "#0B8ACB",
       "bigpicture_io.png",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      account("bird", "Bird", "Communication", "communication_account",
              {"bird", "communication", "communication"}, "bird.svg", true),
      {"bitbucket",
       "Bitbucket",
       "Developer Tools",
       true,
       "oauth2",
       {"repository.search", "pull_request.search"},
       {"query", "query"},
       {"repository_results", "pull_request_results"},
       "repository",
       "Bitbucket repositories",
       "0.1.0",
       {"bitbucket", "repo", "pull requests", "代码库"},
       "#0052CC",
       "bitbucket.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       {"clientId"},
       {"clientSecret"}},
      {"bitly",
       "Bitly",
       "Marketing",
       true,
       "api_key",
       {"group.list"},
       kR,
       {"link_group_results"},
       "link_group",
       "Bitly link group",
       "0.1.0",
       {"bitly", "link group", "group list"},
       "#EE6123",
       "bitly.svg",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      {"bitquery",
       "Bitquery",
       "Blockchain Data",
       false,
       "api_key",
       {"dataset.read"},
       kR,
       {"blockchain_data_results"},
       "blockchain_data",
       "Bitquery blockchain data",
       "0.1.0",
       {"bitquery", "blockchain data", "dataset read"},
       "#4F6BED",
       "bitquery.png",
       kData,
       kDataPack,
       kBase,
       kKey},
      {"bitrise",
       "Bitrise",
       "Developer",
       true,
       "api_key",
       {"account.read"},
       kR,
       {"account_status"},
       "provider_account",
       "Bitrise account",
       "0.1.0",
       {"bitrise", "developer", "account"},
       "#4F6BED",
       "bitrise.svg",
       kMix,
       kMixPack,
       kBase,
       kKey},
      account("bland_ai", "Bland AI", "Communication", "provider_account",
              {"bland ai", "communication", "account"}, "bland_ai.png"),
      account("blazemeter", "BlazeMeter", "Developer", "provider_account",
              {"blazemeter", "developer", "account"}, "blazemeter.svg"),
      account("blocknative", "Blocknative", "Blockchain Data", "provider_account",
              {"blocknative", "blockchain data", "account"}, "blocknative.png"),
      account("bluesky", "Bluesky", "Social", "communication_account",
              {"bluesky", "social", "communication"}, "bluesky.svg", true),
      account("bolna", "Bolna", "Communication", "provider_account",
              {"bolna", "communication", "account"}, "bolna.svg"),
      account("boloforms", "BoloForms", "Forms", "provider_account",
              {"boloforms", "forms", "account"}, "boloforms.svg"),
      account("bookingmood", "Bookingmood", "Scheduling", "provider_account",
              {"bookingmood", "scheduling", "account"}, "bookingmood.svg"),
      account("booqable", "Booqable", "Commerce", "provider_account",
              {"booqable", "commerce", "account"}, "booqable.svg"),
      account("botpress", "Botpress", "AI", "provider_account", {"botpress", "ai", "account"},
              "botpress.png"),
      account("botsonic", "Botsonic", "AI", "provider_account", {"botsonic", "ai", "account"},
              "botsonic.svg"),
      account("botstar", "BotStar", "Communication", "communication_account",
              {"botstar", "communication", "communication"}, "botstar.png", true),
      account("bouncer", "Bouncer", "Email Verification", "communication_account",
              {"bouncer", "email verification", "communication"}, "bouncer.png", true),
      {"box",
       "Box",
       "File Storage",
       true,
       "oauth2",
       {"file.search", "file.read"},
       {"query", "file"},
       {"file_results", "file_summary"},
       "file",
       "Box files",
       "0.2.0",
       {"box", "files", "documents", "文件"},
       "#0061D5",
       "box.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       {"clientId"},
       {"clientSecret"}},
      {"brandfetch",
       "Brandfetch",
       "Brand Data",
       true,
       "api_key",
       {"brand.search"},
       kQ,
       {"brand_results"},
       "brand",
       "Brandfetch brand",
       "0.1.0",
       {"brandfetch", "brand", "brand search"},
       "#111111",
       "brandfetch.svg",
       kMkt,
       kMktPack,
       kBase,
       kKey},
      {"brave_search",
       "Brave Search",
       "Search",
       true,
       "api_key",
       {"web.search"},
       kQ,
       {"search_result_results"},
       "search_result",
       "Brave Search search result",
       "0.1.0",
       {"brave search", "search result", "web search"},
       "#4F6BED",
       "brave_search.svg",
       kData,
       kDataPack,
       kBase,
       kKey},
      {"brevo",
       "Brevo",
       "Email",
       true,
       "api_key",
       {"campaign.list", "list.list"},
       {"resource", "resource"},
       {"campaign_results", "marketing_list_results"},
       "marketing_asset",
       "Brevo marketing assets",
       "0.2.0",
       {"brevo", "email", "communication"},
       "#0B996E",
       "brevo.svg",
       "commercial_readonly_expansion_v2",
       "nuvra_common_apps_v2",
       kBase,
       kKey},
      {"brex",
       "Brex",
       "Sales",
       true,
       "oauth2",
       {"transaction.list"},
       kR,
       {"transaction_results"},
       "transaction",
       "Brex transaction",
       "1.0.0",
       {"brex", "transaction", "list"},
       "#4F6BFF",
       "brex.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       {"clientId"},
       {"clientSecret"}},
  };
  return rows;
}

// Turns a JSON array of strings into a vector that can be compared with a table column. Order and
// duplicates are kept, so Bark's aliases must really contain "communication" twice.
Texts texts(const bj::value& v) {
  Texts out;
  for (const bj::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Gives a string's bare text without JSON quotes, and the written JSON for any other kind. A null
// therefore compares as the text "null" and shows up in the failure message instead of throwing,
// but a check on the kind itself has to be made separately.
std::string s(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// Reduces a list of field objects to their "key" members, in order. For BigCommerce's
// connectionConfig this gives storeHash, baseUrl; titles, defaults and order numbers are checked
// by other tests.
Texts keys_of(const bj::value& fields) {
  Texts out;
  for (const bj::value& f : fields.as_array()) out.emplace_back(f.at("key").as_string());
  return out;
}

// Starts from an empty contribution, so sizes and indexes in the tests count letter b's records
// alone.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_b(c);
  return c;
}

// The result refers into c, so the contribution must be held in a named variable for as long as
// the manifest is used. Calling this on the temporary returned by built() would leave a dangling
// reference.
const bj::value& manifest_of(const catalog::ConnectorCatalogContribution& c, std::string_view id) {
  const auto found = std::find_if(c.definitions.begin(), c.definitions.end(),
                                  [&](const auto& d) { return d.id == id; });
  EXPECT_NE(found, c.definitions.end()) << id;
  return found->metadata_json;
}

TEST(LetterBCatalog, EveryRecordMatchesItsDefinition) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto& rows = expected_rows();
  // Both sizes are asserted, not just expected, because the loop below uses one index for both
  // lists. An assertion that fails ends the test before anything is read out of range.
  ASSERT_EQ(c.definitions.size(), 44u);
  ASSERT_EQ(rows.size(), 44u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    // Matching by position makes the registration order part of the check: two swapped providers
    // would fail here even if both records were right.
    const catalog::ConnectorDefinition& d = c.definitions[i];
    // Adds the provider's id to each failure message in this pass. Without it a mismatch in the
    // loop would not say which of the 44 rows it belongs to.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.schema_version, 1u);
    EXPECT_EQ(d.display_name, e.name);
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    // The same "not-configured" text is expected on the provider's connection and resource handle
    // in the next test, so the three records agree. A provider that is only in the catalog has
    // neither of those and reads "available".
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, e.auth);
    // Guards the three parallel columns and d.capabilities, which are all indexed with a below.
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // The full id joins prefix, provider and capability: "connection.box.file.search" for Box's
      // first action. The capability id alone is "file.search" and may recur across providers, as
      // "account.read" does.
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.input_kind, e.input_kinds[a]);
      EXPECT_EQ(action.output_kind, e.output_kinds[a]);
      EXPECT_EQ(action.route_candidate, e.ready);
      // The flag and the runnable table agree, and the listing names the same action.
      EXPECT_EQ(provider_pool_supports_b(e.id, e.actions[a]), e.ready);
      // The listing must exist for catalog-only providers as well, not just for the runnable ones.
      // Its entries are compared with the definition's descriptors at the same index, so the two
      // sources have to keep the same action order.
      const auto listed = provider_pool_listing_b(e.id, {});
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), e.actions.size());
      EXPECT_EQ(listed->at(a).operation, action.capability_id);
      EXPECT_EQ(listed->at(a).label, action.title);
      EXPECT_EQ(listed->at(a).resource, e.kind);
      EXPECT_EQ(listed->at(a).auth_kind, e.auth);
    }
    // One resource kind per provider, even with several actions: Bitbucket searches repositories
    // and pull requests but has the single kind "repository".
    ASSERT_EQ(d.resources.size(), 1u);
    EXPECT_EQ(d.resources[0].kind, e.kind);
    EXPECT_EQ(d.resources[0].title, e.kind_title);
    EXPECT_EQ(d.resources[0].count, 1u);
    // An exact text match, so member order counts. This writer gives kind, label, pageId, href,
    // which is not alphabetical, unlike the manifest texts that json::write produces.
    EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                        R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(d.links.empty());
    // Only the capability count varies between providers: 2 for bitbucket, box and brevo, 1 for
    // the others. The zero counts and the null timestamp hold even for action-ready providers,
    // since a freshly built catalog has nothing configured.
    EXPECT_EQ(to_json_text(d.stats),
              R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                  std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_TRUE(d.notes[0].starts_with("Generated Nuvra provider-pool connector;"));

    const bj::value& m = d.metadata_json;
    EXPECT_EQ(s(m.at("providerPool")), "nuvra");
    // Built from the id alone, so renaming a provider id changes its manifest id, its summary text
    // and its translation keys together.
    EXPECT_EQ(s(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
    EXPECT_EQ(s(m.at("manifestVersion")), e.version);
    EXPECT_EQ(m.at("schemaVersion"), 3);
    EXPECT_EQ(s(m.at("sourceMode")), "split");
    EXPECT_EQ(texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(s(m.at("brandColor")), e.color);
    // The table holds only the file name, with its extension, since some assets are .svg and
    // others .png. Baserow's full path becomes "/connection-brands/apps/baserow.svg".
    EXPECT_EQ(s(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(s(m.at("packMetadata").at("tier")), e.tier);
    EXPECT_EQ(s(m.at("packMetadata").at("providerPack")), e.pack);
    EXPECT_EQ(m.at("packMetadata").at("distribution"), "bundled");
    EXPECT_EQ(s(m.at("auth").at("type")), e.auth);
    EXPECT_EQ(m.at("auth").at("secret"), true);
    // Checked in both directions: an API-key provider must have no oauth member at all, not even a
    // null one.
    EXPECT_EQ(m.at("auth").as_object().contains("oauth"), e.auth == "oauth2");
    const std::string mode = e.auth == "oauth2" ? "byo_oauth" : "api_credential";
    // The provider offers exactly one delivery mode, and the default below must be that same one.
    EXPECT_EQ(texts(m.at("authDelivery").at("deliveryModes")), Texts{mode});
    EXPECT_EQ(s(m.at("authDelivery").at("defaultMode")), mode);
    EXPECT_EQ(keys_of(m.at("connectionConfig")), e.config_keys);
    EXPECT_EQ(keys_of(m.at("credentialFields")), e.credential_keys);
    EXPECT_EQ(s(m.at("connectionOwnerId")), e.id);
    EXPECT_EQ(s(m.at("i18n").at("summaryKey")), "appConnections.providers." + e.id + ".summary");
    EXPECT_EQ(s(m.at("i18n").at("authHelpKey")), "appConnections.providers." + e.id + ".authHelp");
    const bj::value& maturity = m.at("providerMaturity");
    EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
    EXPECT_EQ(maturity.at("certificationPolicy"), "versioned_90d");
    // Ready ids have the form provider.action without the "connection." prefix used by the
    // descriptors: Box gives "box.file.search" and "box.file.read". For a catalog-only provider
    // the list stays empty and must be empty in the manifest too.
    Texts ready;
    if (e.ready) {
      for (const std::string& a : e.actions) ready.push_back(e.id + "." + a);
    }
    EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
    // The counterpart of the ready ids: exactly one of the two lists has entries, so a provider
    // never claims ready actions and a blocker at once.
    EXPECT_EQ(texts(maturity.at("blockerCodes")),
              e.ready ? Texts{} : Texts{"provider_custom_executor_unavailable"});
    const bj::array& from = m.at("generatedFrom").as_array();
    // The extra file of an action-ready provider is fixtures/response.json, which stands last in
    // the list below. A catalog-only provider is therefore compared with the first six names only,
    // and the assertion keeps files[f] in range.
    ASSERT_EQ(from.size(), e.ready ? 7u : 6u);
    const Texts files = {"definition.json",       "auth.json",
                         "actions.json",          "fixtures/selection.json",
                         "fixtures/failure.json", "fixtures/readiness.json",
                         "fixtures/response.json"};
    // Seven definitions name their inputs from inside the source folder, the rest from above it.
    static const std::set<std::string> kInsideSourceFolder = {
        "basin",    "beaconchain",      "beamer",      "benzinga",
        "best_buy", "better_proposals", "better_stack"};
    // For the seven listed ids the prefix is empty, so Basin's first entry is
    // "src/domain/connectors/provider_pool/providers/basin/definition.json". For any other id the
    // same kind of path follows kGeneratedSourceRoot and a slash.
    const std::string root =
        kInsideSourceFolder.contains(e.id) ? "" : std::string(kGeneratedSourceRoot) + "/";
    for (std::size_t f = 0; f < from.size(); ++f) {
      EXPECT_EQ(s(from[f]),
                root + "src/domain/connectors/provider_pool/providers/" + e.id + "/" + files[f]);
    }
  }
}

// Instances and resources hold entries for action-ready providers only, so their indexes differ
// from those in definitions. Bannerbear, Beehiiv and BetterContact are instances 1, 2 and 3 but
// definitions 1, 9 and 16.
TEST(LetterBCatalog, ActionReadyProvidersAddTheirConnectionAndHandle) {
  const catalog::ConnectorCatalogContribution c = built();
  // Pointers into the static table, filtered in table order, which gives a list whose index
  // matches both instances and resources.
  std::vector<const Expected*> ready;
  for (const Expected& e : expected_rows()) {
    if (e.ready) ready.push_back(&e);
  }
  ASSERT_EQ(ready.size(), 13u);
  ASSERT_EQ(c.instances.size(), 13u);
  ASSERT_EQ(c.resources.size(), 13u);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Expected& e = *ready[i];
    SCOPED_TRACE(e.id);
    const records::ConnectionInstance& app = c.instances[i];
    // The connection's id is the provider id behind "app:", and the resource handle below points
    // back to it through instance_id. Both sides are checked against the same text, so the link
    // cannot break unnoticed.
    EXPECT_EQ(app.id, "app:" + e.id);
    EXPECT_EQ(app.connector_id, e.id);
    EXPECT_EQ(app.kind, "app_connection");
    EXPECT_EQ(app.source_kind, "provider_pool");
    EXPECT_EQ(app.display_name, e.name);
    EXPECT_EQ(app.status, "not-configured");
    EXPECT_EQ(app.auth_kind, e.auth);
    EXPECT_EQ(app.config_summary, "Read-only provider-pool connector.");
    EXPECT_EQ(app.resource_count, 1u);
    EXPECT_EQ(app.grant_count, 0u);
    // The connection and the handle both carry the bare capability ids, such as "employee.list",
    // not the long "connection." form of the descriptors.
    EXPECT_EQ(app.capability_ids, e.actions);
    // Nothing has been created or tested at build time, so the creation time is an empty string
    // and the last test time is unset.
    EXPECT_EQ(app.created_at, "");
    EXPECT_FALSE(app.last_tested_at);
    // Definition, connection and resource handle must hold equal manifests. The last test shows
    // that they are equal copies and not one shared object.
    const bj::value& record = manifest_of(c, e.id);
    EXPECT_EQ(app.metadata_json, record);
    const records::ResourceHandle& r = c.resources[i];
    EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kind);
    EXPECT_EQ(r.instance_id, "app:" + e.id);
    EXPECT_EQ(r.connector_id, e.id);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.display_name, e.kind_title);
    EXPECT_EQ(r.status, "not-configured");
    EXPECT_EQ(r.capability_ids, e.actions);
    EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kind);
    EXPECT_EQ(r.metadata_json, record);
  }
}

// Holds for all 44 manifests whatever the provider, so the checks use no table row. They cover
// what a comparison of single values would miss: member order, the number of members, and nulls
// that must be written out.
TEST(LetterBCatalog, ManifestsKeepTheirShape) {
  const catalog::ConnectorCatalogContribution c = built();
  std::set<std::string> fingerprints;
  for (const catalog::ConnectorDefinition& d : c.definitions) {
    SCOPED_TRACE(d.id);
    // The search works on the written text because it also sees order and neighbours. The leading
    // comma before "variants" shows that it is not the first member, and "aliases" must open the
    // object.
    const std::string text = json::write(d.metadata_json);
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_NE(text.find(R"(,"variants":[)"), std::string::npos);
    EXPECT_NE(text.find(R"("schemaVersion":3,)"), std::string::npos);
    EXPECT_NE(text.find(R"("brokerAdapterId":null)"), std::string::npos);
    // One search for both members, so it also requires that they stand side by side. The null
    // certification has to be present in the text, not left out.
    EXPECT_NE(text.find(R"("certification":null,"certificationPolicy":"versioned_90d")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("supportedCustody":[])"), std::string::npos);
    const bj::object& m = d.metadata_json.as_object();
    // The fixed total catches a member added to or dropped from the top level. The two checks
    // after it make sure that oauth stays under "auth" and certification under "providerMaturity".
    EXPECT_EQ(m.size(), 21u);
    EXPECT_FALSE(m.contains("oauth"));
    EXPECT_FALSE(m.contains("certification"));
    const std::string fp(m.at("providerMaturity").at("manifestFingerprint").as_string());
    EXPECT_EQ(fp.size(), 64u);
    // The fingerprint must be 64 lowercase hex digits; an uppercase letter would already fail.
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    fingerprints.insert(fp);
    // One counter runs through both lists, so credentials continue where the config fields stop.
    // Bitly has baseUrl 1 and apiKey 2; BigCommerce has storeHash 1, baseUrl 2 and apiKey 3.
    // EXPECT_EQ evaluates its arguments once, so the increment inside it is counted once per
    // field.
    std::uint64_t order = 0;
    for (const bj::value& field : m.at("connectionConfig").as_array()) {
      EXPECT_EQ(field.at("secret"), false);
      EXPECT_EQ(field.at("optional"), false);
      EXPECT_EQ(field.at("order"), ++order);
      // The default is optional, because BambooHR has a baseUrl field without one and a null
      // official address. Where a default is given, it must equal the manifest's official base
      // URL.
      if (field.at("key") == "baseUrl" && field.as_object().contains("defaultValue")) {
        EXPECT_EQ(field.at("defaultValue"), m.at("officialBaseUrl"));
      }
    }
    for (const bj::value& field : m.at("credentialFields").as_array()) {
      // A secret must not come with a preset value, whereas a config field may have one.
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_EQ(field.at("secret"), true);
      EXPECT_EQ(field.at("optional"), false);
      // Brex alone numbers its client secret 3 after one config field.
      EXPECT_EQ(field.at("order"), d.id == "brex" ? 3 : ++order);
    }
    const bj::value& brand = m.at("brand");
    const std::string site(brand.at("websiteUrl").as_string());
    EXPECT_TRUE(site.starts_with("https://")) << site;
    // The icon address is formed by appending "/favicon.ico" to the site, so a trailing slash on
    // the site would double it.
    EXPECT_FALSE(site.ends_with("/"));
    EXPECT_EQ(s(brand.at("iconUrl")), site + "/favicon.ico");
    EXPECT_EQ(brand.at("faviconUrl"), brand.at("iconUrl"));
    for (std::string_view key : {"docsConnect", "setupGuideUrl"}) {
      EXPECT_TRUE(s(m.at(key)).starts_with("https://")) << key;
    }
  }
  // A set drops duplicates, so a size below 44 means that two providers ended up with the same
  // fingerprint.
  EXPECT_EQ(fingerprints.size(), 44u);
  // Letter a's fingerprints are its own as well.
  catalog::ConnectorCatalogContribution a;
  // Letter a is built into its own contribution, which keeps the 44 letter-b records apart while
  // the two sets of fingerprints are compared.
  register_provider_pool_a(a);
  for (const catalog::ConnectorDefinition& d : a.definitions) {
    EXPECT_FALSE(fingerprints.contains(
        std::string(d.metadata_json.at("providerMaturity").at("manifestFingerprint").as_string())))
        << d.id;
  }
}

// The catalog-only providers of the one shape: the website five times, the future-executor texts.
TEST(LetterBCatalog, TheWebsiteOnlyProvidersFollowOnePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  for (const Expected& e : expected_rows()) {
    // Leaves the 26 rows made by account(). BetterContact and Bitrise also offer nothing but
    // account.read, yet they are action-ready and are skipped, since their wording differs.
    if (e.ready || e.actions != Texts{"account.read"}) continue;
    SCOPED_TRACE(e.id);
    const bj::value& m = manifest_of(c, e.id);
    // Serves as the reference for the four comparisons that follow, so no address has to be
    // written out in the test.
    const bj::value& site = m.at("brand").at("websiteUrl");
    EXPECT_EQ(m.at("docsConnect"), site);
    EXPECT_EQ(m.at("setupGuideUrl"), site);
    EXPECT_EQ(m.at("officialBaseUrl"), site);
    const bj::value& base = m.at("connectionConfig").at(0);
    EXPECT_EQ(base.at("defaultValue"), site);
    EXPECT_EQ(s(base.at("description")),
              "Official, regional, workspace, or self-hosted " + e.name + " API base URL.");
    EXPECT_EQ(s(m.at("auth").at("label")), e.name + " connection credential");
    const bj::value& key = m.at("credentialFields").at(0);
    EXPECT_EQ(s(key.at("title")), e.name + " credential");
    EXPECT_EQ(s(key.at("description")),
              "Least-privilege credential for a future " + e.name + " read-only executor.");
    // BlazeMeter is the exception in this group. The other manifests must still have the variants
    // array, only empty.
    EXPECT_EQ(m.at("variants").as_array().size(), e.id == "blazemeter" ? 3u : 0u);
  }
}

// Covers wording and addresses that differ from the website-only pattern, provider by provider.
// Most addresses are checked by their endings or against other members of the same manifest.
TEST(LetterBCatalog, ProvidersThatLeaveThePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  // BambooHR: no address of its own; the base URL comes only from the connection.
  const bj::value& bamboo = manifest_of(c, "bamboohr");
  EXPECT_TRUE(bamboo.at("officialBaseUrl").is_null());
  // Comparing the whole text also proves an absence: there is no defaultValue member, so the user
  // has to supply the account's own base URL.
  EXPECT_EQ(json::write(bamboo.at("connectionConfig")),
            R"([{"description":"Account-specific BambooHR API base URL.","docSection":"advanced",)"
            R"("key":"baseUrl","optional":false,"order":1,"secret":false,"title":"Base URL",)"
            R"("type":"url"}])");
  EXPECT_EQ(bamboo.at("credentialFields").at(0).at("description"),
            "Least-privilege read credential for BambooHR.");
  EXPECT_TRUE(s(bamboo.at("docsConnect")).ends_with("/reference/getting-started"));
  EXPECT_EQ(bamboo.at("setupGuideUrl"), bamboo.at("docsConnect"));
  // The API-credential wording.
  for (std::string_view id : {"bannerbear", "beehiiv", "benchmark_email", "bettercontact",
                              "bigcommerce", "bigmailer", "bitly", "brandfetch"}) {
    const bj::value& m = manifest_of(c, id);
    // The name comes from the built record rather than the table, so these checks show that the
    // wording follows the record's own display name: "Bitly" gives "Bitly API credential".
    const std::string name(
        std::find_if(c.definitions.begin(), c.definitions.end(), [&](const auto& d) {
          return d.id == id;
        })->display_name);
    EXPECT_EQ(s(m.at("auth").at("label")), name + " API credential") << id;
    // The last field is taken because BigCommerce lists storeHash first and baseUrl second. For
    // the other seven providers the last field is also the only one.
    const bj::value& base = m.at("connectionConfig").as_array().back();
    EXPECT_EQ(s(base.at("description")), "Official or account-specific " + name + " API base URL.");
    EXPECT_EQ(s(m.at("credentialFields").at(0).at("title")), name + " API credential");
    EXPECT_EQ(s(m.at("credentialFields").at(0).at("description")),
              "Least-privilege read-only credential for " + name + ".");
    // In this group the API address is not the website, in contrast to the website-only providers,
    // where the two must be equal.
    EXPECT_NE(m.at("officialBaseUrl"), m.at("brand").at("websiteUrl")) << id;
  }
  // The trailing slash belongs to the address and must be kept as it is. The rule against a
  // closing slash applies to websiteUrl only.
  EXPECT_TRUE(s(manifest_of(c, "bannerbear").at("docsConnect")).ends_with("/"));
  EXPECT_TRUE(s(manifest_of(c, "beehiiv").at("docsConnect")).ends_with("/docs/v2/authentication"));
  EXPECT_TRUE(s(manifest_of(c, "beehiiv").at("setupGuideUrl")).ends_with("/docs/v2"));
  EXPECT_TRUE(s(manifest_of(c, "benchmark_email").at("setupGuideUrl")).ends_with("/"));
  // BigCommerce: the store hash first, without a default; the credential third.
  const bj::value& big = manifest_of(c, "bigcommerce");
  EXPECT_EQ(json::write(big.at("connectionConfig").at(0)),
            R"({"description":"Store hash used to scope read-only catalog requests.",)"
            R"("docSection":"connection","key":"storeHash","optional":false,"order":1,)"
            R"("secret":false,"title":"BigCommerce store hash","type":"string"})");
  // Follows from the numbering across both lists: storeHash is 1 and baseUrl is 2, so the
  // credential comes next.
  EXPECT_EQ(big.at("credentialFields").at(0).at("order"), 3);
  EXPECT_TRUE(s(big.at("docsConnect")).ends_with("/docs/start/authentication"));
  EXPECT_TRUE(s(big.at("setupGuideUrl")).ends_with("/docs/rest-management"));
  // Bitrise: the website is its base; the credential title is not the auth label.
  const bj::value& bitrise = manifest_of(c, "bitrise");
  EXPECT_EQ(bitrise.at("officialBaseUrl"), bitrise.at("brand").at("websiteUrl"));
  EXPECT_EQ(bitrise.at("auth").at("label"), "Bitrise connection credential");
  EXPECT_EQ(bitrise.at("credentialFields").at(0).at("title"), "Bitrise credential");
  EXPECT_EQ(bitrise.at("credentialFields").at(0).at("description"),
            "Least-privilege credential for the Bitrise read-only action.");
  EXPECT_TRUE(s(bitrise.at("docsConnect")).ends_with("/api/"));
  // The cluster wording of BigDataCloud and Bitquery.
  EXPECT_EQ(manifest_of(c, "bigdatacloud").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster BigDataCloud base URL.");
  EXPECT_EQ(manifest_of(c, "bitquery").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster Bitquery base URL.");
  EXPECT_TRUE(s(manifest_of(c, "bitquery").at("docsConnect"))
                  .ends_with("/docs/authorisation/how-to-generate/"));
  // BlazeMeter's three variants keep their order.
  EXPECT_EQ(
      json::write(manifest_of(c, "blazemeter").at("variants")),
      R"([{"displayName":"BlazeMeter Functional","id":"functional"},)"
      R"({"displayName":"BlazeMeter Performance","id":"performance"},)"
      R"({"displayName":"BlazeMeter Service Virtualization","id":"service_virtualization"}])");
  // Brave Search: its own credential, docs on the API host, setup on another.
  const bj::value& brave = manifest_of(c, "brave_search");
  EXPECT_EQ(brave.at("credentialFields").at(0).at("title"), "Brave Search credential");
  EXPECT_EQ(brave.at("credentialFields").at(0).at("description"),
            "Brave Search API subscription token used only for bounded web search requests.");
  EXPECT_EQ(brave.at("auth").at("label"), "Brave Search API credential");
  // The docs address is put together from the official base URL, so a change to the base alone
  // makes this fail. The setup guide below is tested only by its ending, as it must not start with
  // that base.
  EXPECT_EQ(s(brave.at("docsConnect")), s(brave.at("officialBaseUrl")) + "/app/keys");
  EXPECT_TRUE(s(brave.at("setupGuideUrl")).ends_with("/app/documentation"));
  EXPECT_FALSE(s(brave.at("setupGuideUrl")).starts_with(s(brave.at("officialBaseUrl")) + "/"));
  // Brevo.
  const bj::value& brevo = manifest_of(c, "brevo");
  // Both links lead to the same page, so one check of the ending covers the two of them.
  EXPECT_EQ(brevo.at("docsConnect"), brevo.at("setupGuideUrl"));
  EXPECT_TRUE(s(brevo.at("docsConnect")).ends_with("/docs/getting-started"));
  EXPECT_EQ(brevo.at("credentialFields").at(0).at("title"), "Brevo API key");
  EXPECT_EQ(brevo.at("connectionConfig").at(0).at("description"), "Official Brevo API base URL.");
}

// Compares the client settings of the three oauth2 providers: first the values that fit a common
// table, then how each provider's addresses relate to its website and API base.
TEST(LetterBCatalog, TheOAuthProvidersCarryTheirClient) {
  const catalog::ConnectorCatalogContribution c = built();
  // The explicit reference return type matters: with plain deduction the lambda would return a
  // copy of the JSON value. The reference points into c and stays valid for the whole test.
  const auto oauth_of = [&](std::string_view id) -> const bj::value& {
    return manifest_of(c, id).at("auth").at("oauth");
  };
  // Only what differs between the three providers has a field here. Separator, request format and
  // the refresh address are the same for all and are checked directly in the loop.
  struct Case {
    std::string id;
    Texts scopes;
    std::string method;
    std::string pkce;
    std::string authorize_path;
    std::string token_path;
  };
  // Bitbucket is the odd one out: it sends the client secret with basic authentication and has no
  // PKCE, while Box and Brex post the secret and use S256.
  const std::vector<Case> cases = {
      {"bitbucket",
       {"repository", "pullrequest"},
       "client_secret_basic",
       "none",
       "/site/oauth2/authorize",
       "/site/oauth2/access_token"},
      {"box",
       {"root_readonly"},
       "client_secret_post",
       "S256",
       "/api/oauth2/authorize",
       "/oauth2/token"},
      {"brex",
       {"offline_access", "transactions.card.readonly"},
       "client_secret_post",
       "S256",
       "/oauth2/default/v1/authorize",
       "/oauth2/default/v1/token"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    const bj::value& m = manifest_of(c, k.id);
    const bj::value& o = oauth_of(k.id);
    // Four auth members, eight OAuth ones, written in byte order.
    EXPECT_EQ(m.at("auth").as_object().size(), 4u);
    EXPECT_EQ(o.as_object().size(), 8u);
    const std::string written = json::write(o);
    // Remembers where the previous key was found, so each key has to appear at or after it. In
    // byte order an uppercase letter sorts before a lowercase one, which puts "scopeSeparator"
    // ahead of "scopes".
    std::size_t at = 0;
    for (std::string_view key : {"authorizationUrl", "pkce", "refreshTokenUrl", "scopeSeparator",
                                 "scopes", "tokenAuthMethod", "tokenRequestFormat", "tokenUrl"}) {
      // Searching with both quotes and the colon finds the member name itself and not a longer
      // name or a value with the same letters. The assertion comes before the order check because
      // npos would pass as a very large position.
      const std::size_t found = written.find("\"" + std::string(key) + "\":");
      ASSERT_NE(found, std::string::npos) << key;
      EXPECT_GE(found, at) << key << " in " << written;
      at = found;
    }
    EXPECT_TRUE(json::write(m.at("auth")).starts_with(R"({"label":)"));
    EXPECT_EQ(texts(o.at("scopes")), k.scopes);
    EXPECT_EQ(o.at("scopeSeparator"), " ");
    EXPECT_EQ(s(o.at("tokenAuthMethod")), k.method);
    EXPECT_EQ(o.at("tokenRequestFormat"), "form");
    EXPECT_EQ(s(o.at("pkce")), k.pkce);
    // The helper s() also accepts values that are not strings, so the kind is checked on its own.
    // Bitbucket's "none" has to be a real string and not a null or a missing member.
    EXPECT_TRUE(o.at("pkce").is_string());
    EXPECT_TRUE(s(o.at("authorizationUrl")).ends_with(k.authorize_path));
    EXPECT_TRUE(s(o.at("tokenUrl")).ends_with(k.token_path));
    EXPECT_TRUE(s(o.at("tokenUrl")).starts_with("https://"));
    // Refreshing uses the same endpoint as the first token exchange, so checking the token address
    // covers both.
    EXPECT_EQ(o.at("refreshTokenUrl"), o.at("tokenUrl"));
    EXPECT_EQ(m.at("connectionConfig").at(0).at("docSection"), "oauth");
    EXPECT_EQ(m.at("credentialFields").at(0).at("docSection"), "oauth");
    EXPECT_EQ(m.at("credentialFields").at(0).at("type"), "password");
  }
  // Bitbucket's endpoints lie on its website, Box's token one on its API, its sign-in elsewhere.
  const bj::value& bitbucket = manifest_of(c, "bitbucket");
  const std::string bb_site = s(bitbucket.at("brand").at("websiteUrl"));
  // The added slash makes the match end at the host. Without it, another host that merely begins
  // with the same text would pass too.
  EXPECT_TRUE(s(oauth_of("bitbucket").at("authorizationUrl")).starts_with(bb_site + "/"));
  EXPECT_TRUE(s(oauth_of("bitbucket").at("tokenUrl")).starts_with(bb_site + "/"));
  EXPECT_NE(bitbucket.at("officialBaseUrl"), bitbucket.at("brand").at("websiteUrl"));
  EXPECT_EQ(bitbucket.at("connectionConfig").at(0).at("title"), "Bitbucket client ID");
  EXPECT_EQ(bitbucket.at("credentialFields").at(0).at("description"),
            "OAuth client secret for exchanging Bitbucket authorization codes and refresh tokens.");
  const bj::value& box = manifest_of(c, "box");
  const std::string api = s(box.at("officialBaseUrl"));
  EXPECT_TRUE(s(oauth_of("box").at("tokenUrl")).starts_with(api + "/"));
  const std::string authorize = s(oauth_of("box").at("authorizationUrl"));
  // Box spreads its addresses: the token endpoint lies under the API base, but the authorization
  // page may begin with neither that base nor the website.
  EXPECT_FALSE(authorize.starts_with(api));
  EXPECT_FALSE(authorize.starts_with(s(box.at("brand").at("websiteUrl"))));
  EXPECT_EQ(box.at("connectionConfig").at(0).at("description"),
            "OAuth client ID for the Box app connected to Nuvra.");
  const bj::value& brex = manifest_of(c, "brex");
  EXPECT_EQ(brex.at("docsConnect"), brex.at("setupGuideUrl"));
  EXPECT_TRUE(s(brex.at("docsConnect")).ends_with("/openapi/transactions_api/"));
  // The full text fixes the one config field of Brex with order 1 and no default. The credential's
  // order number 3 is covered by the shape test.
  EXPECT_EQ(json::write(brex.at("connectionConfig")),
            R"([{"description":"OAuth client ID for Brex.","docSection":"oauth","key":"clientId",)"
            R"("optional":false,"order":1,"secret":false,"title":"Brex client ID",)"
            R"("type":"string"}])");
  EXPECT_EQ(brex.at("credentialFields").at(0).at("description"), "OAuth client secret for Brex.");
}

TEST(LetterBCatalog, BraveSearchStaysApartFromTheBuiltInSearch) {
  const catalog::ConnectorCatalogContribution c = built();
  // The bare id "brave" must not turn up among letter b's definitions; the provider here goes by
  // "brave_search" in every derived id.
  for (const catalog::ConnectorDefinition& d : c.definitions) EXPECT_NE(d.id, "brave");
  const catalog::ConnectorDefinition& brave =
      *std::find_if(c.definitions.begin(), c.definitions.end(),
                    [](const auto& d) { return d.id == "brave_search"; });
  EXPECT_EQ(brave.capabilities.at(0).id, "connection.brave_search.web.search");
  // Index 10 because brave_search is the eleventh action-ready provider, although it is the 42nd
  // definition. Adding or removing an action-ready provider before it shifts this number and the
  // one below.
  EXPECT_EQ(c.instances.at(10).id, "app:brave_search");
  EXPECT_EQ(c.resources.at(10).id, "provider-pool:brave_search:search_result");
  EXPECT_EQ(keys_of(brave.metadata_json.at("credentialFields")), kKey);
}

TEST(LetterBCatalog, EveryBuildIsFreshAndEqual) {
  // Two separate runs of the builder into two empty contributions; full equality shows that the
  // result does not vary from run to run.
  const catalog::ConnectorCatalogContribution first = built();
  catalog::ConnectorCatalogContribution second = built();
  EXPECT_EQ(first.definitions, second.definitions);
  EXPECT_EQ(first.instances, second.instances);
  EXPECT_EQ(first.resources, second.resources);
  // Nothing is shared between builds or between the copies of one build.
  second.instances[0].metadata_json.as_object()["brandColor"] = "#000000";
  // The definition and the resource handle of the changed build must still match the first build.
  // If the copies shared one object, the new colour would show up here as well.
  EXPECT_EQ(second.definitions[0].metadata_json, first.definitions[0].metadata_json);
  EXPECT_EQ(second.resources[0].metadata_json, first.resources[0].metadata_json);
  EXPECT_NE(second.instances[0].metadata_json, first.instances[0].metadata_json);
  // A second run appends again; it looks for nothing already there.
  register_provider_pool_b(second);
  // The first 44 definitions stay in place and 44 more follow, so index 44 is the first record of
  // the second run, BambooHR once again. A caller that wants each provider once must register the
  // letter once per contribution.
  EXPECT_EQ(second.definitions.size(), 88u);
  EXPECT_EQ(second.definitions[44].id, "bamboohr");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
