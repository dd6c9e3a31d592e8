// The letter-a catalog: its 43 records against rows written out here, the app connections and
// resource handles of the action-ready providers, and the manifests' shape.
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// Checks what letter a registers against expectations written out in the code. Each catalog test
// gets its own contribution from built(). Two of them walk the rows: one matches every definition
// by position, the other keeps only the action-ready rows and matches their connections and
// resource handles. Two more read the manifests, first for rules that hold across all 43, then for
// details of single providers. The remaining two check that builds share no data and that the text
// table has its locales and keys.
struct Expected {
  std::string id;
  std::string name;
  std::string category;
  // True for an action-ready provider. It decides the expected status, route flag, ready action
  // ids, blocker codes and source count, and it picks the 19 rows that also get a connection and
  // handles.
  bool ready;
  std::string auth;
  // The ids leave out the provider, as in "ip.check". The tests put the provider id in front, with
  // or without a leading "connection.", to form the longer ids.
  Texts actions;  // capability ids, in action order
  // This list and output_kinds run parallel to actions and are read with the same index. A row
  // needs one entry in both for every action, or the test reads past the end.
  Texts input_kinds;
  Texts output_kinds;
  // Kinds are counted apart from actions: ActiveCampaign has two actions on one kind, Aircall two
  // actions on two kinds. kind_titles must be as long as this list.
  Texts kinds;  // resource kinds
  Texts kind_titles;
  // Compared with the manifest's own version; the record's schema_version is 1 for every provider.
  std::string version;
  // Compared as a list, so order and repeats count: Agora's row holds "communication" twice.
  Texts aliases;
  std::string color;
  std::string asset;  // the local asset's file name
  std::string tier;
  // Empty in action-ready rows, where the test expects no blocker codes and does not read this
  // field.
  std::string blocker;  // catalog-only providers
  // Keys of the non-secret connection fields in manifest order; empty for a provider that has
  // none, such as Airtable.
  Texts config_keys;
  // Keys of the secret fields, again in manifest order. Most rows have the single apiKey, while
  // Amazon S3 has three.
  Texts credential_keys;
};

// These constants are set up during this file's static initialization. The table that copies them
// is built on the first call of expected_rows(), made from inside a test, so they exist by then.
// The first six are tiers, and a tier alone does not settle readiness: kV2 appears in both
// action-ready and catalog-only rows.
const std::string kV2 = "commercial_readonly_expansion_v2";
const std::string kV1 = "commercial_readonly_expansion_v1";
const std::string kMkt = "commercial_marketing_readonly_v1";
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kData = "commercial_data_readonly_v1";
const std::string kHigh = "high_value_action_ready_v1";
// The blocker of every catalog-only row except Abstract, which has a code of its own.
const std::string kExec = "provider_custom_executor_unavailable";
const Texts kBase = {"baseUrl"};
const Texts kKey = {"apiKey"};
// One entry, so it fits rows with a single action only. Rows with two actions write out both input
// kinds, even when they are the same.
const Texts kR = {"resource"};
const Texts kQ = {"query"};

