// The letter-f catalog: its 41 records against rows written out here, the wordings of its three
// families, the app connections and handles of the eight action-ready providers, and the
// manifests' shape.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using test_support::manifest_of;
using test_support::s;
using test_support::texts;
using Texts = std::vector<std::string>;

// How a provider's texts are worded: the list family, the account-status family, or its own.
enum class Wording { kList, kAccount, kOwn };
constexpr Wording kL = Wording::kList;
constexpr Wording kA = Wording::kAccount;
constexpr Wording kO = Wording::kOwn;

// Actions, labels and outputs run in parallel, one entry an action; kinds and kind titles run in
// parallel, one entry a resource kind. The two groups may differ in length: figma has two actions
// on one kind.
struct Expected {
  std::string id;
  std::string name;
  std::string category;
  // True for a provider whose actions can run. It decides the expected status, maturity level,
  // ready action ids and blocker codes, and whether an app connection and resource handles exist.
  bool ready;
  Texts actions;  // short actions, in action order
  Texts labels;
  Texts outputs;
  Texts kinds;
  Texts kind_titles;
  Texts aliases;
  std::string asset;
  Wording wording;
};

// Builds the row of a provider with one list action on one kind, deriving the output and aliases.
// For fireberry, kind "crm_account" gives output "crm_account_results" and alias "crm account",
// and action "account.list" gives alias "account list". The id goes in as the first alias
// unchanged.
Expected list(std::string id, std::string name, std::string category, bool ready,
              std::string action, std::string label, std::string kind, std::string kind_title,
              std::string asset) {
  std::string alias_kind = kind;
  std::replace(alias_kind.begin(), alias_kind.end(), '_', ' ');
  std::string alias_action = action;
  std::replace(alias_action.begin(), alias_action.end(), '.', ' ');
  return {id,
          name,
          category,
          ready,
          {action},
          {label},
          {kind + "_results"},
          {kind},
          {kind_title},
          {id, alias_kind, alias_action},
          asset,
          kL};
}

// Builds the row of an account-status provider, which is never action-ready and always has the
// single action account.read. "Fidel API" in "Financial Data" gives the label "Read Fidel API
// account status" and the aliases "fidel api", "financial data" and "account". Unlike the list
// family, the first alias comes from the display name and not from the id.
Expected account(std::string id, std::string name, std::string category, std::string asset) {
  std::string lower = name;
  // Lowers byte by byte, which suits the ASCII names passed here. Punctuation stays, so "Fly.io"
  // becomes "fly.io".
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string lower_category = category;
  std::transform(lower_category.begin(), lower_category.end(), lower_category.begin(), ::tolower);
  return {id,
          name,
          category,
          false,
          {"account.read"},
          {"Read " + name + " account status"},
          {"account_status"},
          {"provider_account"},
          {name + " account"},
          {lower, lower_category, "account"},
          asset,
          kA};
}

