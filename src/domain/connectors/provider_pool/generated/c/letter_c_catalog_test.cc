// The letter-c catalog: its records against rows written out from the providers' definitions,
// the app connections and handles of the action-ready ones, and the manifests' shape.
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/c/letter_c.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// Checks the records that register_provider_pool_c puts into a catalog contribution against a
// table of expected rows, one Expected for a provider. Each test takes a fresh contribution from
// built(); the first two walk it in step with expected_rows(), so the table must keep registration
// order. The ready flag picks the expectations: an action-ready provider also has an app
// connection and a resource handle, a catalog-only one carries a blocker code instead. The later
// tests hold the manifests' common shape, the providers that differ from it, and the independence
// of one build's records from another's.
struct Expected {
  std::string id;
  std::string name;
  std::string category;
  // Separates the two kinds of provider. True expects status "not-configured", a supported request
  // for its actions and seven source paths; false expects "available", no request and six paths.
  bool ready;
  Texts actions;  // capability ids, in action order
  // Labels, input kinds and output kinds run parallel to actions and are read with the same index,
  // so each needs one entry for every action. Contentful therefore repeats "content_entry_results"
  // for its two actions.
  Texts labels;
  Texts input_kinds;
  Texts output_kinds;
  std::string kind;
  std::string kind_title;
  std::string version;
  Texts aliases;
  std::string color;
  std::string asset;  // the local asset's file name
  std::string tier;
  std::string pack;
  std::string auth_label;
  // Both key lists are compared as ordered vectors, so they must follow the order of the fields in
  // the manifest, not just hold the same keys.
  Texts config_keys;
  Texts credential_keys;
  // Left out of both row helpers, which fill the nineteen members before it; the default therefore
  // stands unless a row is changed after it is built.
  std::string auth = "api_key";
};

// Tier and pack names go in pairs. account() picks one pair by its communication flag, and several
// action-ready rows, such as Clockify and Coda, name the mixed pair directly.
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";
const std::string kMixed = "commercial_mixed_catalog_v1";
const std::string kMixedPack = "nuvra_mixed_apps_v1";
const Texts kBase = {"baseUrl"};
const Texts kKey = {"apiKey"};

// A catalog-only account-status provider: the definitions spell each of its texts from the
// display name in one fixed way.
Expected account(std::string id, std::string name, std::string category, std::string kind,
                 Texts aliases, std::string asset, bool communication) {
  // The values are matched to the members of Expected by position. Neighbours often share a type,
  // so two swapped entries would still compile and only show up as failed comparisons. For the
  // name "Courier" the label becomes "Read Courier account status", the kind title "Courier
  // account" and the credential label "Courier connection credential".
  return {id,
          name,
          category,
          false,
          {"account.read"},
          {"Read " + name + " account status"},
          {"resource"},
          {"account_status"},
          kind,
          name + " account",
          "0.1.0",
          std::move(aliases),
          "#4F6BED",
          std::move(asset),
          communication ? kCom : kMixed,
          communication ? kComPack : kMixedPack,
          name + " connection credential",
          kBase,
          kKey};
}

// An action-ready row spells out its own texts, because these providers follow no single formula.
// Only the version has a default: Cloudinary passes "0.2.0", Canva and Customer.io pass "1.0.0".
Expected ready(std::string id, std::string name, std::string category, Texts actions,
               Texts labels, Texts inputs, Texts outputs, std::string kind, std::string title,
               Texts aliases, std::string color, std::string asset, std::string tier,
               std::string pack, std::string label, Texts config, Texts credentials,
               std::string version = "0.1.0") {
  // Filled by position like account(), with ready fixed to true. The last member, auth, is not set
  // here and keeps "api_key".
  return {id,         name,          category,       true,         std::move(actions),
          labels,     inputs,        outputs,        kind,         title,
          version,    aliases,       color,          asset,        tier,
          pack,       label,         config,         credentials};
}