// Written from the providers' definitions, one row a provider, in registration order.
const std::vector<Expected>& expected_rows() {
  // Built once and returned by reference, so pointers to its rows stay valid for the whole run.
  // Fields are filled by position and many neighbours are plain strings, so two swapped values
  // still compile and show up only as a failed comparison. Row order matters as well, because
  // definitions are matched by index.
  static const std::vector<Expected> rows = {
      {"a_leads",
       "A-Leads",
       "Sales",
       false,
       "api_key",
       {"lead.list"},
       kR,
       {"lead_results"},
       {"lead"},
       {"A-Leads lead"},
       "0.1.0",
       {"a-leads", "lead", "lead list"},
       "#168DE2",
       "a_leads.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"ably",
       "Ably",
       "Communication",
       false,
       "api_key",
       {"channel.list"},
       kR,
       {"channel_results"},
       {"channel"},
       {"Ably channel"},
       "0.1.0",
       {"ably", "channel", "channel list"},
       "#FF5416",
       "ably.svg",
       kV2,
       kExec,
       kBase,
       kKey},
      {"abstract",
       "Abstract",
       "Design",
       false,
       "api_key",
       {"project.list"},
       kR,
       {"project_results"},
       {"project"},
       {"Abstract project"},
       "0.1.0",
       {"abstract", "project", "project list"},
       "#00C775",
       "abstract.svg",
       kV2,
       "provider_official_api_contract_unverified",
       kBase,
       kKey},
      {"abuseipdb",
       "AbuseIPDB",
       "Security",
       true,
       "api_key",
       {"ip.check"},
       kQ,
       {"security_finding_results"},
       {"security_finding"},
       {"AbuseIPDB security finding"},
       "0.1.0",
       {"abuseipdb", "security finding", "ip check"},
       "#D71920",
       "abuseipdb.png",
       kV2,
       "",
       kBase,
       kKey},
      {"abyssale",
       "Abyssale",
       "Design",
       true,
       "api_key",
       {"design.list"},
       kR,
       {"design_results"},
       {"design"},
       {"Abyssale design"},
       "0.1.0",
       {"abyssale", "design template", "template list"},
       "#00A98F",
       "abyssale.png",
       kV2,
       "",
       kBase,
       kKey},
      {"accredible",
       "Accredible Certificates",
       "Education",
       true,
       "api_key",
       {"credential.list"},
       kR,
       {"credential_results"},
       {"credential"},
       {"Accredible Certificates credential"},
       "0.1.0",
       {"accredible certificates", "credential", "credential list"},
       "#5846F9",
       "accredible.png",
       kV2,
       "",
       kBase,
       kKey},
      {"acculynx",
       "AccuLynx",
       "Construction",
       false,
       "api_key",
       {"job.list"},
       kR,
       {"job_results"},
       {"job"},
       {"AccuLynx job"},
       "0.1.0",
       {"acculynx", "job", "job list"},
       "#6B7280",
       "acculynx.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"accuweather",
       "AccuWeather",
       "Weather",
       false,
       "api_key",
       {"location.search"},
       kQ,
       {"location_results"},
       {"location"},
       {"AccuWeather location"},
       "0.1.0",
       {"accuweather", "location", "location search"},
       "#F15A24",
       "accuweather.svg",
       kV2,
       kExec,
       kBase,
       kKey},
      {"activecampaign",
       "ActiveCampaign",
       "Marketing",
       true,
       "api_key",
       {"campaign.list", "list.list"},
       {"resource", "resource"},
       {"campaign_results", "marketing_list_results"},
       {"marketing_asset"},
       {"ActiveCampaign marketing assets"},
       "0.2.0",
       {"activecampaign", "contact", "contact list"},
       "#356AE6",
       "activecampaign.svg",
       kV2,
       "",
       kBase,
       kKey},
      {"activetrail",
       "ActiveTrail",
       "Marketing",
       false,
       "api_key",
       {"group.list"},
       kR,
       {"marketing_group_results"},
       {"marketing_group"},
       {"ActiveTrail marketing group"},
       "0.1.0",
       {"activetrail", "marketing group", "group list"},
       "#1E293B",
       "activetrail.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"adafruit_io",
       "Adafruit IO",
       "IoT",
       true,
       "api_key",
       {"feed.list"},
       kR,
       {"iot_feed_results"},
       {"iot_feed"},
       {"Adafruit IO iot feed"},
       "0.1.0",
       {"adafruit io", "iot feed", "feed list"},
       "#000000",
       "adafruit_io.png",
       kV2,
       "",
       {"username", "baseUrl"},
       kKey},
      {"addressfinder",
       "Addressfinder",
       "Data",
       false,
       "api_key",
       {"address.search"},
       kQ,
       {"address_results"},
       {"address"},
       {"Addressfinder address"},
       "0.1.0",
       {"addressfinder", "address", "address search"},
       "#2447A5",
       "addressfinder.svg",
       kV2,
       kExec,
       kBase,
       kKey},
      {"addresszen",
       "AddressZen",
       "Data",
       false,
       "api_key",
       {"address.search"},
       kQ,
       {"address_results"},
       {"address"},
       {"AddressZen address"},
       "0.1.0",
       {"addresszen", "address", "address search"},
       "#3155A6",
       "addresszen.svg",
       kV2,
       kExec,
       kBase,
       kKey},
      {"adobe_commerce",
       "Adobe Commerce",
       "Commerce",
       false,
       "api_key",
       {"product.list"},
       kR,
       {"product_results"},
       {"product"},
       {"Adobe Commerce product"},
       "0.1.0",
       {"adobe commerce", "product", "product list"},
       "#EB1000",
       "adobe_commerce.svg",
       kV2,
       kExec,
       kBase,
       kKey},
      {"adyen",
       "Adyen",
       "Payments",
       true,
       "api_key",
       {"merchant.list"},
       kR,
       {"merchant_results"},
       {"merchant"},
       {"Adyen merchant"},
       "0.1.0",
       {"adyen", "merchant", "merchant list"},
       "#0ABF53",
       "adyen.svg",
       kV2,
       "",
       kBase,
       kKey},
      {"adyntel",
       "Adyntel",
       "Advertising",
       false,
       "api_key",
       {"advertiser.list"},
       kR,
       {"advertiser_results"},
       {"advertiser"},
       {"Adyntel advertiser"},
       "0.1.0",
       {"adyntel", "advertiser", "advertiser list"},
       "#C8FF32",
       "adyntel.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"aeroleads",
       "AeroLeads",
       "Sales",
       false,
       "api_key",
       {"prospect.list"},
       kR,
       {"prospect_results"},
       {"prospect"},
       {"AeroLeads prospect"},
       "0.1.0",
       {"aeroleads", "prospect", "prospect list"},
       "#D9272E",
       "aeroleads.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"affinda",
       "Affinda",
       "Document AI",
       true,
       "api_key",
       {"document.list"},
       kR,
       {"document_results"},
       {"document"},
       {"Affinda document"},
       "0.1.0",
       {"affinda", "document", "document list"},
       "#5B4BFF",
       "affinda.png",
       kV2,
       "",
       kBase,
       kKey},
      {"affinity",
       "Affinity",
       "CRM",
       true,
       "api_key",
       {"list.read"},
       kR,
       {"crm_list_results"},
       {"crm_list"},
       {"Affinity crm list"},
       "0.1.0",
       {"affinity", "crm list", "list read"},
       "#4169E1",
       "affinity.png",
       kV2,
       "",
       kBase,
       kKey},
      {"aftership",
       "AfterShip",
       "Logistics",
       false,
       "api_key",
       {"tracking.list"},
       kR,
       {"tracking_results"},
       {"tracking"},
       {"AfterShip tracking"},
       "0.1.0",
       {"aftership", "tracking", "tracking list"},
       "#FF6B35",
       "aftership.svg",
       kV2,
       kExec,
       kBase,
       kKey},
      {"agentmail",
       "AgentMail",
       "Communication",
       true,
       "api_key",
       {"inbox.list"},
       kR,
       {"inbox_results"},
       {"inbox"},
       {"AgentMail inbox"},
       "0.1.0",
       {"agentmail", "inbox", "inbox list"},
       "#111111",
       "agentmail.png",
       kV2,
       "",
       kBase,
       kKey},
      {"agentql",
       "AgentQL",
       "Developer",
       false,
       "api_key",
       {"usage.read"},
       kR,
       {"usage_results"},
       {"usage"},
       {"AgentQL usage"},
       "0.1.0",
       {"agentql", "usage", "usage read"},
       "#111111",
       "agentql.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"agenty",
       "Agenty",
       "Data",
       false,
       "api_key",
       {"agent.list"},
       kR,
       {"data_agent_results"},
       {"data_agent"},
       {"Agenty data agent"},
       "0.1.0",
       {"agenty", "data agent", "agent list"},
       "#FF7A32",
       "agenty.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"agiled",
       "Agiled",
       "Business Management",
       false,
       "api_key",
       {"project.list"},
       kR,
       {"project_results"},
       {"project"},
       {"Agiled project"},
       "0.1.0",
       {"agiled", "project", "project list"},
       "#111111",
       "agiled.png",
       kV2,
       kExec,
       kBase,
       kKey},
      {"agora",
       "Agora",
       "Communication",
       false,
       "api_key",
       {"account.read"},
       kR,
       {"account_status"},
       {"communication_account"},
       {"Agora account"},
       "0.1.0",
       {"agora", "communication", "communication"},
       "#4F6BED",
       "agora.svg",
       kCom,
       kExec,
       kBase,
       kKey},
      {"ahrefs",
       "Ahrefs",
       "Marketing",
       true,
       "api_key",
       {"subscription.read"},
       kR,
       {"seo_account_results"},
       {"seo_account"},
       {"Ahrefs seo account"},
       "0.1.0",
       {"ahrefs", "seo account", "subscription read"},
       "#FF8800",
       "ahrefs.svg",
       kMkt,
       "",
       kBase,
       kKey},
      {"aimfox",
       "Aimfox",
       "Marketing",
       false,
       "api_key",
       {"campaign.list"},
       kR,
       {"campaign_results"},
       {"campaign"},
       {"Aimfox campaign"},
       "0.1.0",
       {"aimfox", "campaign", "campaign list"},
       "#FF4B1F",
       "aimfox.svg",
       kMkt,
       kExec,
       kBase,
       kKey},
      {"aircall",
       "Aircall",
       "Communication",
       true,
       "api_key",
       {"user.list", "number.list"},
       {"resource", "resource"},
       {"user_results", "number_results"},
       {"user", "phone_number"},
       {"Aircall user", "Aircall number"},
       "0.2.0",
       {"aircall", "communication", "communication"},
       "#00B388",
       "aircall.svg",
       kCom,
       "",
       kBase,
       {"apiId", "apiToken"}},
      {"airtable",
       "Airtable",
       "Database",
       true,
       "api_key",
       {"record.list", "base.read"},
       {"table", "base"},
       {"record_results", "base_summary"},
       {"base"},
       {"Airtable bases"},
       "0.2.0",
       {"database", "tables", "airtable", "表格"},
       "#18BFFF",
       "airtable.svg",
       kV1,
       "",
       {},
       kKey},
      {"algolia",
       "Algolia",
       "Search",
       false,
       "api_key",
       {"index.list"},
       kR,
       {"search_index_results"},
       {"search_index"},
       {"Algolia search index"},
       "0.1.0",
       {"algolia", "search index", "index list"},
       "#4F6BED",
       "algolia.svg",
       kData,
       kExec,
       kBase,
       kKey},
      {"alibaba_cloud",
       "Alibaba Cloud",
       "Cloud Storage",
       false,
       "api_key",
       {"bucket.list"},
       kR,
       {"storage_bucket_results"},
       {"storage_bucket"},
       {"Alibaba Cloud storage bucket"},
       "0.1.0",
       {"alibaba cloud", "storage bucket", "bucket list"},
       "#4F6BED",
       "alibaba_cloud.svg",
       kData,
       kExec,
       kBase,
       kKey},
      {"amplemarket",
       "Amplemarket",
       "Sales",
       false,
       "api_key",
       {"sequence.list"},
       kR,
       {"sequence_results"},
       {"sequence"},
       {"Amplemarket sequence"},
       "0.1.0",
       {"amplemarket", "sequence list", "sequence"},
       "#111111",
       "amplemarket.png",
       kMkt,
       kExec,
       kBase,
       kKey},
      {"amplitude",
       "Amplitude",
       "Data",
       true,
       "custom_credential",
       {"chart.read"},
       kQ,
       {"chart_results"},
       {"chart"},
       {"Amplitude chart"},
       "1.0.0",
       {"amplitude", "chart", "read"},
       "#4F6BFF",
       "amplitude.svg",
       kHigh,
       "",
       {},
       kKey},
      {"apollo",
       "Apollo",
       "Sales",
       true,
       "api_key",
       {"organization.search"},
       kQ,
       {"organization_results"},
       {"organization"},
       {"Apollo organizations"},
       "0.2.0",
       {"apollo", "company search", "organization search"},
       "#F9EF00",
       "apollo.png",
       kV2,
       "",
       kBase,
       kKey},
      {"asana",
       "Asana",
       "Project Management",
       true,
       "oauth2",
       {"task.search", "project.list"},
       {"query", "workspace"},
       {"task_results", "project_results"},
       {"workspace"},
       {"Asana workspace"},
       "0.2.0",
       {"tasks", "projects", "asana", "任务"},
       "#F06A6A",
       "asana.svg",
       kV1,
       "",
       {"clientId"},
       {"clientSecret"}},
      {"ashby",
       "Ashby",
       "Productivity",
       true,
       "api_key",
       {"candidate.search"},
       kQ,
       {"candidate_results"},
       {"candidate"},
       {"Ashby candidate"},
       "1.0.0",
       {"ashby", "candidate", "search"},
       "#4F6BFF",
       "ashby.png",
       kHigh,
       "",
       {},
       kKey},
      {"asin_data_api",
       "ASIN Data API",
       "Commerce",
       false,
       "api_key",
       {"product.read"},
       kQ,
       {"product_results"},
       {"product"},
       {"ASIN Data API product"},
       "0.1.0",
       {"asin data api", "product read", "product"},
       "#FF9900",
       "asin_data_api.png",
       kMkt,
       kExec,
       kBase,
       kKey},
      {"atlas_so",
       "Atlas.so",
       "Communication",
       false,
       "api_key",
       {"account.read"},
       kR,
       {"account_status"},
       {"communication_account"},
       {"Atlas.so account"},
       "0.1.0",
       {"atlas.so", "communication", "communication"},
       "#4F6BED",
       "atlas_so.png",
       kCom,
       kExec,
       kBase,
       kKey},
      {"attio",
       "Attio",
       "Sales",
       true,
       "api_key",
       {"record.search"},
       kQ,
       {"record_results"},
       {"record"},
       {"Attio record"},
       "1.0.0",
       {"attio", "record", "search"},
       "#4F6BFF",
       "attio.png",
       kHigh,
       "",
       {},
       kKey},
      {"autobound",
       "Autobound",
       "Sales",
       false,
       "api_key",
       {"account.read"},
       kR,
       {"sales_account_results"},
       {"sales_account"},
       {"Autobound sales account"},
       "0.1.0",
       {"autobound", "sales account", "account read"},
       "#58BFE5",
       "autobound.png",
       kMkt,
       kExec,
       kBase,
       kKey},
      {"autom",
       "Autom",
       "Marketing",
       false,
       "api_key",
       {"workflow.list"},
       kR,
       {"workflow_results"},
       {"workflow"},
       {"Autom workflow"},
       "0.1.0",
       {"autom", "workflow", "workflow list"},
       "#5B7CFA",
       "autom.png",
       kMkt,
       kExec,
       kBase,
       kKey},
      {"aws_s3",
       "Amazon S3",
       "Cloud Storage",
       true,
       "api_key",
       {"object.search", "bucket.read"},
       {"query", "bucket"},
       {"object_results", "bucket_summary"},
       {"bucket"},
       {"S3 buckets"},
       "0.1.0",
       {"s3", "aws", "bucket", "storage", "对象存储"},
       "#FF9900",
       "aws_s3.svg",
       kV1,
       "",
       {"region", "baseUrl"},
       {"accessKeyId", "secretAccessKey", "sessionToken"}},
      {"ayrshare",
       "Ayrshare",
       "Social",
       true,
       "api_key",
       {"profile.list"},
       kR,
       {"social_profile_results"},
       {"social_profile"},
       {"Ayrshare social profile"},
       "0.1.0",
       {"ayrshare", "social profile", "profile list"},
       "#193B7A",
       "ayrshare.svg",
       kMkt,
       "",
       kBase,
       kKey},
  };
  return rows;
}