// One row a provider, in registration order.
const std::vector<Expected>& expected_rows() {
  // Row i is compared with definition i, so a new provider must be inserted at its registration
  // position. The vector is static and never changed, which also lets a test keep pointers to its
  // rows.
  static const std::vector<Expected> rows = {
      list("feathery", "Feathery", "Forms", false, "form.list", "List Feathery forms", "form",
           "Feathery form", "feathery.png"),
      list("featurebase", "Featurebase", "Customer Feedback", false, "feedback.list",
           "List Featurebase feedback", "feedback", "Featurebase feedback", "featurebase.svg"),
      list("fellow", "Fellow", "Meetings", false, "meeting.list", "List Fellow meetings", "meeting",
           "Fellow meeting", "fellow.png"),
      list("felt", "Felt", "Maps", false, "map.list", "List Felt maps", "map", "Felt map",
           "felt.svg"),
      account("fern", "Fern", "Developer", "fern.png"),
      account("ffhub", "FFHub", "Data", "ffhub.png"),
      account("fiber_ai", "Fiber AI", "Sales", "fiber_ai.png"),
      account("fidel_api", "Fidel API", "Financial Data", "fidel_api.png"),
      {"figma",
       "Figma",
       "Design",
       true,
       {"file.read", "project.files.list"},
       {"Read Figma file metadata", "List Figma project files"},
       {"file_summary", "file_results"},
       {"file"},
       {"Figma files"},
       {"design", "figma", "files", "设计"},
       "figma.svg",
       kO},
      [] {
        // Its first alias is the display name, the service's web domain.
        Expected e = list("files_com", "Files.com", "Cloud Storage", false, "file.list",
                          "List Files.com files", "file", "Files.com file", "files_com.svg");
        // Replaces the id "files_com" that list() put first; the derived aliases "file" and "file
        // list" stay.
        e.aliases[0] = "files.com";
        return e;
      }(),
      list("fillout", "Fillout", "Forms", true, "form.list", "List Fillout forms", "form",
           "Fillout form", "fillout.svg"),
      account("finage", "Finage", "Financial Data", "finage.png"),
      account("financial_modeling_prep", "Financial Modeling Prep", "Financial Data",
              "financial_modeling_prep.png"),
      account("findymail", "Findymail", "Sales", "findymail.png"),
      list("fireberry", "Fireberry", "CRM", false, "account.list", "List Fireberry accounts",
           "crm_account", "Fireberry crm account", "fireberry.png"),
      {"firecrawl",
       "Firecrawl",
       "Web",
       true,
       {"credit_usage.read"},
       {"Read Firecrawl credit usage"},
       {"account_status"},
       {"provider_account"},
       {"Firecrawl account"},
       {"firecrawl", "web", "account"},
       "firecrawl.png",
       kO},
      account("fireflies", "Fireflies", "Meetings", "fireflies.png"),
      list("firehydrant", "FireHydrant", "Incident Management", true, "incident.list",
           "List FireHydrant incidents", "incident", "FireHydrant incident", "firehydrant.png"),
      list("firstbase", "Firstbase", "Business Operations", false, "asset.list",
           "List Firstbase assets", "asset", "Firstbase asset", "firstbase.png"),
      account("fixer", "Fixer", "Financial Data", "fixer.png"),
      account("flagsmith", "Flagsmith", "Developer", "flagsmith.png"),
      list("float", "Float", "Resource Planning", false, "project.list", "List Float projects",
           "resource_project", "Float resource project", "float.png"),
      list("flomo", "flomo", "Notes", false, "memo.list", "List flomo memos", "memo", "flomo memo",
           "flomo.png"),
      account("flowise_ai", "FlowiseAI", "AI", "flowise_ai.png"),
      account("fluxguard", "Fluxguard", "Monitoring", "fluxguard.png"),
      account("fly_io", "Fly.io", "Developer", "fly_io.svg"),
      list("folk", "folk", "CRM", false, "group.list", "List folk groups", "crm_group",
           "folk crm group", "folk.png"),
      account("fomo", "Fomo", "Marketing", "fomo.svg"),
      account("football_data", "football-data.org", "Sports Data", "football_data.png"),
      account("forem", "Forem", "Community", "forem.png"),
      list("formbricks", "Formbricks", "Forms", true, "survey.list", "List Formbricks surveys",
           "survey", "Formbricks survey", "formbricks.svg"),
      account("formcarry", "Formcarry", "Forms", "formcarry.png"),
      account("formsite", "Formsite", "Forms", "formsite.png"),
      account("formspree", "Formspree", "Forms", "formspree.svg"),
      account("foursquare", "Foursquare", "Location Data", "foursquare.svg"),
      account("foxit_cloud_api", "Foxit Cloud API", "Document", "foxit_cloud_api.png"),
      account("fraudlabs_pro", "FraudLabs Pro", "Security", "fraudlabs_pro.png"),
      {"freshdesk",
       "Freshdesk",
       "Customer Support",
       true,
       {"group.list", "product.list"},
       {"List Freshdesk groups", "List Freshdesk products"},
       {"group_results", "product_results"},
       {"support_group", "support_product"},
       {"Freshdesk group", "Freshdesk product"},
       {"freshdesk", "customer support", "communication"},
       "freshdesk.png",
       kO},
      account("freshsales", "Freshsales", "CRM", "freshsales.png"),
      {"freshservice",
       "Freshservice",
       "IT Service",
       true,
       {"department.list"},
       {"List Freshservice departments"},
       {"department_results"},
       {"service_department"},
       {"Freshservice department"},
       {"freshservice", "it service", "communication"},
       "freshservice.png",
       kO},
      {"front",
       "Front",
       "Customer Support",
       true,
       {"account.list"},
       {"List Front accounts"},
       {"account_results"},
       {"communication_account"},
       {"Front account"},
       {"front", "customer support", "communication"},
       "front.svg",
       kO},
  };
  return rows;
}

