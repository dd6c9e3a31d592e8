// The letter-s catalog: its 28 records against rows written out here, the app connections and
// resource handles of the runnable providers, and the manifests' shape and exceptions.
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// Gives a string's bare text, so it can be compared with plain strings, and the JSON text of any
// other kind, so a null or a number fails as a readable mismatch.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// What one provider's records should hold, written out by hand so that the generated rows are not
// compared with themselves. The members are filled by position in the rows below, so adding or
// moving one means editing all the rows.
struct Expected {
  std::string id;
  std::string name;
  std::string category;
  // Decides most of the derived expectations: status, route candidates, table support, maturity
  // level, ready action ids, and whether a connection and handles exist.
  bool ready;
  // One of oauth2, api_key or custom_credential. It is compared with the definition, the
  // manifest's auth type, the listing and the app connection.
  std::string auth;
  Texts actions;  // short actions, in action order
  // Input kind of each action. This list and the results run parallel to actions and are read with
  // the same index, so the three must have equal length.
  Texts targets;
  // Output kind of each action, at the action's index.
  Texts results;
  // Resource kinds in order. The first is the default kind of every listing entry, so the list may
  // not be empty.
  Texts kinds;
  // Titles parallel to kinds; for a runnable provider they are also the handles' display names.
  Texts kind_titles;
  // The manifest version as text. It varies from row to row and does not follow from readiness:
  // SharePoint Graph has 1.1.0 and cannot run.
  std::string version;
  // Compared in order, with repeated words and non-English words kept as they are.
  Texts aliases;
  // Compared as text, so the case of the hex digits matters.
  std::string color;
  std::string asset;  // the local asset's file name
  // The tier and the pack are independent values. SendGrid, for example, shares its tier with
  // Salesforce but not its pack.
  std::string tier;
  std::string pack;
  std::string blocker;  // catalog-only providers
  // Field keys in manifest order, not sorted. Salesforce has clientId before baseUrl, Shopify has
  // shopDomain before clientId, and an empty list means an empty array in the manifest.
  Texts config_keys;
  // Each provider has exactly one, clientSecret for oauth2 and apiKey for the rest.
  Texts credential_keys;
};