// Copies a JSON array of strings into a vector, keeping order and repeats, so that it compares
// directly with a row's list. A value of another kind makes the Boost.JSON accessor throw, which
// fails the running test.
Texts texts(const bj::value& v) {
  Texts out;
  for (const bj::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Gives a string's content without its quotes and any other value as JSON text. A null where a
// string was expected therefore appears in the failure message as null instead of throwing.
std::string s(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// Reduces a list of field objects to their keys in list order. The at() call throws if a field has
// no "key", so an incomplete field cannot pass unnoticed.
Texts keys_of(const bj::value& fields) {
  Texts out;
  for (const bj::value& f : fields.as_array()) out.emplace_back(f.at("key").as_string());
  return out;
}

// Registers into an empty contribution, so the first letter-a record is at index 0 and the tests
// can use fixed positions.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_a(c);
  return c;
}

// Matches record i with row i, which pins the registration order as well as the content. The
// record's own fields come first, then the manifest stored in its metadata.
TEST(LetterACatalog, EveryRecordMatchesItsDefinition) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto& rows = expected_rows();
  // Both sizes are asserted before the loop because it indexes the definitions by row number; a
  // missing record must stop the test here.
  ASSERT_EQ(c.definitions.size(), 43u);
  ASSERT_EQ(rows.size(), 43u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    // Adds the provider id to each failure message in this pass, since the loop index alone would
    // not say which provider broke.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.schema_version, 1u);
    EXPECT_EQ(d.display_name, e.name);
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    // An action-ready provider waits for the user's setup, so it is "not-configured"; a
    // catalog-only one is merely "available".
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, e.auth);
    // An assertion rather than an expectation, because the loop below uses the row's action count
    // to index the capabilities.
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // The full id joins three parts: for AbuseIPDB, "connection." plus "abuseipdb" plus
      // ".ip.check" gives "connection.abuseipdb.ip.check". The next check expects the last part
      // alone as the capability id.
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.input_kind, e.input_kinds[a]);
      EXPECT_EQ(action.output_kind, e.output_kinds[a]);
      // Every action of a provider shares its readiness; no row mixes routable and unroutable
      // actions.
      EXPECT_EQ(action.route_candidate, e.ready);
      // The listing names the same action with the same label, in the same place.
      EXPECT_EQ(provider_pool_listing_a(e.id, {})->at(a).label, action.title);
    }
    // Guards the indexing below in the same way as the action count above.
    ASSERT_EQ(d.resources.size(), e.kinds.size());
    for (std::size_t k = 0; k < e.kinds.size(); ++k) {
      EXPECT_EQ(d.resources[k].kind, e.kinds[k]);
      EXPECT_EQ(d.resources[k].title, e.kind_titles[k]);
      EXPECT_EQ(d.resources[k].count, 1u);
    }
    // Compared as text, so the order of the members and the explicit null for href are part of the
    // expectation.
    EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                        R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(d.links.empty());
    // The counts of configured and enabled resources start at zero, and only capabilityCount
    // varies: 1 for most providers, 2 for those with two actions, such as Asana.
    EXPECT_EQ(to_json_text(d.stats),
              R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                  std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    ASSERT_EQ(d.notes.size(), 1u);
    // Only the opening words of the single note are fixed here; the rest may differ between
    // providers.
    EXPECT_TRUE(d.notes[0].starts_with("Generated Nuvra provider-pool connector;"));

    // A reference into this build's record, valid as long as c is. The checks below use at(),
    // which throws on a missing member, so an absent key fails the test too.
    const bj::value& m = d.metadata_json;
    EXPECT_EQ(s(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
    EXPECT_EQ(s(m.at("manifestVersion")), e.version);
    EXPECT_EQ(texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(s(m.at("brandColor")), e.color);
    // The row stores only the file name; the directory is the same for every provider.
    EXPECT_EQ(s(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(s(m.at("packMetadata").at("tier")), e.tier);
    EXPECT_EQ(m.at("packMetadata").at("distribution"), "bundled");
    EXPECT_EQ(s(m.at("auth").at("type")), e.auth);
    // Compares keys in order, so a baseUrl placed ahead of Adafruit IO's username would fail.
    EXPECT_EQ(keys_of(m.at("connectionConfig")), e.config_keys);
    EXPECT_EQ(keys_of(m.at("credentialFields")), e.credential_keys);
    EXPECT_EQ(s(m.at("connectionOwnerId")), e.id);
    EXPECT_EQ(s(m.at("i18n").at("summaryKey")), "appConnections.providers." + e.id + ".summary");
    EXPECT_EQ(s(m.at("i18n").at("authHelpKey")), "appConnections.providers." + e.id + ".authHelp");
    const bj::value& maturity = m.at("providerMaturity");
    EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
    // Ready ids have the short form, provider id and action without "connection.", as in
    // "abuseipdb.ip.check". For a catalog-only provider the list stays empty, and the manifest
    // must then hold an empty array.
    Texts ready;
    if (e.ready) {
      for (const std::string& a : e.actions) ready.push_back(e.id + "." + a);
    }
    EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
    // Exactly one code for a catalog-only provider and none for an action-ready one, so the two
    // states cannot overlap.
    EXPECT_EQ(texts(maturity.at("blockerCodes")), e.ready ? Texts{} : Texts{e.blocker});
    // An action-ready manifest names one source path more than a catalog-only one.
    EXPECT_EQ(m.at("generatedFrom").as_array().size(), e.ready ? 7u : 6u);
  }
}

// Only action-ready providers add a connection and handles, so this test filters the rows first
// and then walks connections and handles in the same order as the rows.
TEST(LetterACatalog, ActionReadyProvidersAddTheirConnectionAndHandles) {
  const catalog::ConnectorCatalogContribution c = built();
  // Holds pointers to rows instead of copies; they stay valid because the table is a static that
  // does not change after it is built.
  std::vector<const Expected*> ready;
  for (const Expected& e : expected_rows()) {
    if (e.ready) ready.push_back(&e);
  }
  ASSERT_EQ(ready.size(), 19u);
  // Stops the test before the loop indexes instances by the position of a ready row.
  ASSERT_EQ(c.instances.size(), 19u);
  // Runs on across providers and is not reset, because the handles form one flat list. Aircall is
  // connection 10 and takes handles 10 and 11, so Airtable, connection 11, starts at handle 12.
  std::size_t handle = 0;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Expected& e = *ready[i];
    SCOPED_TRACE(e.id);
    const records::ConnectionInstance& app = c.instances[i];
    // The "app:" prefix makes the connection's id from the provider id, and each handle points
    // back to its connection through this same text.
    EXPECT_EQ(app.id, "app:" + e.id);
    EXPECT_EQ(app.connector_id, e.id);
    EXPECT_EQ(app.kind, "app_connection");
    EXPECT_EQ(app.source_kind, "provider_pool");
    EXPECT_EQ(app.display_name, e.name);
    EXPECT_EQ(app.status, "not-configured");
    EXPECT_EQ(app.auth_kind, e.auth);
    EXPECT_EQ(app.config_summary, "Read-only provider-pool connector.");
    // Counts resource kinds, not actions: ActiveCampaign has two actions but a count of 1.
    EXPECT_EQ(app.resource_count, e.kinds.size());
    EXPECT_EQ(app.grant_count, 0u);
    EXPECT_EQ(app.capability_ids, e.actions);
    // Registration sets no creation time and no test time, so two builds can compare equal.
    EXPECT_EQ(app.created_at, "");
    EXPECT_FALSE(app.last_tested_at);
    // Looks the record up by id because the two lists have different positions: AbuseIPDB is
    // connection 0 but definition 3, behind three catalog-only providers.
    const catalog::ConnectorDefinition& record = *std::find_if(
        c.definitions.begin(), c.definitions.end(), [&](const auto& d) { return d.id == e.id; });
    // The connection carries the same manifest as its definition, compared as a whole value.
    EXPECT_EQ(app.metadata_json, record.metadata_json);
    for (std::size_t k = 0; k < e.kinds.size(); ++k, ++handle) {
      // Checked in each pass because the handle index is not bounded by either loop; it keeps a
      // missing handle from being read past the end.
      ASSERT_LT(handle, c.resources.size());
      const records::ResourceHandle& r = c.resources[handle];
      // The id is built from provider and kind, as in "provider-pool:aws_s3:bucket", so it stays
      // unique while a provider lists each kind once.
      EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kinds[k]);
      EXPECT_EQ(r.instance_id, "app:" + e.id);
      EXPECT_EQ(r.kind, e.kinds[k]);
      EXPECT_EQ(r.display_name, e.kind_titles[k]);
      EXPECT_EQ(r.status, "not-configured");
      // A handle lists all of its provider's actions, not just those that fit its kind: both
      // Aircall handles hold user.list and number.list.
      EXPECT_EQ(r.capability_ids, e.actions);
      EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kinds[k]);
      EXPECT_EQ(r.metadata_json, record.metadata_json);
    }
  }
  // Aircall's two kinds give two handles: twenty in all.
  EXPECT_EQ(handle, c.resources.size());
  // The running index above shows that no handle is left over; this fixes the total, 18 providers
  // with one kind plus Aircall's two.
  EXPECT_EQ(c.resources.size(), 20u);
}

// Checks rules that every manifest must meet, without naming a provider. Values that must differ
// or agree between manifests are gathered in sets and judged after the loop.
TEST(LetterACatalog, ManifestsKeepTheirShape) {
  const catalog::ConnectorCatalogContribution c = built();
  // Duplicates collapse in a set, so its final size tells how many different fingerprints there
  // were.
  std::set<std::string> fingerprints;
  std::set<std::string> roots;
  for (const catalog::ConnectorDefinition& d : c.definitions) {
    SCOPED_TRACE(d.id);
    // The serialized text lets the checks below cover member order, which a comparison of parsed
    // objects would not show.
    const std::string text = json::write(d.metadata_json);
    // Aliases must be the first member. Together with the two checks that follow, this expects the
    // manifest to end with its variants array.
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_NE(text.find(R"(,"variants":[)"), std::string::npos);
    EXPECT_TRUE(text.ends_with("]}"));
    // These searches match at any depth of the text, so they prove that a member is present
    // somewhere, not where it is.
    EXPECT_NE(text.find(R"("schemaVersion":3,)"), std::string::npos);
    EXPECT_NE(text.find(R"("brokerAdapterId":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("certification":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("supportedCustody":[])"), std::string::npos);
    const bj::object& m = d.metadata_json.as_object();
    // Counts top-level members only; adding or dropping one in the manifest means changing this
    // number.
    EXPECT_EQ(m.size(), 21u);
    // Copied into a string of its own, then checked for 64 characters, all of them digits or
    // lower-case a to f. An upper-case digit fails.
    const std::string fp(m.at("providerMaturity").at("manifestFingerprint").as_string());
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    fingerprints.insert(fp);
    for (const bj::value& path : m.at("generatedFrom").as_array()) {
      const std::string p(path.as_string());
      // Keeps the part of the path before its first slash; the check after the loop expects a
      // single such root for all providers.
      roots.insert(p.substr(0, p.find('/')));
      // Each source path must run through a directory named after this very provider. The closing
      // slash keeps an id from matching a longer one that begins with the same letters.
      EXPECT_NE(p.find("/src/domain/connectors/provider_pool/providers/" + d.id + "/"),
                std::string::npos);
    }
    for (const bj::value& field : m.at("credentialFields").as_array()) {
      // A secret must not ship with a preset value, so the member has to be absent, not just null
      // or empty.
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_EQ(field.at("secret"), true);
    }
    for (const bj::value& field : m.at("connectionConfig").as_array()) {
      // The counterpart of the credential check: connection fields are shown openly, so none may
      // be marked secret.
      EXPECT_EQ(field.at("secret"), false);
      // Applies only where a base URL has a default, which must then repeat the manifest's
      // official URL. ActiveCampaign has neither and is passed over here.
      if (field.at("key") == "baseUrl" && field.as_object().contains("defaultValue")) {
        EXPECT_EQ(field.at("defaultValue"), m.at("officialBaseUrl"));
      }
    }
    const bj::value& brand = m.at("brand");
    EXPECT_TRUE(std::string(brand.at("websiteUrl").as_string()).starts_with("https://"));
  }
  // As many fingerprints as providers, so no two manifests share one.
  EXPECT_EQ(fingerprints.size(), 43u);
  EXPECT_EQ(roots.size(), 1u);
}

// Covers the providers whose manifests differ from the usual form, one group after another, with
// exact values where the general checks would let a change through.
TEST(LetterACatalog, ProvidersThatLeaveThePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  // Finds a manifest by provider id. The written return type keeps the result a reference into c;
  // a plain auto would deduce a value and copy the whole manifest on each call. The id must be
  // registered, since the result of the search is dereferenced directly.
  const auto manifest = [&](std::string_view id) -> const bj::value& {
    return std::find_if(c.definitions.begin(), c.definitions.end(),
                        [&](const auto& d) { return d.id == id; })
        ->metadata_json;
  };
  // Ably's variants keep their order; each serializes displayName before id.
  EXPECT_EQ(json::write(manifest("ably").at("variants")),
            R"([{"displayName":"Ably Realtime","id":"realtime"},)"
            R"({"displayName":"Ably Control API","id":"control"}])");
  // ActiveCampaign: no official base URL, an example in place of a default.
  const bj::value& ac = manifest("activecampaign");
  // The member is present but null, which at() accepts; a missing member would throw instead.
  EXPECT_TRUE(ac.at("officialBaseUrl").is_null());
  const bj::object& ac_base = ac.at("connectionConfig").at(0).as_object();
  // Without an official URL there is nothing to prefill, so the field offers only an example for
  // the user to follow.
  EXPECT_FALSE(ac_base.contains("defaultValue"));
  EXPECT_TRUE(std::string(ac_base.at("example").as_string()).starts_with("https://"));
  EXPECT_EQ(ac.at("credentialFields").at(0).at("title"), "ActiveCampaign API token");
  EXPECT_EQ(ac.at("auth").at("label"), "ActiveCampaign API credential");
  // Adafruit IO: the username field first, the orders 1, 2, 3.
  EXPECT_EQ(json::write(manifest("adafruit_io").at("connectionConfig").at(0)),
            R"({"description":"Account username used to scope feed reads.",)"
            R"("docSection":"connection","key":"username","optional":false,"order":1,)"
            R"("secret":false,"title":"Adafruit IO username","type":"string"})");
  // Order numbers run on from the connection fields into the credential fields: username 1,
  // baseUrl 2, then the API key 3.
  EXPECT_EQ(manifest("adafruit_io").at("connectionConfig").at(1).at("order"), 2);
  EXPECT_EQ(manifest("adafruit_io").at("credentialFields").at(0).at("order"), 3);
  // Adobe Commerce keeps its template and an icon under the website's path.
  const bj::value& adobe = manifest("adobe_commerce");
  // The braces are a placeholder for the store's own domain. Registration leaves it in place, both
  // here and in the field's default.
  EXPECT_EQ(adobe.at("officialBaseUrl"), "https://{storeDomain}");
  EXPECT_EQ(adobe.at("connectionConfig").at(0).at("defaultValue"), "https://{storeDomain}");
  const std::string website(adobe.at("brand").at("websiteUrl").as_string());
  // The icon address is appended to the full website path, while faviconUrl has a different value,
  // so neither can be derived from the other.
  EXPECT_EQ(s(adobe.at("brand").at("iconUrl")), website + "/favicon.ico");
  EXPECT_NE(adobe.at("brand").at("faviconUrl"), adobe.at("brand").at("iconUrl"));
  EXPECT_TRUE(website.ends_with("/products/magento/magento-commerce.html"));
  // Algolia's host template stays as written.
  EXPECT_TRUE(std::string(manifest("algolia").at("officialBaseUrl").as_string())
                  .starts_with("https://{applicationId}"));
  // Asana: OAuth with a client of the user's own.
  const bj::value& asana = manifest("asana");
  // Compared as one text to pin the only delivery mode, the default that names it, and the managed
  // variant that is unavailable with no custody options.
  EXPECT_EQ(json::write(asana.at("authDelivery")),
            R"({"defaultMode":"byo_oauth","deliveryModes":["byo_oauth"],)"
            R"("managedOAuth":{"availability":"unavailable","brokerAdapterId":null,)"
            R"("supportedCustody":[]}})");
  const bj::value& oauth = asana.at("auth").at("oauth");
  // Array equality includes order, so the scopes must stay in this sequence.
  EXPECT_EQ(oauth.at("scopes"), (bj::array{"tasks:read", "projects:read"}));
  // Refreshing goes to the same endpoint as the first token exchange.
  EXPECT_EQ(oauth.at("refreshTokenUrl"), oauth.at("tokenUrl"));
  EXPECT_EQ(oauth.at("scopeSeparator"), " ");
  EXPECT_EQ(oauth.at("pkce"), "S256");
  EXPECT_TRUE(
      std::string(oauth.at("authorizationUrl").as_string()).ends_with("/-/oauth_authorize"));
  // The added slash makes the match end at a path boundary; without it, a longer host name that
  // merely begins with the same text would also pass.
  EXPECT_TRUE(std::string(oauth.at("tokenUrl").as_string())
                  .starts_with(std::string(asana.at("officialBaseUrl").as_string()) + "/"));
  // Amazon S3: a region default, an optional session token, two icons.
  const bj::value& s3 = manifest("aws_s3");
  // Field 0 is the region and field 1 the endpoint, as in the row's key list, so swapping them
  // breaks these two checks.
  EXPECT_EQ(s3.at("connectionConfig").at(0).at("defaultValue"), "us-east-1");
  EXPECT_EQ(s3.at("connectionConfig").at(1).at("title"), "S3 endpoint");
  // Index 2 is sessionToken, which a user with long-term keys does not have. The secret key at
  // index 1 stays required.
  EXPECT_EQ(s3.at("credentialFields").at(2).at("optional"), true);
  EXPECT_EQ(s3.at("credentialFields").at(1).at("optional"), false);
  EXPECT_EQ(s3.at("auth").at("label"), "AWS access key or scoped S3 token");
  EXPECT_EQ(s3.at("variants").as_array().size(), 2u);
  const std::string s3_site(s3.at("brand").at("websiteUrl").as_string());
  EXPECT_TRUE(s3_site.ends_with("/s3/"));
  // No slash is added before the file name because this website address already ends with one,
  // unlike Adobe Commerce's.
  EXPECT_EQ(s(s3.at("brand").at("iconUrl")), s3_site + "favicon.ico");
  // Agora and Atlas.so: one URL five times, the alias twice.
  for (std::string_view id : {"agora", "atlas_so"}) {
    // The five members are compared with one another rather than with a literal, so the URL may
    // change as long as it changes everywhere at once.
    const bj::value& m = manifest(id);
    const bj::value& url = m.at("docsConnect");
    EXPECT_EQ(m.at("setupGuideUrl"), url);
    EXPECT_EQ(m.at("officialBaseUrl"), url);
    EXPECT_EQ(m.at("brand").at("websiteUrl"), url);
    EXPECT_EQ(m.at("connectionConfig").at(0).at("defaultValue"), url);
  }
  // The credential texts that are their own.
  EXPECT_EQ(manifest("amplitude").at("credentialFields").at(0).at("description"),
            "Least-privilege read credential for Amplitude.");
  EXPECT_EQ(manifest("apollo").at("credentialFields").at(0).at("title"), "Apollo API key");
  // Airtable has no connection fields, so its key comes first with order 1. Attio has none either,
  // yet its key has order 2, so the number cannot be worked out from the field's position.
  EXPECT_EQ(manifest("airtable").at("credentialFields").at(0).at("order"), 1);
  EXPECT_EQ(manifest("attio").at("credentialFields").at(0).at("order"), 2);
  EXPECT_EQ(manifest("aircall").at("connectionConfig").at(0).at("description"),
            "Official Aircall API base URL.");
}

// Two builds must be equal but independent. The test compares them first and only then edits one,
// since the edit would spoil the equality.
TEST(LetterACatalog, EveryBuildIsFreshAndEqual) {
  const catalog::ConnectorCatalogContribution first = built();
  // Left non-const because its manifest is changed below; the other build stays as the untouched
  // reference.
  catalog::ConnectorCatalogContribution second = built();
  EXPECT_EQ(first.definitions, second.definitions);
  EXPECT_EQ(first.instances, second.instances);
  // Nothing is shared between builds or between the copies of one build.
  second.definitions[3].metadata_json.as_object()["brandColor"] = "#000000";
  // A third build made after the edit must still have the old colour; it would not if registration
  // handed out a shared, cached manifest.
  EXPECT_NE(built().definitions[3].metadata_json, second.definitions[3].metadata_json);
  // Connection 0 is AbuseIPDB too, the first action-ready row, and within one build its manifest
  // equals that of definition 3. The two differ here because the edit stayed inside second.
  EXPECT_NE(first.instances[0].metadata_json, second.definitions[3].metadata_json);
}

// The text table covers the first twenty providers in registration order, a_leads to aftership,
// and not the whole letter.
TEST(LetterATexts, TheTwentyFirstProvidersInNineLocales) {
  const auto rows = provider_pool_i18n_texts_a();
  // Twenty providers with two keys each, summary and authHelp, in nine locales make 360 rows.
  EXPECT_EQ(rows.size(), 20u * 2u * 9u);
  std::set<std::string_view> locales;
  for (const ProviderI18nText& r : rows) locales.insert(r.locale);
  // Set equality rules out both a missing locale and an extra one, but does not say how many rows
  // each has.
  EXPECT_EQ(locales, (std::set<std::string_view>{"de", "en", "es", "ja", "ko", "pt-BR", "vi",
                                                 "zh-CN", "zh-TW"}));
  const auto text = [&](std::string_view locale, std::string_view key) -> std::string_view {
    for (const ProviderI18nText& r : rows) {
      if (r.locale == locale && r.key == key) return r.text;
    }
    return "<none>";
  };
  EXPECT_EQ(text("en", "appConnections.providers.a_leads.summary"),
            "Read A-Leads data through a bounded, read-only App Connection.");
  EXPECT_EQ(text("zh-CN", "appConnections.providers.a_leads.summary"),
            "通过受限、只读的应用连接访问 A-Leads 数据。");
  EXPECT_EQ(text("zh-CN", "appConnections.providers.a_leads.authHelp"),
            "按照官方文档配置 A-Leads 的最小权限凭据；Base URL 会在可安全预置时自动填写。");
  // The text uses the display name, "Accredible Certificates", while the key uses the provider id.
  EXPECT_EQ(text("zh-TW", "appConnections.providers.accredible.summary"),
            "透過受限、唯讀的應用程式連線存取 Accredible Certificates 資料。");
  EXPECT_EQ(text("ja", "appConnections.providers.aftership.authHelp"),
            "Configure a least-privilege AfterShip credential from the official documentation. "
            "Nuvra prefills the base URL when it is safe to do so.");
  // French is not among the nine locales, so the lookup finds nothing even though the key exists
  // in others.
  EXPECT_EQ(text("fr", "appConnections.providers.a_leads.summary"), "<none>");
  // agentmail is the twenty-first provider, the first one past the table's end, which marks the
  // boundary from the other side.
  EXPECT_EQ(text("en", "appConnections.providers.agentmail.summary"), "<none>");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