// Registers into a new, empty contribution on each call, so a test can change its own copy without
// touching another's.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_f(c);
  return c;
}

// The id checks come first because those four rows have their own wording and would otherwise end
// in the last fallback. Firecrawl also has its own wording but no id check, so it shares
// "commercial_f_catalog_v1" with the account family, while a list row such as fillout gets the
// document tier.
std::string tier_of(const Expected& e) {
  if (e.id == "figma") return "commercial_readonly_expansion_v1";
  if (e.id == "freshdesk" || e.id == "freshservice" || e.id == "front") {
    return "commercial_communication_catalog_v1";
  }
  return e.wording == kL ? "commercial_document_readonly_v1" : "commercial_f_catalog_v1";
}

TEST(LetterFCatalog, EveryRecordMatchesItsDefinition) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto& rows = expected_rows();
  // Both sizes are asserted before the loop, because it indexes the definitions by the row number.
  ASSERT_EQ(c.definitions.size(), 41u);
  ASSERT_EQ(rows.size(), 41u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.display_name, e.name);
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    // A runnable provider still waits for its connection to be set up, hence "not-configured";
    // "available" marks one that is only in the catalog.
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, "api_key");
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // One action appears under three ids: "connection.figma.file.read" here, the short
      // "file.read" as the capability id, and "figma.file.read" among the ready action ids further
      // down.
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.title, e.labels[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.output_kind, e.outputs[a]);
      EXPECT_EQ(action.route_candidate, e.ready);
      // Ties the catalog to the request table: an action marked as a route candidate must have a
      // request row, and one that is not must have none.
      EXPECT_EQ(provider_pool_supports_f(e.id, e.actions[a]), e.ready);
    }
    ASSERT_EQ(d.resources.size(), e.kinds.size());
    for (std::size_t k = 0; k < e.kinds.size(); ++k) {
      EXPECT_EQ(d.resources[k].kind, e.kinds[k]);
      EXPECT_EQ(d.resources[k].title, e.kind_titles[k]);
      EXPECT_EQ(d.resources[k].count, 1u);
    }
    // Compared as text, so the order of the fields is checked along with their values. The
    // capability count is the number of actions, 2 for figma and 1 for front.
    EXPECT_EQ(to_json_text(d.stats),
              R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                  std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));

    const bj::value& m = d.metadata_json;
    EXPECT_EQ(texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(s(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(s(m.at("packMetadata").at("tier")), tier_of(e));
    // The two ids at version 0.2.0 are also the two rows that hold two actions.
    EXPECT_EQ(s(m.at("manifestVersion")),
              e.id == "figma" || e.id == "freshdesk" ? "0.2.0" : "0.1.0");
    EXPECT_EQ(m.at("brandColor"), e.id == "figma" ? "#A259FF" : "#4F6BED");
    EXPECT_EQ(s(m.at("connectionOwnerId")), e.id);
    const bj::value& maturity = m.at("providerMaturity");
    EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
    // Stays empty for a provider that is only in the catalog, so the comparison below also proves
    // that no ready id is claimed for it.
    Texts ready;
    if (e.ready) {
      for (const std::string& a : e.actions) ready.push_back(e.id + "." + a);
    }
    EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
    for (const std::string& a : e.actions) {
      EXPECT_EQ(provider_pool_action_id_f(e.id, a).has_value(), e.ready);
    }
    // The blocker and the ready ids exclude each other: a row has either ready actions and no
    // blocker, or this one blocker and no ready action.
    EXPECT_EQ(texts(maturity.at("blockerCodes")),
              e.ready ? Texts{} : Texts{"provider_custom_executor_unavailable"});
    EXPECT_EQ(m.at("generatedFrom").as_array().size(), e.ready ? 7u : 6u);
    // The listing repeats the actions, their labels and the first resource kind.
    const auto listed = provider_pool_listing_f(e.id, {});
    // Catalog-only providers must be listed as well, so this holds for all 41 rows, unlike the
    // request lookups above.
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      EXPECT_EQ(listed->at(a).operation, e.actions[a]);
      EXPECT_EQ(listed->at(a).label, e.labels[a]);
      // With an empty request, every entry carries the first kind. Freshdesk's product.list is
      // therefore listed under support_group, although the provider also has support_product.
      EXPECT_EQ(listed->at(a).resource, e.kinds[0]);
    }
  }
}