// One row a provider, in registration order.
const std::vector<Expected>& expected_rows() {
  // Built once and kept for the whole run, so references and pointers into the rows stay valid
  // between calls. Rows are matched with the records by index, so a new provider must be inserted
  // at its place in byte order of the id: seven_shifts, for instance, sorts by its id and not by
  // its display name 7shifts.
  static const std::vector<Expected> rows = {
      {"salesforce",
       "Salesforce",
       "CRM",
       true,
       "oauth2",
       {"account.list", "account.read"},
       {"crm", "account"},
       {"record_results", "account_summary"},
       {"crm"},
       {"Salesforce CRM"},
       "0.2.0",
       {"crm", "sales", "accounts", "opportunities", "客户"},
       "#00A1E0",
       "salesforce.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "",
       {"clientId", "baseUrl"},
       {"clientSecret"}},
      {"sendbird",
       "Sendbird",
       "Communication",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Sendbird account"},
       "0.1.0",
       {"sendbird", "communication", "communication"},
       "#4F6BED",
       "sendbird.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"sendfox",
       "SendFox",
       "Email",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"SendFox account"},
       "0.1.0",
       {"sendfox", "email", "communication"},
       "#4F6BED",
       "sendfox.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"sendgrid",
       "SendGrid",
       "Communication",
       true,
       "api_key",
       {"template.list"},
       {"query"},
       {"template_results"},
       {"email_account"},
       {"SendGrid account"},
       "0.1.0",
       {"email", "transactional email", "mail delivery", "邮件"},
       "#1A82E2",
       "sendgrid.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_common_apps_v2",
       "",
       {"baseUrl"},
       {"apiKey"}},
      {"sendmator",
       "Sendmator",
       "Email",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Sendmator account"},
       "0.1.0",
       {"sendmator", "email", "communication"},
       "#4F6BED",
       "sendmator.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"sentry",
       "Sentry",
       "Observability",
       true,
       "api_key",
       {"issue.search", "event.read"},
       {"query", "event"},
       {"issue_results", "event_summary"},
       {"project"},
       {"Sentry projects"},
       "0.2.0",
       {"errors", "issues", "monitoring", "错误"},
       "#362D59",
       "sentry.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "",
       {},
       {"apiKey"}},
      {"servicenow",
       "ServiceNow",
       "Productivity",
       true,
       "custom_credential",
       {"incident.search"},
       {"query"},
       {"incident_results"},
       {"incident"},
       {"ServiceNow incident"},
       "1.0.0",
       {"servicenow", "incident", "search"},
       "#4F6BFF",
       "servicenow.png",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "",
       {"baseUrl"},
       {"apiKey"}},
      {"seven_shifts",
       "7shifts",
       "Workforce",
       true,
       "api_key",
       {"company.list"},
       {"resource"},
       {"company_results"},
       {"company"},
       {"7shifts company"},
       "0.1.0",
       {"7shifts", "company", "company list"},
       "#F36C21",
       "seven_shifts.png",
       "commercial_readonly_expansion_v2",
       "nuvra_common_apps_v2",
       "",
       {"baseUrl"},
       {"apiKey"}},
      {"sharepoint_graph",
       "SharePoint Graph",
       "Productivity",
       false,
       "oauth2",
       {"document.search"},
       {"query"},
       {"document_results"},
       {"document"},
       {"SharePoint Graph document"},
       "1.1.0",
       {"sharepoint graph", "document", "search"},
       "#4F6BFF",
       "sharepoint_graph.png",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "superseded_by_microsoft_sharepoint",
       {"clientId"},
       {"clientSecret"}},
      {"shopify",
       "Shopify",
       "Commerce",
       true,
       "oauth2",
       {"order.search", "product.search"},
       {"query", "query"},
       {"order_results", "product_results"},
       {"store"},
       {"Shopify store"},
       "0.1.0",
       {"commerce", "orders", "products", "电商"},
       "#7AB55C",
       "shopify.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "",
       {"shopDomain", "clientId"},
       {"clientSecret"}},
      {"slack",
       "Slack",
       "Communication",
       true,
       "oauth2",
       {"message.search", "channel.read"},
       {"query", "conversation"},
       {"message_results", "channel_summary"},
       {"conversation"},
       {"Slack channels and conversations"},
       "0.1.0",
       {"messages", "channels", "chat", "workspace", "消息"},
       "#4A154B",
       "slack.svg",
       "commercial_readonly_seed",
       "nuvra_core_business_apps_v1",
       "",
       {"clientId"},
       {"clientSecret"}},
      {"sms_alert",
       "SMS Alert",
       "Communication",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"SMS Alert account"},
       "0.1.0",
       {"sms alert", "communication", "communication"},
       "#4F6BED",
       "sms_alert.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"smtp2go",
       "SMTP2GO",
       "Email",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"SMTP2GO account"},
       "0.1.0",
       {"smtp2go", "email", "communication"},
       "#4F6BED",
       "smtp2go.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"snipe_it",
       "Snipe-IT",
       "Asset Management",
       false,
       "api_key",
       {"asset.list"},
       {"resource"},
       {"asset_results"},
       {"asset"},
       {"Snipe-IT asset"},
       "0.1.0",
       {"snipe-it", "asset", "asset list"},
       "#4F6BED",
       "snipe_it.png",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"snowflake",
       "Snowflake",
       "Data Warehouse",
       true,
       "api_key",
       {"table.search"},
       {"warehouse"},
       {"table_results"},
       {"warehouse"},
       {"Snowflake warehouse"},
       "0.2.0",
       {"data warehouse", "sql", "tables", "数据仓库"},
       "#29B5E8",
       "snowflake.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "",
       {"baseUrl"},
       {"apiKey"}},
      {"square",
       "Square",
       "Payments",
       true,
       "oauth2",
       {"location.list", "payment.list"},
       {"resource", "account"},
       {"merchant_location_results", "payment_results"},
       {"merchant_location", "payment"},
       {"Square merchant location", "Square payment"},
       "0.1.0",
       {"square", "merchant location", "location list"},
       "#4F6BED",
       "square.svg",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "",
       {"clientId", "baseUrl"},
       {"clientSecret"}},
      {"statamic",
       "Statamic",
       "CMS",
       false,
       "api_key",
       {"collection.list"},
       {"resource"},
       {"content_collection_results"},
       {"content_collection"},
       {"Statamic content collection"},
       "0.1.0",
       {"statamic", "content collection", "collection list"},
       "#4F6BED",
       "statamic.svg",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"statuspage",
       "Statuspage",
       "Status",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Statuspage account"},
       "0.1.0",
       {"statuspage", "status", "communication"},
       "#4F6BED",
       "statuspage.svg",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"statuspal",
       "StatusPal",
       "Status",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"StatusPal account"},
       "0.1.0",
       {"statuspal", "status", "communication"},
       "#4F6BED",
       "statuspal.svg",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"stormboard",
       "Stormboard",
       "Collaboration",
       false,
       "api_key",
       {"board.list"},
       {"resource"},
       {"board_results"},
       {"board"},
       {"Stormboard board"},
       "0.1.0",
       {"stormboard", "board", "board list"},
       "#4F6BED",
       "stormboard.png",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"storyblok",
       "Storyblok",
       "CMS",
       false,
       "api_key",
       {"story.list"},
       {"resource"},
       {"content_story_results"},
       {"content_story"},
       {"Storyblok content story"},
       "0.1.0",
       {"storyblok", "content story", "story list"},
       "#4F6BED",
       "storyblok.svg",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"streak",
       "Streak",
       "CRM",
       false,
       "api_key",
       {"pipeline.list"},
       {"resource"},
       {"crm_pipeline_results"},
       {"crm_pipeline"},
       {"Streak crm pipeline"},
       "0.1.0",
       {"streak", "crm pipeline", "pipeline list"},
       "#4F6BED",
       "streak.png",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"streamtime",
       "Streamtime",
       "Project Management",
       false,
       "api_key",
       {"project.list"},
       {"resource"},
       {"project_results"},
       {"project"},
       {"Streamtime project"},
       "0.1.0",
       {"streamtime", "project", "project list"},
       "#4F6BED",
       "streamtime.svg",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"stripe",
       "Stripe",
       "Payments",
       true,
       "api_key",
       {"customer.list", "invoice.list"},
       {"payments", "payments"},
       {"customer_results", "invoice_results"},
       {"payments"},
       {"Stripe account"},
       "0.2.0",
       {"payments", "billing", "invoices", "customers", "支付"},
       "#635BFF",
       "stripe.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "",
       {},
       {"apiKey"}},
      {"supabase",
       "Supabase",
       "Database",
       true,
       "api_key",
       {"project.read"},
       {"project"},
       {"project_summary"},
       {"project"},
       {"Supabase project"},
       "0.2.0",
       {"postgres", "database", "supabase", "数据库"},
       "#3ECF8E",
       "supabase.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "",
       {},
       {"apiKey"}},
      {"superchat",
       "Superchat",
       "Communication",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Superchat account"},
       "0.1.0",
       {"superchat", "communication", "communication"},
       "#4F6BED",
       "superchat.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"supersaas",
       "SuperSaaS",
       "Scheduling",
       false,
       "api_key",
       {"schedule.list"},
       {"resource"},
       {"schedule_results"},
       {"schedule"},
       {"SuperSaaS schedule"},
       "0.1.0",
       {"supersaas", "schedule", "schedule list"},
       "#4F6BED",
       "supersaas.png",
       "commercial_collaboration_readonly_v1",
       "nuvra_collaboration_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
      {"supportbee",
       "SupportBee",
       "Customer Support",
       false,
       "api_key",
       {"account.read"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"SupportBee account"},
       "0.1.0",
       {"supportbee", "customer support", "communication"},
       "#4F6BED",
       "supportbee.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "provider_custom_executor_unavailable",
       {"baseUrl"},
       {"apiKey"}},
  };
  return rows;
}