// One row a provider, in registration order.
const std::vector<Expected>& expected_rows() {
  // The two resource kinds that recur in the table. In the account() rows this one goes with a
  // true communication flag and provider_account with a false one; the two arguments are passed
  // separately, so a new row has to keep them in agreement.
  const std::string c = "communication_account";
  const std::string p = "provider_account";
  // Built once, on the first call, and then shared by the tests. The lambda runs inside this
  // initializer, so its references to the two kind strings are valid while it works, and the rows
  // keep copies of them.
  static const std::vector<Expected> rows = [&] {
    std::vector<Expected> r = {
        ready("calendly", "Calendly", "Scheduling", {"event.search", "event_type.list"},
              {"Search Calendly events", "List Calendly event types"}, {"query", "user"},
              {"event_results", "event_type_results"}, "event", "Calendly events",
              {"calendar", "scheduling", "events", "日程"}, "#006BFF", "calendly.svg",
              "commercial_readonly_expansion_v1", "nuvra_commercial_apps_v1",
              "Calendly personal access token", {}, kKey),
        account("callerapi", "CallerAPI", "Communication", c,
                {"callerapi", "communication", "communication"}, "callerapi.svg", true),
        account("callingly", "Callingly", "Communication", c,
                {"callingly", "communication", "communication"}, "callingly.png", true),
        account("callpage", "CallPage", "Communication", c,
                {"callpage", "communication", "communication"}, "callpage.png", true),
        account("campaign_cleaner", "Campaign Cleaner", "Email Verification", c,
                {"campaign cleaner", "email verification", "communication"},
                "campaign_cleaner.png", true),
        ready("canva", "Canva", "Productivity", {"design.list"}, {"Read Canva design"},
              {"resource"}, {"design_results"}, "design", "Canva design",
              {"canva", "design", "list"}, "#4F6BFF", "canva.svg", "high_value_action_ready_v1",
              "nuvra_use_case_apps_v1", "Canva OAuth", {"clientId"}, {"clientSecret"}, "1.0.0"),
        account("chatwork", "Chatwork", "Communication", c,
                {"chatwork", "communication", "communication"}, "chatwork.png", true),
        account("chorus", "Chorus", "Sales", c, {"chorus", "sales", "communication"},
                "chorus.png", true),
        account("circle", "Circle", "Community", c, {"circle", "community", "communication"},
                "circle.png", true),
        account("clickmeeting", "ClickMeeting", "Meetings", c,
                {"clickmeeting", "meetings", "communication"}, "clickmeeting.png", true),
        account("clicksend", "ClickSend", "Communication", c,
                {"clicksend", "communication", "communication"}, "clicksend.png", true),
        ready("clickup", "ClickUp", "Project Management", {"task.list", "list.read"},
              {"List ClickUp workspace tasks", "Read ClickUp list"}, {"workspace", "list"},
              {"task_results", "list_summary"}, "workspace", "ClickUp workspace",
              {"tasks", "docs", "clickup", "任务"}, "#7B68EE", "clickup.svg",
              "commercial_readonly_expansion_v1", "nuvra_commercial_apps_v1",
              "ClickUp personal API token", {}, kKey),
        ready("clockify", "Clockify", "Time Tracking", {"account.read"},
              {"Read Clockify account status"}, {"resource"}, {"account_status"}, p,
              "Clockify account", {"clockify", "time tracking", "account"}, "#4F6BED",
              "clockify.svg", kMixed, kMixedPack, "Clockify connection credential", kBase, kKey),
        account("close_crm", "Close", "CRM", p, {"close", "crm", "account"}, "close_crm.svg",
                false),
        ready("cloudconvert", "CloudConvert", "Document", {"account.read"},
              {"Read CloudConvert account status"}, {"resource"}, {"account_status"}, p,
              "CloudConvert account", {"cloudconvert", "document", "account"}, "#4F6BED",
              "cloudconvert.png", kMixed, kMixedPack, "CloudConvert connection credential",
              kBase, kKey),
        ready("cloudflare", "Cloudflare", "Developer", {"storage.bucket.list"},
              {"List Cloudflare R2 buckets"}, {"resource"}, {"cloud_resource_results"},
              "cloud_resource", "Cloudflare cloud resource",
              {"cloudflare", "cloud resource", "storage bucket list"}, "#F38020",
              "cloudflare.svg", "commercial_readonly_expansion_v2", "nuvra_common_apps_v2",
              "Cloudflare API credential", {"baseUrl", "accountId"}, kKey),
        ready("cloudinary", "Cloudinary", "Media Storage", {"asset.list"},
              {"List Cloudinary assets"}, {"resource"}, {"media_asset_results"}, "media_asset",
              "Cloudinary media asset", {"cloudinary", "media asset", "asset list"}, "#4F6BED",
              "cloudinary.svg", "commercial_data_readonly_v1", "nuvra_data_apps_v1",
              "Cloudinary API credential", {"baseUrl", "cloudName"}, {"apiKey", "apiSecret"},
              "0.2.0"),
        account("cloudlayer", "cloudlayer.io", "Document", p,
                {"cloudlayer.io", "document", "account"}, "cloudlayer.svg", false),
        account("cockroach_labs", "Cockroach Labs", "Database", p,
                {"cockroach labs", "database", "account"}, "cockroach_labs.svg", false),
        ready("coda", "Coda", "Document", {"doc.list"}, {"List Coda documents"}, {"resource"},
              {"document_results"}, "document", "Coda document", {"coda", "document", "account"},
              "#4F6BED", "coda.svg", kMixed, kMixedPack, "Coda connection credential", kBase,
              kKey),
        account("codacy", "Codacy", "Developer", p, {"codacy", "developer", "account"},
                "codacy.svg", false),
        account("codegen", "Codegen", "Developer", p, {"codegen", "developer", "account"},
                "codegen.png", false),
        account("codemagic", "Codemagic", "Developer", p, {"codemagic", "developer", "account"},
                "codemagic.svg", false),
        account("coderabbit", "CodeRabbit", "Developer", p, {"coderabbit", "developer", "account"},
                "coderabbit.svg", false),
        ready("cohere", "Cohere", "AI", {"model.list"}, {"List Cohere models"}, {"resource"},
              {"ai_model_results"}, "ai_model", "Cohere model", {"cohere", "ai", "model list"},
              "#4F6BED", "cohere.svg", kMixed, kMixedPack, "Cohere connection credential", kBase,
              kKey),
        ready("coinbase", "Coinbase", "Financial Data", {"account.list"},
              {"List Coinbase brokerage accounts"}, {"resource"}, {"financial_account_results"},
              "financial_account", "Coinbase brokerage account",
              {"coinbase", "financial data", "brokerage accounts"}, "#0052FF", "coinbase.svg",
              kMixed, kMixedPack, "Coinbase connection credential", kBase,
              {"keyName", "privateKey"}),
        account("coinmarketcal", "CoinMarketCal", "Financial Data", p,
                {"coinmarketcal", "financial data", "account"}, "coinmarketcal.png", false),
        account("coinmarketcap", "CoinMarketCap", "Financial Data", p,
                {"coinmarketcap", "financial data", "account"}, "coinmarketcap.svg", false),
        account("coinranking", "Coinranking", "Financial Data", p,
                {"coinranking", "financial data", "account"}, "coinranking.png", false),
        account("college_football_data", "CollegeFootballData", "Sports Data", p,
                {"collegefootballdata", "sports data", "account"}, "college_football_data.png",
                false),
        account("companycam", "CompanyCam", "Construction", p,
                {"companycam", "construction", "account"}, "companycam.png", false),
        account("companyenrich", "CompanyEnrich", "Sales", p,
                {"companyenrich", "sales", "account"}, "companyenrich.png", false),
        account("conductor", "Conductor", "Marketing", p, {"conductor", "marketing", "account"},
                "conductor.png", false),
        account("configcat", "ConfigCat", "Developer", p, {"configcat", "developer", "account"},
                "configcat.png", false),
        ready("confluence", "Confluence", "Knowledge Base", {"document.search", "document.read"},
              {"Search Confluence pages", "Read Confluence page"}, {"query", "document"},
              {"document_results", "document_summary"}, "space", "Confluence spaces",
              {"docs", "pages", "knowledge base", "atlassian", "文档"}, "#0052CC",
              "confluence.svg", "commercial_readonly_seed", "nuvra_core_business_apps_v1",
              "Confluence API token", kBase, kKey),
        account("contactout", "ContactOut", "Sales", p, {"contactout", "sales", "account"},
                "contactout.png", false),
        ready("contentful", "Contentful", "CMS", {"entry.list", "entry.search"},
              {"List Contentful entries", "Search Contentful entries"}, {"resource", "query"},
              {"content_entry_results", "content_entry_results"}, "content_entry",
              "Contentful entry", {"contentful", "cms", "entries"}, "#4F6BED", "contentful.svg",
              kMixed, kMixedPack, "Contentful connection credential",
              {"baseUrl", "spaceId", "environmentId"}, kKey),
        account("contentstack", "Contentstack", "CMS", p, {"contentstack", "cms", "account"},
                "contentstack.svg", false),
        account("control_d", "Control D", "Security", p, {"control d", "security", "account"},
                "control_d.png", false),
        account("convertapi", "ConvertAPI", "Document", p, {"convertapi", "document", "account"},
                "convertapi.png", false),
        account("convex", "Convex", "Database", p, {"convex", "database", "account"}, "convex.svg",
                false),
        account("coresignal", "Coresignal", "Data", p, {"coresignal", "data", "account"},
                "coresignal.png", false),
        account("countdown_api", "Countdown API", "Utility", p,
                {"countdown api", "utility", "account"}, "countdown_api.png", false),
        account("courier", "Courier", "Notifications", c,
                {"courier", "notifications", "communication"}, "courier.svg", true),
        account("craftmypdf", "CraftMyPDF", "Document", p, {"craftmypdf", "document", "account"},
                "craftmypdf.png", false),
        account("crisp", "Crisp", "Customer Support", c,
                {"crisp", "customer support", "communication"}, "crisp.png", true),
        ready("customer_io", "Customer.io", "Marketing", {"campaign.list"},
              {"Read Customer.io campaign"}, {"resource"}, {"campaign_results"}, "campaign",
              "Customer.io campaign", {"customer.io", "campaign", "list"}, "#4F6BFF",
              "customer_io.svg", "high_value_action_ready_v1", "nuvra_use_case_apps_v1",
              "Customer.io API credential", {}, kKey, "1.0.0"),
    };
    // Index 5 is Canva, after calendly, callerapi, callingly, callpage and campaign_cleaner at 0
    // to 4. It is the one row that does not use an API key. The index is by position, so a row
    // added before Canva moves the override to the wrong provider unless the number changes too.
    r[5].auth = "oauth2";
    return r;
  }();
  // The table never changes after it is built, so references and pointers to its rows stay good
  // for the whole test run.
  return rows;
}