TEST(LetterFCatalog, FamiliesAreWordedByTheirRules) {
  const catalog::ConnectorCatalogContribution c = built();
  for (const Expected& e : expected_rows()) {
    // Rows with their own wording follow neither rule. Figma would also break the reads below, as
    // its connectionConfig array is empty and has no element 0.
    if (e.wording == kO) continue;
    SCOPED_TRACE(e.id);
    const bj::value& m = manifest_of(c, e.id);
    const bj::value& base = m.at("connectionConfig").at(0);
    const bj::value& key = m.at("credentialFields").at(0);
    // The base URL field is prefilled with the official address in both families, so the two
    // values must change together.
    EXPECT_EQ(base.at("defaultValue"), m.at("officialBaseUrl"));
    if (e.wording == kL) {
      EXPECT_EQ(s(m.at("auth").at("label")), e.name + " API credential");
      EXPECT_EQ(s(base.at("description")),
                "Official or account-specific " + e.name + " API base URL.");
      // In the list family the credential field's title repeats the auth label. In the account
      // family the two differ: "connection credential" for the label, plain "credential" for the
      // title.
      EXPECT_EQ(key.at("title"), m.at("auth").at("label"));
      EXPECT_EQ(s(key.at("description")),
                "Least-privilege read-only credential for " + e.name + ".");
      EXPECT_EQ(s(m.at("packMetadata").at("providerPack")), "nuvra_document_apps_v1");
    } else {
      EXPECT_EQ(s(m.at("auth").at("label")), e.name + " connection credential");
      EXPECT_EQ(s(base.at("description")),
                "Official, regional, workspace, or self-hosted " + e.name + " API base URL.");
      EXPECT_EQ(s(key.at("title")), e.name + " credential");
      EXPECT_EQ(s(key.at("description")),
                "Least-privilege credential for a future " + e.name + " read-only executor.");
      EXPECT_EQ(s(m.at("packMetadata").at("providerPack")), "nuvra_extended_apps_v1");
      // An account-family provider has a single address, used for the docs link, the setup guide,
      // the API base and the brand's website. Giving one of them its own address breaks this rule.
      const bj::value& url = m.at("docsConnect");
      EXPECT_EQ(m.at("setupGuideUrl"), url);
      EXPECT_EQ(m.at("officialBaseUrl"), url);
      EXPECT_EQ(m.at("brand").at("websiteUrl"), url);
    }
  }
  // The rule gives "API" twice where the name ends in it.
  EXPECT_EQ(manifest_of(c, "foxit_cloud_api").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or self-hosted Foxit Cloud API API base URL.");
  EXPECT_EQ(manifest_of(c, "fidel_api").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or self-hosted Fidel API API base URL.");
}

TEST(LetterFCatalog, ActionReadyProvidersAddTheirConnectionAndHandles) {
  const catalog::ConnectorCatalogContribution c = built();
  // The pointers refer to the static rows, so they stay valid for the whole test. Filtering keeps
  // registration order, which lets entry i be matched with instance i.
  std::vector<const Expected*> ready;
  for (const Expected& e : expected_rows()) {
    if (e.ready) ready.push_back(&e);
  }
  ASSERT_EQ(ready.size(), 8u);
  ASSERT_EQ(c.instances.size(), 8u);
  // Runs on across providers and is not reset, because the handles of all of them lie in one flat
  // list. Freshdesk's two kinds take positions 5 and 6, so freshservice is found at 7.
  std::size_t handle = 0;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Expected& e = *ready[i];
    SCOPED_TRACE(e.id);
    const records::ConnectionInstance& app = c.instances[i];
    EXPECT_EQ(app.id, "app:" + e.id);
    EXPECT_EQ(app.connector_id, e.id);
    EXPECT_EQ(app.display_name, e.name);
    EXPECT_EQ(app.status, "not-configured");
    EXPECT_EQ(app.auth_kind, "api_key");
    // Counts resource kinds and not actions: figma has two actions but a resource count of 1.
    EXPECT_EQ(app.resource_count, e.kinds.size());
    EXPECT_EQ(app.capability_ids, e.actions);
    const bj::value& record = manifest_of(c, e.id);
    // The connection carries the provider's whole manifest, and so does each handle below; a
    // change to the manifest has to show up in all of them.
    EXPECT_EQ(app.metadata_json, record);
    for (std::size_t k = 0; k < e.kinds.size(); ++k, ++handle) {
      // Stops the test before an index past the end if fewer handles were built than the rows call
      // for.
      ASSERT_LT(handle, c.resources.size());
      const records::ResourceHandle& r = c.resources[handle];
      EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kinds[k]);
      EXPECT_EQ(r.instance_id, "app:" + e.id);
      EXPECT_EQ(r.display_name, e.kind_titles[k]);
      // A handle carries all of the provider's actions, not just those of its own kind.
      // Freshdesk's support_group handle therefore holds product.list too.
      EXPECT_EQ(r.capability_ids, e.actions);
      EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kinds[k]);
      EXPECT_EQ(r.metadata_json, record);
    }
  }
  // Freshdesk's two kinds give two handles.
  EXPECT_EQ(handle, c.resources.size());
  EXPECT_EQ(c.resources.size(), 9u);
}