// Copies a JSON array of strings into plain strings, keeping order and duplicates. It expects an
// array with nothing but strings in it.
Texts texts(const bj::value& v) {
  Texts out;
  for (const bj::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Reduces a list of field objects to their keys, so that the fields present and their order can be
// compared without the other properties.
Texts keys_of(const bj::value& fields) {
  Texts out;
  for (const bj::value& f : fields.as_array()) out.emplace_back(f.at("key").as_string());
  return out;
}

// Gives each test its own freshly built contribution, so one test may change its records without
// touching another's.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_s(c);
  return c;
}

// Finds a manifest by provider id with a linear search. The result refers into the contribution
// passed in, so that object must outlive it; calling this with a temporary would leave the
// reference dangling.
const bj::value& manifest_of(const catalog::ConnectorCatalogContribution& c, std::string_view id) {
  for (const auto& d : c.definitions) {
    if (d.id == id) return d.metadata_json;
  }
  // Static because the function returns a reference. For an unknown id the test is marked failed
  // and the caller gets this null value, on which a later lookup of a key fails in turn.
  static const bj::value none;
  ADD_FAILURE() << "no record " << id;
  return none;
}

// Walks the expected rows and the built records side by side and checks each definition, its
// listing, its table entries and its manifest against the one row.
TEST(LetterSCatalog, EveryRecordMatchesItsDefinition) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto& rows = expected_rows();
  // Both counts are fatal checks, since the loop indexes the two lists with one counter.
  ASSERT_EQ(c.definitions.size(), 28u);
  ASSERT_EQ(rows.size(), 28u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    // Adds the provider id to each failure inside the loop, which would otherwise show only a line
    // and two values.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.display_name, e.name);
    // The summary is derived from the id, so for slack it ends with nuvra.provider.slack.v1 and a
    // full stop. The same text without the stop is the manifest id checked further down.
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    // A runnable provider waits for its configuration, while a catalog-only one is merely on
    // offer.
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, e.auth);
    // This size and the listing's are checked fatally because the loop below reads capabilities,
    // listing entries and row values with one index.
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    // The empty request names no resource kind, so the entries show their defaults.
    const auto listing = provider_pool_listing_s(e.id, {});
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // For the first Salesforce action this gives connection.salesforce.account.list, while
      // capability_id below holds only account.list.
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.input_kind, e.targets[a]);
      EXPECT_EQ(action.output_kind, e.results[a]);
      // The route flag follows the provider, so the two actions of one provider never differ in
      // it.
      EXPECT_EQ(action.route_candidate, e.ready);
      // Runnable exactly when the table knows the pair; the listing names it in the same place.
      EXPECT_EQ(provider_pool_supports_s(e.id, e.actions[a]), e.ready);
      // Ties the listing to the catalog by position: same short action and same title at the same
      // index.
      EXPECT_EQ(listing->at(a).operation, action.capability_id);
      EXPECT_EQ(listing->at(a).label, action.title);
      // Always the provider's first kind, whatever the action. Square's payment.list is therefore
      // listed under merchant_location, not under payment.
      EXPECT_EQ(listing->at(a).resource, e.kinds[0]);
      EXPECT_EQ(listing->at(a).auth_kind, e.auth);
    }
    // Counts kinds, not actions: Salesforce has two actions but one kind, and Square has two of
    // each.
    ASSERT_EQ(d.resources.size(), e.kinds.size());
    for (std::size_t k = 0; k < e.kinds.size(); ++k) {
      EXPECT_EQ(d.resources[k].kind, e.kinds[k]);
      EXPECT_EQ(d.resources[k].title, e.kind_titles[k]);
      // The count is 1 for each kind, as it describes the catalog entry and not anything found in
      // an account.
      EXPECT_EQ(d.resources[k].count, 1u);
    }
    // Compared as whole text, which pins the key order and the explicit null of href.
    EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                        R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(d.links.empty());
    // The statistic is stored apart from the capability list, so it has to be kept equal to that
    // list's size.
    EXPECT_EQ(d.stats.capability_count, e.actions.size());
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    ASSERT_EQ(d.notes.size(), 1u);

    const bj::value& m = d.metadata_json;
    // The total guards against keys being added or lost, as the checks below look only at keys
    // they name.
    EXPECT_EQ(m.as_object().size(), 21u);
    EXPECT_EQ(str(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
    EXPECT_EQ(str(m.at("manifestVersion")), e.version);
    EXPECT_EQ(texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(str(m.at("brandColor")), e.color);
    // The row holds just the file name and the directory is added here, so salesforce.svg becomes
    // /connection-brands/apps/salesforce.svg.
    EXPECT_EQ(str(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(str(m.at("packMetadata").at("tier")), e.tier);
    EXPECT_EQ(str(m.at("packMetadata").at("providerPack")), e.pack);
    EXPECT_EQ(str(m.at("auth").at("type")), e.auth);
    // The oauth block must be present for oauth2 and absent otherwise; a null in its place would
    // fail for an API key provider.
    EXPECT_EQ(m.at("auth").as_object().contains("oauth"), e.auth == "oauth2");
    // There are two delivery modes for three auth types: ServiceNow's custom_credential falls in
    // with the API keys.
    EXPECT_EQ(str(m.at("authDelivery").at("defaultMode")),
              e.auth == "oauth2" ? "byo_oauth" : "api_credential");
    EXPECT_EQ(keys_of(m.at("connectionConfig")), e.config_keys);
    EXPECT_EQ(keys_of(m.at("credentialFields")), e.credential_keys);
    EXPECT_EQ(str(m.at("connectionOwnerId")), e.id);
    const bj::value& maturity = m.at("providerMaturity");
    // Level, ready action ids and blocker codes belong together: action_ready goes with ids and no
    // blocker, catalog_only with no ids and one blocker.
    EXPECT_EQ(str(maturity.at("level")), e.ready ? "action_ready" : "catalog_only");
    Texts ready;
    // The readiness test sits in the loop condition, so for a catalog-only provider the body never
    // runs and the expected list stays empty.
    for (std::size_t a = 0; e.ready && a < e.actions.size(); ++a) {
      ready.push_back(e.id + "." + e.actions[a]);
      // The dotted id from the lookup table must equal the one the manifest publishes, for example
      // stripe.invoice.list.
      EXPECT_EQ(provider_pool_action_id_s(e.id, e.actions[a]), ready.back());
    }
    EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
    // A runnable provider expects an empty list, not a list with one empty string, which is why
    // the blank blocker of its row is not used here.
    EXPECT_EQ(texts(maturity.at("blockerCodes")), e.ready ? Texts{} : Texts{e.blocker});
    // SharePoint Graph names the response fixture although it cannot run.
    EXPECT_EQ(m.at("generatedFrom").as_array().size(),
              e.ready || e.id == "sharepoint_graph" ? 7u : 6u);
  }
}

// Only runnable providers have an app connection and handles, so the built lists are compared with
// the ready rows instead of all 28.
TEST(LetterSCatalog, RunnableProvidersAddTheirConnectionAndHandles) {
  const catalog::ConnectorCatalogContribution c = built();
  // The pointers lead into the static rows and so remain valid; the filter keeps registration
  // order, which the index comparison below needs.
  std::vector<const Expected*> ready;
  for (const Expected& e : expected_rows()) {
    if (e.ready) ready.push_back(&e);
  }
  // Both counts are fatal for the same reason as in the test above: one index reads both lists.
  ASSERT_EQ(ready.size(), 11u);
  ASSERT_EQ(c.instances.size(), 11u);
  // Runs on across providers instead of starting again for each, because all handles stand in one
  // flat list, grouped by provider.
  std::size_t handle = 0;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Expected& e = *ready[i];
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
    // Here the number of kinds is stored on the connection; it must match the number of handles
    // made for it below.
    EXPECT_EQ(app.resource_count, e.kinds.size());
    // The connection carries short actions, without the provider prefix that the manifest's ready
    // ids have.
    EXPECT_EQ(app.capability_ids, e.actions);
    // The definition's manifest serves as the reference for the connection and for each handle.
    const bj::value& record = manifest_of(c, e.id);
    EXPECT_EQ(app.metadata_json, record);
    for (std::size_t k = 0; k < e.kinds.size(); ++k, ++handle) {
      // Stops before reading past the end if the builder made too few handles; too many are caught
      // by the comparison after the loop.
      ASSERT_LT(handle, c.resources.size());
      const records::ResourceHandle& r = c.resources[handle];
      EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kinds[k]);
      EXPECT_EQ(r.instance_id, "app:" + e.id);
      EXPECT_EQ(r.kind, e.kinds[k]);
      EXPECT_EQ(r.display_name, e.kind_titles[k]);
      EXPECT_EQ(r.status, "not-configured");
      // Each handle carries all of the provider's actions, not only those that suit its kind, so
      // both Square handles have location.list and payment.list.
      EXPECT_EQ(r.capability_ids, e.actions);
      EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kinds[k]);
      // Compared as text, which unlike the value comparison for the connection above is also
      // sensitive to key order.
      EXPECT_EQ(json::write(r.metadata_json), json::write(record));
    }
  }
  // Square's two kinds give two handles: twelve in all.
  EXPECT_EQ(handle, c.resources.size());
  EXPECT_EQ(c.resources.size(), 12u);
  // The eight runnable providers before Square have one kind each and take places 0 to 7, so
  // Square's two handles are 8 and 9. Stripe and Supabase follow at 10 and 11.
  EXPECT_EQ(c.resources[8].id, "provider-pool:square:merchant_location");
  EXPECT_EQ(c.resources[9].id, "provider-pool:square:payment");
}