// Copies a JSON array of strings into a vector in array order, so that a comparison checks order
// and duplicates as well as content. The value must be an array whose items are strings.
Texts texts(const bj::value& v) {
  Texts out;
  for (const bj::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Gives a string's bare text, without quotes, and any other value as JSON text. A null thus
// becomes "null" and fails a comparison with a readable message instead of stopping the test at a
// string access.
std::string s(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// Reduces a list of field objects to their "key" members, in order. An empty list gives an empty
// vector, which is what Calendly's connection fields are expected to yield.
Texts keys_of(const bj::value& fields) {
  Texts out;
  for (const bj::value& f : fields.as_array()) out.emplace_back(f.at("key").as_string());
  return out;
}

// Calls the registration function directly on an empty contribution, so these tests do not depend
// on the letter having been installed.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_c(c);
  return c;
}

// Finds the definition by a linear search and returns a reference into the contribution. The id
// must be one of its definitions, because the result is dereferenced without a check, and the
// contribution must outlive the reference.
const bj::value& manifest_of(const catalog::ConnectorCatalogContribution& c, std::string_view id) {
  return std::find_if(c.definitions.begin(), c.definitions.end(),
                      [&](const auto& d) { return d.id == id; })
      ->metadata_json;
}

TEST(LetterCCatalog, EveryRecordMatchesItsDefinition) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto& rows = expected_rows();
  // The fixed 47 catches a row lost from the table and from the catalog at the same time, which
  // comparing the two sizes alone would miss. Both checks are fatal because the loop indexes both
  // lists with the same i.
  ASSERT_EQ(rows.size(), 47u);
  ASSERT_EQ(c.definitions.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    // Adds the provider id to every failure inside this pass of the loop, which would otherwise
    // show only values and a source position.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.schema_version, 1u);
    EXPECT_EQ(d.display_name, e.name);
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, e.auth);
    // Fatal, because the next loop uses the row's action count to index the definition's
    // capabilities.
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // The action id carries the provider, the capability id does not: Calendly's first action is
      // "connection.calendly.event.search" with capability "event.search".
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.title, e.labels[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.input_kind, e.input_kinds[a]);
      EXPECT_EQ(action.output_kind, e.output_kinds[a]);
      EXPECT_EQ(action.route_candidate, e.ready);
      // Support, key and specification agree with the record, byte for byte.
      EXPECT_EQ(provider_pool_supports(e.id, e.actions[a]), e.ready);
      // Looks the pair up in the request tables rather than the catalog, so a provider marked
      // ready without a request specification fails here, and so does a catalog-only one that has
      // gained a specification.
      EXPECT_EQ(provider_pool_request_spec_cr(e.id, e.actions[a]).has_value(), e.ready);
    }
    ASSERT_EQ(d.resources.size(), 1u);
    EXPECT_EQ(d.resources[0].kind, e.kind);
    EXPECT_EQ(d.resources[0].title, e.kind_title);
    EXPECT_EQ(d.resources[0].count, 1u);
    EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                        R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(d.links.empty());
    // The three other figures are the same for every provider; only the capability count varies.
    // Calendly has two actions and so expects 2, while its configured and enabled resources are 0.
    EXPECT_EQ(to_json_text(d.stats),
              R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                  std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    // Only the number of notes is checked, so their wording can change without failing this test.
    ASSERT_EQ(d.notes.size(), 1u);

    const bj::value& m = d.metadata_json;
    EXPECT_EQ(s(m.at("providerPool")), "nuvra");
    EXPECT_EQ(s(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
    EXPECT_EQ(s(m.at("manifestVersion")), e.version);
    EXPECT_EQ(texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(s(m.at("brandColor")), e.color);
    EXPECT_EQ(s(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(s(m.at("packMetadata").at("tier")), e.tier);
    EXPECT_EQ(s(m.at("packMetadata").at("providerPack")), e.pack);
    EXPECT_EQ(m.at("packMetadata").at("distribution"), "bundled");
    EXPECT_EQ(s(m.at("auth").at("type")), e.auth);
    EXPECT_EQ(s(m.at("auth").at("label")), e.auth_label);
    EXPECT_EQ(m.at("auth").at("secret"), true);
    EXPECT_EQ(keys_of(m.at("connectionConfig")), e.config_keys);
    EXPECT_EQ(keys_of(m.at("credentialFields")), e.credential_keys);
    EXPECT_EQ(s(m.at("connectionOwnerId")), e.id);
    EXPECT_EQ(s(m.at("i18n").at("summaryKey")), "appConnections.providers." + e.id + ".summary");
    EXPECT_EQ(s(m.at("i18n").at("authHelpKey")), "appConnections.providers." + e.id + ".authHelp");
    const bj::value& brand = m.at("brand");
    // Confluence's site is a product page; its icon is the site root's.
    if (e.id != "confluence") {
      EXPECT_EQ(s(brand.at("iconUrl")), s(brand.at("websiteUrl")) + "/favicon.ico");
    }
    // Stands outside the exception above, so it holds for Confluence too: whatever address the
    // icon has, the favicon has the same.
    EXPECT_EQ(brand.at("faviconUrl"), brand.at("iconUrl"));
    const bj::value& maturity = m.at("providerMaturity");
    EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
    Texts ready_ids;
    if (e.ready) {
      // These ids have no "connection." prefix, unlike the action ids of the definition: the
      // manifest lists "calendly.event.search". For a catalog-only provider the list stays empty
      // and the blocker code below takes its place.
      for (const std::string& a : e.actions) ready_ids.push_back(e.id + "." + a);
    }
    EXPECT_EQ(texts(maturity.at("readyActionIds")), ready_ids);
    EXPECT_EQ(texts(maturity.at("blockerCodes")),
              e.ready ? Texts{} : Texts{"provider_custom_executor_unavailable"});
    // An action-ready provider has one source path more than a catalog-only one.
    // ManifestsKeepTheirShape uses the same count to tell which fixture file must come last.
    EXPECT_EQ(m.at("generatedFrom").as_array().size(), e.ready ? 7u : 6u);
    // Field orders run on from the connection fields into the credential fields.
    std::int64_t order = 0;
    // The counter is declared outside this loop, so it is not reset between the two lists.
    // Cloudflare's baseUrl and accountId are 1 and 2, which makes its apiKey 3; Calendly has no
    // connection field, so its apiKey is 1.
    for (const char* list : {"connectionConfig", "credentialFields"}) {
      for (const bj::value& field : m.at(list).as_array()) {
        // Canva, Confluence and Customer.io number their fields their own way.
        if (e.id != "canva" && e.id != "confluence" && e.id != "customer_io") {
          // The counter advances inside the comparison, once for each field. The conversion to a
          // 64-bit integer makes the comparison independent of how the JSON value stores its
          // number.
          EXPECT_EQ(field.at("order").to_number<std::int64_t>(), ++order) << list;
        }
        EXPECT_EQ(field.at("optional"), false);
      }
    }
    if (!e.ready) {
      // The account-status texts of a catalog-only provider, as its definition spells them.
      const bj::value& base = m.at("connectionConfig").at(0);
      // The description is derived from the display name, not the id, so the text for close_crm
      // speaks of the "Close API base URL".
      EXPECT_EQ(s(base.at("description")),
                "Official, regional, workspace, or self-hosted " + e.name + " API base URL.");
      EXPECT_EQ(s(base.at("docSection")), "advanced");
      const bj::value& key = m.at("credentialFields").at(0);
      EXPECT_EQ(s(key.at("title")), e.name + " credential");
      EXPECT_EQ(s(key.at("description")),
                "Least-privilege credential for a future " + e.name + " read-only executor.");
      // One website address five times.
      const bj::value& site = m.at("brand").at("websiteUrl");
      // For a catalog-only provider the official base URL is therefore never null, which is what
      // gives its base field a default value and the "advanced" section.
      for (const char* k : {"docsConnect", "setupGuideUrl", "officialBaseUrl"}) {
        EXPECT_EQ(m.at(k), site) << k;
      }
      EXPECT_EQ(base.at("defaultValue"), site);
    }
  }
}

TEST(LetterCCatalog, ActionReadyProvidersAddTheirConnectionAndHandle) {
  const catalog::ConnectorCatalogContribution c = built();
  // Keeps only the action-ready rows, in table order. The instance and resource lists are indexed
  // by this shorter list, not by definition: Canva is row 5 of the table but entry 1 here.
  std::vector<const Expected*> ready_rows;
  for (const Expected& e : expected_rows()) {
    if (e.ready) ready_rows.push_back(&e);
  }
  // There is one instance and one resource for each action-ready provider, so the 34 catalog-only
  // ones add neither. The checks are fatal because the loop indexes both lists.
  ASSERT_EQ(ready_rows.size(), 13u);
  ASSERT_EQ(c.instances.size(), 13u);
  ASSERT_EQ(c.resources.size(), 13u);
  for (std::size_t i = 0; i < ready_rows.size(); ++i) {
    const Expected& e = *ready_rows[i];
    SCOPED_TRACE(e.id);
    const records::ConnectionInstance& app = c.instances[i];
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
    // The connection carries the bare capability ids, in action order, rather than the prefixed
    // ids of the definition's actions.
    EXPECT_EQ(app.capability_ids, e.actions);
    EXPECT_TRUE(app.links.empty());
    EXPECT_FALSE(app.last_tested_at);
    const bj::value& record = manifest_of(c, e.id);
    // The whole manifest is compared with the definition's. The handle below has to match it as
    // well, so the three records of a provider carry equal metadata.
    EXPECT_EQ(app.metadata_json, record);
    const records::ResourceHandle& r = c.resources[i];
    EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kind);
    // Ties the handle to its connection: this has to be the id checked on the instance above, or
    // the handle would point at no connection in the catalog.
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

TEST(LetterCCatalog, ManifestsKeepTheirShape) {
  const catalog::ConnectorCatalogContribution c = built();
  // Both sets are collected over all the definitions and judged after the loop, where the number
  // of distinct values shows whether fingerprints are unique and whether the source paths share
  // one root.
  std::set<std::string> fingerprints;
  std::set<std::string> roots;
  for (const catalog::ConnectorDefinition& d : c.definitions) {
    SCOPED_TRACE(d.id);
    const std::string text = json::write(d.metadata_json);
    // The serialized text is searched because key order and null values matter here, and looking
    // up a member would say nothing about the order. "aliases" has to be the first key, and the
    // comma before "variants" shows that it comes later.
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_NE(text.find(R"(,"variants":[)"), std::string::npos);
    EXPECT_NE(text.find(R"("schemaVersion":3,)"), std::string::npos);
    EXPECT_NE(text.find(R"("brokerAdapterId":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("certification":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("supportedCustody":[])"), std::string::npos);
    const bj::object& m = d.metadata_json.as_object();
    // Counts the top-level members, so adding or dropping one fails here even if no other check
    // names it. Nested members do not count.
    EXPECT_EQ(m.size(), 21u);
    const std::string fp(m.at("providerMaturity").at("manifestFingerprint").as_string());
    EXPECT_EQ(fp.size(), 64u);
    // Only digits and lower-case letters a to f are accepted; an upper-case digit would fail
    // although it stands for the same number.
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    fingerprints.insert(fp);
    const bj::array& from = m.at("generatedFrom").as_array();
    for (const bj::value& path : from) {
      const std::string p(path.as_string());
      // Takes the part before the first slash. The next check wants a slash in front of "src", so
      // that part is the folder holding the source tree.
      roots.insert(p.substr(0, p.find('/')));
      EXPECT_NE(p.find("/src/domain/connectors/provider_pool/providers/" + d.id + "/"),
                std::string::npos);
    }
    EXPECT_TRUE(std::string(from.back().as_string())
                    .ends_with(from.size() == 7 ? "fixtures/response.json"
                                                : "fixtures/readiness.json"));
    // A credential never comes with a suggested value, neither a default nor an example, and is
    // always marked secret. Connection fields are the opposite: never secret, and some of them do
    // show a value.
    for (const bj::value& field : m.at("credentialFields").as_array()) {
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_FALSE(field.as_object().contains("example"));
      EXPECT_EQ(field.at("secret"), true);
    }
    for (const bj::value& field : m.at("connectionConfig").as_array()) {
      EXPECT_EQ(field.at("secret"), false);
      // A base URL field has a default, or an example where there is no official base URL.
      if (field.at("key") == "baseUrl") {
        // A null official base URL means that the address belongs to the user's own site, as with
        // Confluence. The field then sits in the "connection" section with an example. Otherwise
        // the known address is the default and the field moves to "advanced". Exactly one of
        // default and example is present.
        const bool official = !m.at("officialBaseUrl").is_null();
        EXPECT_EQ(field.at("docSection"), official ? "advanced" : "connection");
        EXPECT_EQ(field.as_object().contains("defaultValue"), official);
        EXPECT_EQ(field.as_object().contains("example"), !official);
      } else if (field.at("key") != "environmentId") {
        EXPECT_FALSE(field.as_object().contains("defaultValue"));
      }
    }
    EXPECT_FALSE(m.contains("oauth"));
    EXPECT_FALSE(m.contains("managedOAuth"));
    // OAuth settings belong under "auth", and only Canva has them; the two checks before this one
    // keep them from appearing at the top level of a manifest.
    EXPECT_EQ(d.metadata_json.at("auth").as_object().contains("oauth"), d.id == "canva");
    EXPECT_TRUE(std::string(m.at("brand").at("websiteUrl").as_string()).starts_with("https://"));
  }
  // As many distinct fingerprints as providers means that no two manifests share one.
  EXPECT_EQ(fingerprints.size(), 47u);
  EXPECT_EQ(roots.size(), 1u);
}

TEST(LetterCCatalog, ProvidersThatLeaveThePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  // The return type is written out so that the lambda hands back a reference. With a deduced type
  // it would return by value and copy a whole manifest on each call.
  const auto m = [&](std::string_view id) -> const bj::value& { return manifest_of(c, id); };
  // Calendly and ClickUp: no connection field, the credential numbered 1, without a default.
  for (std::string_view id : {"calendly", "clickup"}) {
    EXPECT_TRUE(m(id).at("connectionConfig").as_array().empty()) << id;
    EXPECT_EQ(m(id).at("credentialFields").at(0).at("order"), 1) << id;
  }
  // Comparing the complete text also rules out extra members, which separate lookups would not
  // notice.
  EXPECT_EQ(json::write(m("calendly").at("credentialFields").at(0)),
            R"({"description":"Read-only token used by Nuvra to call Calendly APIs through App )"
            R"(Connections.","docSection":"credential","key":"apiKey","optional":false,"order":1,)"
            R"("secret":true,"title":"Calendly personal access token","type":"password"})");
  EXPECT_EQ(json::write(m("calendly").at("aliases")),
            "[\"calendar\",\"scheduling\",\"events\",\"\xE6\x97\xA5\xE7\xA8\x8B\"]");
  EXPECT_TRUE(std::string(m("calendly").at("docsConnect").as_string())
                  .ends_with("/how-to-authenticate-with-personal-access-tokens"));
  EXPECT_TRUE(std::string(m("calendly").at("setupGuideUrl").as_string()).ends_with("/api-docs"));
  EXPECT_TRUE(std::string(m("clickup").at("docsConnect").as_string())
                  .ends_with("/api/developer-portal/authentication/"));
  // In a catalog-only manifest these two addresses are equal; here the API has an address of its
  // own.
  EXPECT_NE(m("clickup").at("officialBaseUrl"), m("clickup").at("brand").at("websiteUrl"));
  // Canva: OAuth with a client of the user's own.
  const bj::value& canva = m("canva");
  EXPECT_EQ(json::write(canva.at("authDelivery")),
            R"({"defaultMode":"byo_oauth","deliveryModes":["byo_oauth"],)"
            R"("managedOAuth":{"availability":"unavailable","brokerAdapterId":null,)"
            R"("supportedCustody":[]}})");
  const bj::value& oauth = canva.at("auth").at("oauth");
  // The base address is read from the manifest and reused below, so the checks tie the token
  // addresses to it without repeating the host.
  const std::string api(canva.at("officialBaseUrl").as_string());
  EXPECT_EQ(s(oauth.at("tokenUrl")), api + "/rest/v1/oauth/token");
  EXPECT_EQ(oauth.at("refreshTokenUrl"), oauth.at("tokenUrl"));
  EXPECT_TRUE(std::string(oauth.at("authorizationUrl").as_string()).ends_with("/api/oauth/authorize"));
  // The authorization address is taken from the manifest itself, so this comparison says nothing
  // about it; the check of its ending above does that. The keys stand in ascending byte order,
  // which puts "scopeSeparator" before "scopes", as a capital S sorts before a small one.
  EXPECT_EQ(json::write(oauth),
            R"({"authorizationUrl":")" + s(oauth.at("authorizationUrl")) +
                R"(","pkce":"S256","refreshTokenUrl":")" + api +
                R"(/rest/v1/oauth/token","scopeSeparator":" ","scopes":["design:meta:read"],)"
                R"("tokenAuthMethod":"client_secret_post","tokenRequestFormat":"form",)"
                R"("tokenUrl":")" + api + R"(/rest/v1/oauth/token"})");
  EXPECT_EQ(canva.at("docsConnect"), canva.at("setupGuideUrl"));
  EXPECT_TRUE(std::string(canva.at("docsConnect").as_string()).ends_with("/docs/connect/"));
  EXPECT_EQ(json::write(canva.at("connectionConfig")),
            R"([{"description":"OAuth client ID for Canva.","docSection":"oauth","key":"clientId",)"
            R"("optional":false,"order":1,"secret":false,"title":"Canva client ID",)"
            R"("type":"string"}])");
  // The client ID is number 1 and the secret number 3, so 2 is not used. This gap is why Canva is
  // left out of the running count in the first test.
  EXPECT_EQ(canva.at("credentialFields").at(0).at("order"), 3);
  // Cloudflare's four variants, in order; its account field numbered 2.
  EXPECT_EQ(json::write(m("cloudflare").at("variants")),
            R"([{"displayName":"Cloudflare Workers","id":"workers"},)"
            R"({"displayName":"Cloudflare R2","id":"r2"},)"
            R"({"displayName":"Cloudflare Browser Rendering","id":"browser_run"},)"
            R"({"displayName":"Cloudflare DNS","id":"dns"}])");
  // Entry 0 is the base URL, so the account field is entry 1 although its order number is 2.
  EXPECT_EQ(json::write(m("cloudflare").at("connectionConfig").at(1)),
            R"({"description":"Account that owns the R2 buckets Nuvra may list.",)"
            R"("docSection":"connection","key":"accountId","optional":false,"order":2,)"
            R"("secret":false,"title":"Cloudflare account ID","type":"string"})");
  EXPECT_NE(m("cloudflare").at("officialBaseUrl"), m("cloudflare").at("brand").at("websiteUrl"));
  // Cloudinary: four fields 1 to 4, a public key of type "string" that is still secret.
  const bj::value& cloudinary = m("cloudinary");
  // The numbers 1 and 2 belong to baseUrl and cloudName. The type does not decide secrecy: other
  // credentials here are of type "password", this one is not, and both kinds are marked secret.
  EXPECT_EQ(json::write(cloudinary.at("credentialFields").at(0)),
            R"({"description":"Public half of the Cloudinary Admin API credential pair.",)"
            R"("docSection":"credential","key":"apiKey","optional":false,"order":3,)"
            R"("secret":true,"title":"Cloudinary API key","type":"string"})");
  EXPECT_EQ(cloudinary.at("credentialFields").at(1).at("order"), 4);
  EXPECT_EQ(cloudinary.at("connectionConfig").at(0).at("defaultValue"),
            cloudinary.at("officialBaseUrl"));
  EXPECT_EQ(s(cloudinary.at("setupGuideUrl")),
            s(cloudinary.at("brand").at("websiteUrl")) + "/documentation/admin_api");
  // Coda's base URL is the API path on its website; CloudConvert's documentation is its API.
  EXPECT_EQ(s(m("coda").at("officialBaseUrl")), s(m("coda").at("brand").at("websiteUrl")) + "/apis/v1");
  EXPECT_EQ(m("coda").at("connectionConfig").at(0).at("defaultValue"), m("coda").at("officialBaseUrl"));
  EXPECT_EQ(s(m("cloudconvert").at("docsConnect")),
            s(m("cloudconvert").at("officialBaseUrl")) + "/api/v2");
  // Clockify's base field carries the website, not the API host of its request.
  EXPECT_EQ(m("clockify").at("connectionConfig").at(0).at("defaultValue"),
            m("clockify").at("officialBaseUrl"));
  // Needs a request specification with a base URL for this pair, since both are dereferenced. If
  // the two addresses became equal, the check would fail and show that the manifest had taken over
  // the request's host.
  EXPECT_NE(s(m("clockify").at("connectionConfig").at(0).at("defaultValue")),
            std::string(*provider_pool_request_spec_cr("clockify", "account.read")->base_url));
  // Coinbase's signing credentials.
  EXPECT_EQ(json::write(m("coinbase").at("credentialFields").at(1)),
            R"({"description":"Base64 Ed25519 private key used only in memory to sign a )"
            R"(request-bound two-minute JWT.","docSection":"credential","key":"privateKey",)"
            R"("optional":false,"order":3,"secret":true,"title":"Coinbase private key",)"
            R"("type":"password"})");
  // cloudlayer's brand is one text wherever it is named.
  const catalog::ConnectorDefinition& cloudlayer = *std::find_if(
      c.definitions.begin(), c.definitions.end(), [](const auto& d) { return d.id == "cloudlayer"; });
  // The display name is read from the record and used to derive the other texts. The dot shows
  // that it is the full "cloudlayer.io" and not the id "cloudlayer", so a text built from the id
  // would fail below.
  const std::string brand = cloudlayer.display_name;
  EXPECT_NE(brand.find('.'), std::string::npos);
  EXPECT_EQ(cloudlayer.capabilities[0].title, "Read " + brand + " account status");
  EXPECT_EQ(cloudlayer.resources[0].title, brand + " account");
  EXPECT_EQ(m("cloudlayer").at("aliases").at(0), brand.c_str());
  EXPECT_EQ(m("cloudlayer").at("auth").at("label"), (brand + " connection credential").c_str());
}