// The contribution is a temporary that lives until the end of the full expression, long enough for
// the helper to read it.
TEST(LetterFCatalog, ManifestsKeepTheirShape) { test_support::expect_manifest_shapes(built(), 41); }

TEST(LetterFCatalog, ProvidersThatLeaveThePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  // Figma: two targets of their own, no configuration field, its token first in order.
  const auto& figma_record = *std::find_if(c.definitions.begin(), c.definitions.end(),
                                           [](const auto& d) { return d.id == "figma"; });
  EXPECT_EQ(figma_record.capabilities[0].input_kind, "file");
  EXPECT_EQ(figma_record.capabilities[1].input_kind, "project");
  const bj::value& figma = figma_record.metadata_json;
  EXPECT_TRUE(figma.at("connectionConfig").as_array().empty());
  EXPECT_EQ(figma.at("credentialFields").at(0).at("order"), 1);
  EXPECT_EQ(figma.at("credentialFields").at(0).at("title"), "Figma personal access token");
  EXPECT_EQ(figma.at("auth").at("label"), "Figma personal access token");
  // Addresses are checked by how they relate to each other: the docs link is the setup guide plus
  // an anchor, and the setup guide is the website plus a path.
  EXPECT_EQ(s(figma.at("docsConnect")), s(figma.at("setupGuideUrl")) + "#access-tokens");
  EXPECT_EQ(s(figma.at("setupGuideUrl")),
            s(figma.at("brand").at("websiteUrl")) + "/developers/api");
  EXPECT_EQ(figma.at("packMetadata").at("providerPack"), "nuvra_commercial_apps_v1");
  // Freshdesk and Freshservice: no address of their own, an account example, the password note.
  for (std::string_view id : {"freshdesk", "freshservice"}) {
    SCOPED_TRACE(id);
    const bj::value& m = manifest_of(c, id);
    // The key must be present and hold null. Checking its presence first keeps a missing key apart
    // from a null one, and stops before at() would throw.
    ASSERT_TRUE(m.as_object().contains("officialBaseUrl"));
    EXPECT_TRUE(m.at("officialBaseUrl").is_null());
    const bj::object& base = m.at("connectionConfig").at(0).as_object();
    // Copied into a std::string so the expected description can be put together from it; the
    // example shown in the field and the one in its text then cannot drift apart.
    const std::string example(base.at("example").as_string());
    EXPECT_TRUE(example.starts_with("https://"));
    EXPECT_EQ(s(base.at("description")),
              "HTTPS URL for the " + std::string(id == "freshdesk" ? "Freshdesk" : "Freshservice") +
                  " account, such as " + example + ".");
    EXPECT_TRUE(s(m.at("credentialFields").at(0).at("description"))
                    .ends_with("used as the Basic authentication username. Nuvra supplies the "
                               "documented fixed password internally."));
  }
  EXPECT_EQ(manifest_of(c, "freshdesk").at("credentialFields").at(0).at("title"),
            "Freshdesk API key");
  EXPECT_TRUE(s(manifest_of(c, "freshdesk").at("docsConnect"))
                  .ends_with("/support/solutions/articles/215517-how-to-find-your-api-key"));
  EXPECT_TRUE(s(manifest_of(c, "freshdesk").at("setupGuideUrl")).ends_with("/api/"));
  // Front and Firecrawl: their own texts, an API host apart from the website.
  const bj::value& front = manifest_of(c, "front");
  EXPECT_EQ(front.at("connectionConfig").at(0).at("description"),
            "Official Front Core API base URL.");
  EXPECT_EQ(front.at("credentialFields").at(0).at("title"), "Front credential");
  EXPECT_EQ(front.at("auth").at("label"), "Front connection credential");
  EXPECT_NE(front.at("officialBaseUrl"), front.at("brand").at("websiteUrl"));
  const bj::value& firecrawl = manifest_of(c, "firecrawl");
  EXPECT_EQ(firecrawl.at("connectionConfig").at(0).at("description"),
            "Official Firecrawl API base URL.");
  EXPECT_EQ(firecrawl.at("credentialFields").at(0).at("description"),
            "Firecrawl API key used only to read bounded team credit usage.");
  // Firecrawl has its own texts but keeps the general letter-f tier.
  EXPECT_EQ(firecrawl.at("packMetadata").at("tier"), "commercial_f_catalog_v1");
  EXPECT_NE(firecrawl.at("officialBaseUrl"), firecrawl.at("docsConnect"));
  // Addresses the families leave to each provider.
  EXPECT_EQ(manifest_of(c, "felt").at("officialBaseUrl"),
            manifest_of(c, "felt").at("brand").at("websiteUrl"));
  EXPECT_TRUE(s(manifest_of(c, "felt").at("docsConnect")).ends_with("/Felt-Public-API-reference"));
  EXPECT_TRUE(s(manifest_of(c, "feathery").at("docsConnect")).ends_with("/developers/api"));
  EXPECT_EQ(s(manifest_of(c, "fillout").at("docsConnect")),
            s(manifest_of(c, "fillout").at("brand").at("websiteUrl")) + "/help/fillout-rest-api");
  EXPECT_EQ(s(manifest_of(c, "formbricks").at("docsConnect")),
            s(manifest_of(c, "formbricks").at("brand").at("websiteUrl")) + "/docs/api-reference");
  EXPECT_EQ(manifest_of(c, "flomo").at("officialBaseUrl"),
            manifest_of(c, "flomo").at("brand").at("websiteUrl"));
  for (std::string_view id : {"float", "folk", "fireberry", "files_com"}) {
    const bj::value& m = manifest_of(c, id);
    // A set drops equal strings, so a size of 3 means the docs link, the API base and the website
    // all differ.
    const std::set<std::string> three = {s(m.at("docsConnect")), s(m.at("officialBaseUrl")),
                                         s(m.at("brand").at("websiteUrl"))};
    EXPECT_EQ(three.size(), 3u) << id;
  }
}

TEST(LetterFCatalog, EveryBuildIsFreshAndEqual) {
  const catalog::ConnectorCatalogContribution first = built();
  catalog::ConnectorCatalogContribution second = built();
  // Compares two separate builds in full, so a value that varied from one build to the next would
  // fail here.
  EXPECT_EQ(first.definitions, second.definitions);
  EXPECT_EQ(first.instances, second.instances);
  EXPECT_EQ(first.resources, second.resources);
  // Freshdesk's four copies share nothing.
  second.resources[5].metadata_json.as_object()["brandColor"] = "#000000";
  // Index 6 is freshdesk's other handle, built from the same manifest. It must not take on the new
  // colour, as it would if the two shared one JSON value.
  EXPECT_EQ(second.resources[6].metadata_json, first.resources[6].metadata_json);
  EXPECT_EQ(second.definitions[36].metadata_json, first.definitions[36].metadata_json);
  // Proves that the edit took effect, without which the equality checks above would show nothing.
  EXPECT_NE(second.resources[5].metadata_json, first.resources[5].metadata_json);
  // Confirms that index 5 is the handle meant, so a shift in the order of providers fails here and
  // does not quietly test another one.
  EXPECT_EQ(second.resources[5].id, "provider-pool:freshdesk:support_group");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