// Checks the serialized form over all records, then shows that the three copies of a manifest do
// not share storage.
TEST(LetterSCatalog, ManifestsSerialiseSortedAndStayIndependent) {
  catalog::ConnectorCatalogContribution c = built();
  std::set<std::string> fingerprints;
  for (const catalog::ConnectorDefinition& d : c.definitions) {
    SCOPED_TRACE(d.id);
    const std::string text = json::write(d.metadata_json);
    // The keys come out in alphabetical order, so aliases opens the text and variants closes it. A
    // key sorting before or after these two would break the check.
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_TRUE(text.ends_with(R"(,"variants":[]})")) << text;
    EXPECT_NE(text.find(R"("schemaVersion":3,)"), std::string::npos);
    // An absent certification is written as null instead of being left out.
    EXPECT_NE(text.find(R"("certification":null,)"), std::string::npos);
    const std::string fp(
        d.metadata_json.at("providerMaturity").at("manifestFingerprint").as_string());
    // The fingerprint is checked for its form alone: 64 characters, digits and lower-case a to f.
    // Its value is not recomputed here.
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Collected in a set, so a value copied from one provider to another makes the final count
    // fall below 28.
    fingerprints.insert(fp);
    for (const bj::value& field : d.metadata_json.at("credentialFields").as_array()) {
      // A secret must be typed in by the user: it has no default, is marked secret, and is
      // required.
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_EQ(field.at("secret"), true);
      EXPECT_EQ(field.at("optional"), false);
    }
  }
  EXPECT_EQ(fingerprints.size(), 28u);
  // Changing the connection's copy leaves the record's and the handle's as built.
  const bj::value before = c.definitions[0].metadata_json;
  // Salesforce is the first provider and also runnable, so index 0 refers to it in all three
  // lists. Were the manifests to share one object, this write would show in the two comparisons
  // below.
  c.instances[0].metadata_json.as_object()["brandColor"] = "#000000";
  EXPECT_EQ(c.definitions[0].metadata_json, before);
  EXPECT_EQ(c.resources[0].metadata_json, before);
}