TEST(LetterCCatalog, TheLastThirteenProviders) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto m = [&](std::string_view id) -> const bj::value& { return manifest_of(c, id); };
  // Confluence: no official base URL, the workspace field shows an example and comes tenth.
  const bj::value& confluence = m("confluence");
  EXPECT_TRUE(confluence.at("officialBaseUrl").is_null());
  // The example is the provider's website address, spliced in from the manifest. The field is
  // number 10 while the credential is number 1, so by number the credential comes first although
  // it stands in the second list.
  EXPECT_EQ(json::write(confluence.at("connectionConfig")),
            R"([{"description":"Base URL for Confluence workspace or tenant API calls.",)"
            R"("docSection":"connection","example":")" +
                s(confluence.at("brand").at("websiteUrl")) +
                R"(","key":"baseUrl","optional":false,"order":10,"secret":false,)"
                R"("title":"Workspace base URL","type":"url"}])");
  EXPECT_EQ(confluence.at("credentialFields").at(0).at("order"), 1);
  EXPECT_EQ(confluence.at("credentialFields").at(0).at("title"), confluence.at("auth").at("label"));
  // This address has a path, so adding "/favicon.ico" to it would not give the icon at the site
  // root. That is why the first test makes an exception for Confluence.
  EXPECT_TRUE(s(confluence.at("brand").at("websiteUrl")).ends_with("/software/confluence"));
  EXPECT_EQ(json::write(confluence.at("aliases")).find("\\u"), std::string::npos);
  EXPECT_TRUE(s(confluence.at("docsConnect")).ends_with("/cloud/confluence/oauth-2-3lo-apps/"));
  EXPECT_TRUE(s(confluence.at("setupGuideUrl")).ends_with("/cloud/confluence/rest/v1/intro/"));
  // Contentful: three connection fields, the environment defaulting to "master", the token 4th.
  const bj::value& contentful = m("contentful");
  const bj::array& fields = contentful.at("connectionConfig").as_array();
  EXPECT_EQ(fields.at(0).at("defaultValue"), contentful.at("officialBaseUrl"));
  EXPECT_FALSE(fields.at(1).as_object().contains("defaultValue"));
  // The one default in the pool's letter c outside the base URL fields, and the reason for the
  // environmentId exception in ManifestsKeepTheirShape.
  EXPECT_EQ(json::write(fields.at(2)),
            R"({"defaultValue":"master","description":"Environment to read; commonly master.",)"
            R"("docSection":"connection","key":"environmentId","optional":false,"order":3,)"
            R"("secret":false,"title":"Contentful environment ID","type":"string"})");
  EXPECT_EQ(contentful.at("credentialFields").at(0).at("order"), 4);
  EXPECT_EQ(json::write(contentful.at("variants")),
            R"([{"displayName":"Contentful Content Delivery","id":"delivery"},)"
            R"({"displayName":"Contentful GraphQL","id":"graphql"}])");
  EXPECT_EQ(json::write(m("contentstack").at("variants")),
            R"([{"displayName":"Contentstack Content Delivery","id":"delivery"},)"
            R"({"displayName":"Contentstack Content Management","id":"management"}])");
  // Customer.io: no connection field, its one credential numbered 2.
  const bj::value& customer = m("customer_io");
  EXPECT_TRUE(customer.at("connectionConfig").as_array().empty());
  // Starts at 2 with nothing numbered 1, unlike Calendly and ClickUp, which also have no
  // connection field but start at 1.
  EXPECT_EQ(customer.at("credentialFields").at(0).at("order"), 2);
  EXPECT_TRUE(s(customer.at("docsConnect")).ends_with("/integrations/api/"));
  EXPECT_NE(customer.at("officialBaseUrl"), customer.at("brand").at("websiteUrl"));
  // The formula holds even where the name ends in "API".
  EXPECT_EQ(m("countdown_api").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or self-hosted Countdown API API base URL.");
  // The last ones in order: coresignal, countdown_api, courier, craftmypdf, crisp, customer_io.
  std::vector<std::string> tail;
  // The subtraction is unsigned, so the catalog must hold at least six definitions; with fewer the
  // start would wrap round to a huge index and the loop would not run. With 47 definitions it
  // covers 41 to 46.
  for (std::size_t i = c.definitions.size() - 6; i < c.definitions.size(); ++i) {
    tail.push_back(c.definitions[i].id);
  }
  EXPECT_EQ(tail, (Texts{"coresignal", "countdown_api", "courier", "craftmypdf", "crisp",
                         "customer_io"}));
}

TEST(LetterCCatalog, EveryBuildIsFreshAndEqual) {
  const catalog::ConnectorCatalogContribution first = built();
  // Not const, unlike the first build, because one of its records is changed below.
  catalog::ConnectorCatalogContribution second = built();
  EXPECT_EQ(first.definitions, second.definitions);
  EXPECT_EQ(first.instances, second.instances);
  EXPECT_EQ(first.resources, second.resources);
  // Nothing is shared between builds or between the copies of one build.
  second.instances[1].metadata_json.as_object()["managedOAuth"] = "x";
  // If the instance and the definition shared their metadata, the change would show in both and
  // they would still be equal.
  EXPECT_NE(second.instances[1].metadata_json, second.definitions[5].metadata_json);
  // The handle belongs to the same provider as the changed instance and must still match the
  // definition, so it has a copy of its own as well.
  EXPECT_EQ(second.resources[1].metadata_json, second.definitions[5].metadata_json);
  // A build made after the change still equals the first one, so the change did not reach any data
  // that later builds start from.
  EXPECT_EQ(built().instances[1], first.instances[1]);
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