// Collects the providers whose manifests differ from the common form, so each exception is pinned
// by name and a change to the shared builder that flattens one is noticed.
TEST(LetterSCatalog, ProvidersThatLeaveThePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  // Salesforce: the instance URL field with its pattern and format, the OAuth block in auth.
  const bj::value& sf = manifest_of(c, "salesforce");
  // The address depends on the customer's organization, so there is no official one, and the key
  // holds null.
  EXPECT_TRUE(sf.at("officialBaseUrl").is_null());
  // Index 1 is the base URL, after the client ID.
  const std::string sf_base = json::write(sf.at("connectionConfig").at(1));
  EXPECT_TRUE(sf_base.starts_with(
      R"({"description":"HTTPS instance URL for the Salesforce organization, for example https://)"))
      << sf_base;
  // The text under comparison is JSON, where a backslash is written twice, so the two backslashes
  // here stand for one in the pattern itself.
  EXPECT_NE(sf_base.find(R"(","docSection":"instance","format":"uri","key":"baseUrl",)"
                         R"("optional":false,"order":2,"pattern":"^https://[A-Za-z0-9.-]+\\.)"),
            std::string::npos)
      << sf_base;
  EXPECT_TRUE(sf_base.ends_with(R"(/?$","secret":false,"title":"Salesforce instance URL",)"
                                R"("type":"string"})"))
      << sf_base;
  // Matched in fragments, as the host names lie between them and are left unchecked. The keys are
  // sorted, so the fragments follow the order label, oauth, secret, type.
  const std::string sf_auth = json::write(sf.at("auth"));
  EXPECT_TRUE(
      sf_auth.starts_with(R"({"label":"Salesforce OAuth","oauth":{"authorizationUrl":"https://)"));
  EXPECT_NE(sf_auth.find(R"(/services/oauth2/authorize","pkce":"S256","refreshTokenUrl":")"),
            std::string::npos);
  // The scopes are an array and the separator is a field of its own; for Salesforce it is a space,
  // unlike the comma of Shopify and Slack.
  EXPECT_NE(sf_auth.find(R"(/services/oauth2/token","scopeSeparator":" ","scopes":["api",)"
                         R"("refresh_token"],"tokenAuthMethod":"client_secret_post",)"
                         R"("tokenRequestFormat":"form","tokenUrl":")"),
            std::string::npos)
      << sf_auth;
  EXPECT_TRUE(sf_auth.ends_with(R"(/services/oauth2/token"},"secret":true,"type":"oauth2"})"));
  // Third, after the client ID and the instance URL; the numbering runs on from the connection
  // fields into the credentials.
  EXPECT_EQ(sf.at("credentialFields").at(0).at("order"), 3);
  // Shopify: templates on the shop's domain, the executor object, no refresh URL or PKCE.
  const bj::value& shop = manifest_of(c, "shopify").at("auth").at("oauth");
  // Comparing the entire object also proves what is not in it, which separate lookups would not
  // show. The braces around shopDomain stay in the text, and the name is the key of Shopify's
  // first connection field.
  EXPECT_EQ(json::write(shop),
            R"({"authorizationUrl":"https://{shopDomain}/admin/oauth/authorize",)"
            R"("executor":{"id":"shopify_dynamic_oauth_v1","kind":"custom_native"},)"
            R"("scopeSeparator":",","scopes":["read_orders","read_products"],)"
            R"("tokenAuthMethod":"client_secret_post","tokenRequestFormat":"json",)"
            R"("tokenUrl":"https://{shopDomain}/admin/oauth/access_token"})");
  const bj::value& shop_field = manifest_of(c, "shopify").at("connectionConfig").at(0);
  // The sentence is rebuilt from the field's own example, so the two cannot name different
  // domains.
  EXPECT_EQ(str(shop_field.at("description")),
            "Permanent store domain, for example " +
                std::string(shop_field.at("example").as_string()) + ".");
  EXPECT_FALSE(
      manifest_of(c, "shopify").at("connectionConfig").at(1).as_object().contains("example"));
  // Slack: the scope path of the token envelope, "," between scopes.
  const bj::value& slack = manifest_of(c, "slack");
  // The envelope has this one key, so nothing else is redirected for Slack's token response.
  EXPECT_EQ(json::write(slack.at("auth").at("oauth").at("tokenResponseEnvelope")),
            R"({"scopePath":"authed_user.scope"})");
  EXPECT_EQ(slack.at("auth").at("oauth").at("scopeSeparator"), ",");
  // The API address is the website address with /api added, so neither may end in a slash or
  // change alone.
  EXPECT_EQ(str(slack.at("officialBaseUrl")),
            std::string(slack.at("brand").at("websiteUrl").as_string()) + "/api");
  // Snowflake: no base URL of its own; the field has an example and a pattern, no default.
  const bj::value& snow = manifest_of(c, "snowflake");
  // As with Salesforce, the address belongs to the customer's account and the official one is
  // null.
  EXPECT_TRUE(snow.at("officialBaseUrl").is_null());
  const bj::object& snow_field = snow.at("connectionConfig").at(0).as_object();
  EXPECT_FALSE(snow_field.contains("defaultValue"));
  // The connection field has order 10 and the credential checked below has order 1, so by these
  // numbers the API key comes first, the reverse of the usual arrangement.
  EXPECT_EQ(snow_field.at("order"), 10);
  EXPECT_EQ(snow_field.at("docSection"), "connection");
  EXPECT_EQ(
      str(snow_field.at("description")),
      "Your account URL, for example " + std::string(snow_field.at("example").as_string()) + ".");
  // This reads the string value itself and not JSON text, so the pattern's backslash appears once
  // here, where the Salesforce check above needs two.
  EXPECT_TRUE(std::string(snow_field.at("pattern").as_string())
                  .starts_with(R"(^https://[A-Za-z0-9.-]+\.)"));
  EXPECT_EQ(snow.at("credentialFields").at(0).at("order"), 1);
  // Square: OAuth on its API host, JSON token requests, no PKCE, orders 1 to 3.
  const bj::value& square = manifest_of(c, "square");
  // The manifest's own API address is the base for the checks below, so they test that the parts
  // agree and not which host is used.
  const std::string api(square.at("officialBaseUrl").as_string());
  const bj::value& sq = square.at("auth").at("oauth");
  EXPECT_EQ(str(sq.at("authorizationUrl")), api + "/oauth2/authorize");
  EXPECT_EQ(str(sq.at("tokenUrl")), api + "/oauth2/token");
  // Refreshing uses the same address as the first token request, but the key is still written out.
  EXPECT_EQ(sq.at("refreshTokenUrl"), sq.at("tokenUrl"));
  // Square states the text none, whereas Shopify has no pkce key at all; code reading the manifest
  // meets both forms.
  EXPECT_EQ(sq.at("pkce"), "none");
  EXPECT_EQ(sq.at("tokenRequestFormat"), "json");
  // The base URL field offers the official address as its default, so the two must change
  // together.
  EXPECT_EQ(str(square.at("connectionConfig").at(1).at("defaultValue")), api);
  EXPECT_EQ(square.at("connectionConfig").at(1).at("order"), 2);
  // Statamic and Snipe-IT keep their site template literally.
  for (std::string_view id : {"statamic", "snipe_it"}) {
    const bj::value& m = manifest_of(c, id);
    // The braces reach the catalog unfilled, both as the official address and as the field's
    // default, so a reader of either must not take it for a usable URL.
    EXPECT_EQ(m.at("officialBaseUrl"), "https://{siteDomain}");
    EXPECT_EQ(m.at("connectionConfig").at(0).at("defaultValue"), "https://{siteDomain}");
  }
  // SendGrid's base URL is optional; ServiceNow's is required and has no default.
  EXPECT_EQ(manifest_of(c, "sendgrid").at("connectionConfig").at(0).at("optional"), true);
  // The null official address and the missing default go together: with no known address there is
  // nothing to suggest, and the user has to enter one.
  const bj::value& now = manifest_of(c, "servicenow");
  EXPECT_TRUE(now.at("officialBaseUrl").is_null());
  EXPECT_FALSE(now.at("connectionConfig").at(0).as_object().contains("defaultValue"));
  // The communication family: one address five times.
  for (std::string_view id : {"sendbird", "sms_alert", "superchat", "supportbee", "statuspage"}) {
    const bj::value& m = manifest_of(c, id);
    // The docs address is the reference for the four comparisons below. The five ids are samples
    // of the family, not the whole of it.
    const bj::value& url = m.at("docsConnect");
    EXPECT_EQ(m.at("setupGuideUrl"), url);
    EXPECT_EQ(m.at("officialBaseUrl"), url);
    EXPECT_EQ(m.at("brand").at("websiteUrl"), url);
    EXPECT_EQ(m.at("connectionConfig").at(0).at("defaultValue"), url);
    // The icon address is formed by adding the path to the same address, so that address may not
    // end in a slash.
    EXPECT_EQ(str(m.at("brand").at("iconUrl")), std::string(url.as_string()) + "/favicon.ico");
  }
  // SharePoint Graph: superseded, its three scopes in their order.
  const bj::value& sp = manifest_of(c, "sharepoint_graph");
  // Compared as a list and not as a set, since the order of the scopes is part of the manifest's
  // text.
  EXPECT_EQ(texts(sp.at("auth").at("oauth").at("scopes")),
            (Texts{"offline_access", "Sites.Read.All", "Files.Read.All"}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
