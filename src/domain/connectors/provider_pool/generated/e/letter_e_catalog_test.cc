// The letter-e catalog: its 18 records against rows written out here, the wordings the
// catalog-only families share, the app connections and handles of the three action-ready
// providers, and the manifests' shape.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/e/letter_e.h"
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

// How a provider's credential texts are worded.
enum class Wording { kListing, kCommunication, kOwn };

// The values are spelled out as literals instead of being read from the generator's tables, so a
// change there shows up as a failure here. Rows are filled by position, which means a field
// inserted in the middle shifts every value after it. The lists actions, labels and outputs run in
// parallel and are read with one index, so they must have equal lengths in each row.
struct Expected {
  std::string id;
  std::string name;
  std::string category;
  // Decides more than one check: the definition's status, route_candidate, the maturity level, the
  // blocker codes, the size of generatedFrom, and whether the provider has an app connection and a
  // resource handle.
  bool ready;
  Texts actions;  // short actions, in action order
  Texts labels;
  Texts outputs;
  // Appears in the definition's resource, in each listed action and inside the handle's id, as in
  // "provider-pool:easypost:tracker".
  std::string kind;
  std::string kind_title;
  // Moves independently of the manifest id, which ends in ".v1" for every row: Elasticsearch is at
  // "0.2.0" and still uses "nuvra.provider.elasticsearch.v1".
  std::string version;
  Texts aliases;
  // File name alone; the test puts "/connection-brands/apps/" in front. The extension differs by
  // provider, svg or png, so it can't be derived from the id.
  std::string asset;
  std::string tier;
  std::string pack;
  // Picks the set of credential texts the family test expects. Rows marked kOwn are skipped there
  // and have texts of their own checked in the last but one test.
  Wording wording;
};

// These strings are copied into the rows when expected_rows() first runs. That call comes from a
// test body, after this file's namespace-scope constants have been initialised.
const std::string kDoc = "commercial_document_readonly_v1";
const std::string kDocPack = "nuvra_document_apps_v1";
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";
constexpr Wording kL = Wording::kListing;
constexpr Wording kC = Wording::kCommunication;

// One row a provider, in registration order: "email_list_verify" comes after "emailoctopus",
// not where byte order would put it.
const std::vector<Expected>& expected_rows() {
  // Built once, on the first call, and kept for the rest of the run. Callers may therefore hold
  // references or pointers to single rows, as the action-ready test does.
  static const std::vector<Expected> rows = {
      {"easypost",
       "EasyPost",
       "Logistics",
       true,
       {"tracker.list"},
       {"List EasyPost trackers"},
       {"tracker_results"},
       "tracker",
       "EasyPost tracker",
       "0.1.0",
       {"easypost", "tracker", "tracking status"},
       "easypost.svg",
       kDoc,
       kDocPack,
       kL},
      {"elasticsearch",
       "Elasticsearch",
       "Search",
       true,
       {"index.list", "cluster.health.read"},
       {"List Elasticsearch indices", "Read Elasticsearch cluster health"},
       {"search_index_results", "cluster_health"},
       "search_index",
       "Elasticsearch search index",
       "0.2.0",
       {"elasticsearch", "search index", "index list"},
       "elasticsearch.svg",
       "commercial_data_readonly_v1",
       "nuvra_data_apps_v1",
       Wording::kOwn},
      {"elevenlabs",
       "ElevenLabs",
       "Communication",
       true,
       {"voice.list"},
       {"Read ElevenLabs voice"},
       {"voice_results"},
       "voice",
       "ElevenLabs voice",
       "1.0.0",
       {"elevenlabs", "voice", "list"},
       "elevenlabs.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       Wording::kOwn},
      {"elevio",
       "Elevio",
       "Knowledge Base",
       false,
       {"article.list"},
       {"List Elevio articles"},
       {"knowledge_article_results"},
       "knowledge_article",
       "Elevio knowledge article",
       "0.1.0",
       {"elevio", "knowledge article", "article list"},
       "elevio.png",
       kDoc,
       kDocPack,
       kL},
      {"elorus",
       "Elorus",
       "Business Management",
       false,
       {"invoice.list"},
       {"List Elorus invoices"},
       {"invoice_results"},
       "invoice",
       "Elorus invoice",
       "0.1.0",
       {"elorus", "invoice", "invoice list"},
       "elorus.png",
       kDoc,
       kDocPack,
       kL},
      {"emailable",
       "Emailable",
       "Email Verification",
       false,
       {"account.read"},
       {"Read Emailable account status"},
       {"account_status"},
       "communication_account",
       "Emailable account",
       "0.1.0",
       {"emailable", "email verification", "communication"},
       "emailable.png",
       kCom,
       kComPack,
       kC},
      {"emailoctopus",
       "EmailOctopus",
       "Email",
       false,
       {"account.read"},
       {"Read EmailOctopus account status"},
       {"account_status"},
       "communication_account",
       "EmailOctopus account",
       "0.1.0",
       {"emailoctopus", "email", "communication"},
       "emailoctopus.svg",
       kCom,
       kComPack,
       kC},
      {"email_list_verify",
       "EmailListVerify",
       "Email Verification",
       false,
       {"account.read"},
       {"Read EmailListVerify account status"},
       {"account_status"},
       "communication_account",
       "EmailListVerify account",
       "0.1.0",
       {"emaillistverify", "email verification", "communication"},
       "email_list_verify.svg",
       kCom,
       kComPack,
       kC},
      {"encharge",
       "Encharge",
       "Marketing",
       false,
       {"account.read"},
       {"Read Encharge account status"},
       {"account_status"},
       "communication_account",
       "Encharge account",
       "0.1.0",
       {"encharge", "marketing", "communication"},
       "encharge.png",
       kCom,
       kComPack,
       kC},
      {"encodian",
       "Encodian",
       "Document",
       false,
       {"template.list"},
       {"List Encodian templates"},
       {"document_template_results"},
       "document_template",
       "Encodian document template",
       "0.1.0",
       {"encodian", "document template", "template list"},
       "encodian.png",
       kDoc,
       kDocPack,
       kL},
      {"erpnext",
       "ERPNext",
       "Business Management",
       false,
       {"project.list"},
       {"List ERPNext projects"},
       {"project_results"},
       "project",
       "ERPNext project",
       "0.1.0",
       {"erpnext", "project", "project list"},
       "erpnext.svg",
       kDoc,
       kDocPack,
       kL},
      {"esignatures",
       "eSignatures.io",
       "E-Signature",
       false,
       {"contract.list"},
       {"List eSignatures contracts"},
       {"contract_results"},
       "contract",
       "eSignatures.io contract",
       "0.1.0",
       {"esignatures.io", "contract", "contract list"},
       "esignatures.svg",
       kDoc,
       kDocPack,
       kL},
      {"espocrm",
       "EspoCRM",
       "CRM",
       false,
       {"account.list"},
       {"List EspoCRM accounts"},
       {"crm_account_results"},
       "crm_account",
       "EspoCRM crm account",
       "0.1.0",
       {"espocrm", "crm account", "account list"},
       "espocrm.png",
       kDoc,
       kDocPack,
       kL},
      {"evenium",
       "Evenium",
       "Events",
       false,
       {"event.list"},
       {"List Evenium events"},
       {"event_results"},
       "event",
       "Evenium event",
       "0.1.0",
       {"evenium", "event", "event list"},
       "evenium.png",
       kDoc,
       kDocPack,
       kL},
      {"eventee",
       "Eventee",
       "Events",
       false,
       {"event.list"},
       {"List Eventee events"},
       {"event_results"},
       "event",
       "Eventee event",
       "0.1.0",
       {"eventee", "event", "event list"},
       "eventee.png",
       kDoc,
       kDocPack,
       kL},
      {"eventzilla",
       "Eventzilla",
       "Events",
       false,
       {"event.list"},
       {"List Eventzilla events"},
       {"event_results"},
       "event",
       "Eventzilla event",
       "0.1.0",
       {"eventzilla", "event", "event list"},
       "eventzilla.svg",
       kDoc,
       kDocPack,
       kL},
      {"everhour",
       "Everhour",
       "Time Tracking",
       false,
       {"project.list"},
       {"List Everhour projects"},
       {"time_project_results"},
       "time_project",
       "Everhour time project",
       "0.1.0",
       {"everhour", "time project", "project list"},
       "everhour.svg",
       kDoc,
       kDocPack,
       kL},
      {"expofp",
       "ExpoFP",
       "Events",
       false,
       {"event.list"},
       {"List ExpoFP events"},
       {"event_results"},
       "event",
       "ExpoFP event",
       "0.1.0",
       {"expofp", "event", "event list"},
       "expofp.png",
       kDoc,
       kDocPack,
       kL},
  };
  return rows;
}

// Calls the registration function directly, so the tests don't depend on the letter having been
// installed in the pool. Each call starts from an empty contribution. Callers keep the result in a
// local variable because the manifests they look up are references into it.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_e(c);
  return c;
}

// Pairs definition i with row i, so a provider that is registered in the wrong place fails even
// when its contents are right. The same pass checks the request functions and the listing, which
// have to agree with the catalog on actions and readiness.
TEST(LetterECatalog, EveryRecordMatchesItsDefinition) {
  const catalog::ConnectorCatalogContribution c = built();
  const auto& rows = expected_rows();
  // Both sizes are asserted before the loop because the index runs over the rows and is also used
  // on the definitions; a shorter catalog would be read past its end.
  ASSERT_EQ(c.definitions.size(), 18u);
  ASSERT_EQ(rows.size(), 18u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.display_name, e.name);
    // The summary embeds the manifest id, so for easypost it ends in
    // "nuvra.provider.easypost.v1.", the last dot closing the sentence.
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    // "not-configured" belongs to the providers that come with an app connection, whose instance
    // and handle carry the same status. Catalog-only providers are "available" although none of
    // their actions run.
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, "api_key");
    // Must stop the test on a mismatch, since the loop below indexes capabilities by the row's
    // actions.
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // Three forms of an action name are in use. For EasyPost the descriptor id is
      // "connection.easypost.tracker.list", the capability id is "tracker.list", and the ready
      // action id checked further down is "easypost.tracker.list".
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.title, e.labels[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.input_kind, "resource");
      EXPECT_EQ(action.output_kind, e.outputs[a]);
      EXPECT_EQ(action.route_candidate, e.ready);
      // Only the ready actions run, and every ready one does.
      EXPECT_EQ(provider_pool_supports_e(e.id, e.actions[a]), e.ready);
    }
    ASSERT_EQ(d.resources.size(), 1u);
    EXPECT_EQ(d.resources[0].kind, e.kind);
    EXPECT_EQ(d.resources[0].title, e.kind_title);
    EXPECT_EQ(d.resources[0].count, 1u);
    // Comparing serialized text fixes the key order as well as the values, and requires href to be
    // present as null.
    EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                        R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(d.links.empty());
    // The count follows the row's actions: 2 for Elasticsearch and 1 for the other providers. The
    // remaining figures are the state before anything is configured.
    EXPECT_EQ(to_json_text(d.stats),
              R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                  std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    // Only the number of notes is fixed here; their wording can change without failing this test.
    ASSERT_EQ(d.notes.size(), 1u);

    // Lookups with at() throw when a key is missing, so a manifest without one of these keys fails
    // the test by exception instead of by a comparison.
    const bj::value& m = d.metadata_json;
    EXPECT_EQ(s(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
    EXPECT_EQ(s(m.at("manifestVersion")), e.version);
    EXPECT_EQ(texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(s(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(s(m.at("packMetadata").at("tier")), e.tier);
    EXPECT_EQ(s(m.at("packMetadata").at("providerPack")), e.pack);
    EXPECT_EQ(m.at("auth").at("type"), "api_key");
    EXPECT_EQ(s(m.at("connectionOwnerId")), e.id);
    // ElevenLabs is the one provider of this letter with a different brand colour; the two values
    // differ only in the last two digits.
    EXPECT_EQ(m.at("brandColor"), e.id == "elevenlabs" ? "#4F6BFF" : "#4F6BED");
    const bj::value& maturity = m.at("providerMaturity");
    EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
    // Stays empty for a catalog-only provider, which makes the comparison below demand an empty
    // readyActionIds and the loop after it do nothing.
    Texts ready;
    if (e.ready) {
      for (const std::string& a : e.actions) ready.push_back(e.id + "." + a);
    }
    EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
    for (const std::string& id : ready) {
      // Strips the provider id and its dot, then expects the lookup to put them back. For
      // "easypost.tracker.list" the cut is at 8 + 1 = 9, leaving "tracker.list".
      EXPECT_EQ(provider_pool_action_id_e(e.id, id.substr(e.id.size() + 1)), id);
    }
    // A catalog-only provider must give exactly this one reason, and a ready one must give none.
    EXPECT_EQ(texts(maturity.at("blockerCodes")),
              e.ready ? Texts{} : Texts{"provider_custom_executor_unavailable"});
    // Action-ready providers list one source more than catalog-only ones.
    EXPECT_EQ(m.at("generatedFrom").as_array().size(), e.ready ? 7u : 6u);
    // The listing names the same actions with the same labels, in the same places.
    const auto listed = provider_pool_listing_e(e.id, {});
    // A listing is expected for catalog-only providers too, even though provider_pool_supports_e
    // refuses their actions. The assertion also guards the dereferences that follow.
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      EXPECT_EQ(listed->at(a).operation, e.actions[a]);
      EXPECT_EQ(listed->at(a).label, e.labels[a]);
      // The resource is the provider's single kind, not something derived from the action:
      // Elasticsearch's "cluster.health.read" is listed under "search_index" as well.
      EXPECT_EQ(listed->at(a).resource, e.kind);
    }
  }
}

// The credential texts follow from the display name by their family's rule.
TEST(LetterECatalog, FamiliesAreWordedByTheirRules) {
  const catalog::ConnectorCatalogContribution c = built();
  for (const Expected& e : expected_rows()) {
    // Skips Elasticsearch and ElevenLabs. This has to come before the lookups below, because
    // ElevenLabs has an empty connectionConfig and at(0) on it would throw.
    if (e.wording == Wording::kOwn) continue;
    SCOPED_TRACE(e.id);
    const bj::value& m = manifest_of(c, e.id);
    const bj::value& base = m.at("connectionConfig").at(0);
    const bj::value& key = m.at("credentialFields").at(0);
    if (e.wording == Wording::kListing) {
      EXPECT_EQ(s(m.at("auth").at("label")), e.name + " API credential");
      EXPECT_EQ(s(base.at("description")),
                "Official or account-specific " + e.name + " API base URL.");
      // In this family the field title repeats the auth label, "EasyPost API credential" in both
      // places for EasyPost.
      EXPECT_EQ(key.at("title"), m.at("auth").at("label"));
      EXPECT_EQ(s(key.at("description")),
                "Least-privilege read-only credential for " + e.name + ".");
    } else {
      EXPECT_EQ(s(m.at("auth").at("label")), e.name + " connection credential");
      EXPECT_EQ(s(base.at("description")),
                "Official, regional, workspace, or self-hosted " + e.name + " API base URL.");
      // Unlike the listing family, the title is shorter than the auth label: "Emailable
      // credential" against "Emailable connection credential".
      EXPECT_EQ(s(key.at("title")), e.name + " credential");
      // The text speaks of a future executor, which fits only while every row of this family is
      // catalog-only. A row that becomes ready would need other wording.
      EXPECT_EQ(s(key.at("description")),
                "Least-privilege credential for a future " + e.name + " read-only executor.");
      // One address five times.
      const bj::value& url = m.at("docsConnect");
      EXPECT_EQ(m.at("setupGuideUrl"), url);
      EXPECT_EQ(m.at("officialBaseUrl"), url);
      EXPECT_EQ(m.at("brand").at("websiteUrl"), url);
      EXPECT_EQ(base.at("defaultValue"), url);
    }
    // Already implied for the communication family by the equalities above; for the listing family
    // this is the check that ties the default to the official base URL.
    EXPECT_EQ(base.at("defaultValue"), m.at("officialBaseUrl"));
    // The address field comes first and the credential second, in both families.
    EXPECT_EQ(base.at("order"), 1);
    EXPECT_EQ(key.at("order"), 2);
  }
}

// Instances and resources exist only for ready providers, so index i counts those, not all
// definitions. The ready rows are gathered in registration order, giving easypost 0, elasticsearch
// 1 and elevenlabs 2.
TEST(LetterECatalog, ActionReadyProvidersAddTheirConnectionAndHandles) {
  const catalog::ConnectorCatalogContribution c = built();
  std::vector<const Expected*> ready;
  for (const Expected& e : expected_rows()) {
    if (e.ready) ready.push_back(&e);
  }
  ASSERT_EQ(ready.size(), 3u);
  // One connection and one handle for each ready provider; the fatal checks keep the indexing
  // below in range.
  ASSERT_EQ(c.instances.size(), 3u);
  ASSERT_EQ(c.resources.size(), 3u);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Expected& e = *ready[i];
    SCOPED_TRACE(e.id);
    const records::ConnectionInstance& app = c.instances[i];
    // The handle refers back to its connection by this id: "app:easypost" is also the instance_id
    // of EasyPost's handle.
    EXPECT_EQ(app.id, "app:" + e.id);
    EXPECT_EQ(app.connector_id, e.id);
    EXPECT_EQ(app.kind, "app_connection");
    EXPECT_EQ(app.source_kind, "provider_pool");
    EXPECT_EQ(app.display_name, e.name);
    EXPECT_EQ(app.status, "not-configured");
    EXPECT_EQ(app.auth_kind, "api_key");
    EXPECT_EQ(app.config_summary, "Read-only provider-pool connector.");
    EXPECT_EQ(app.resource_count, 1u);
    EXPECT_EQ(app.grant_count, 0u);
    // Connections and handles carry the short action names, not the "connection." ids of the
    // descriptors.
    EXPECT_EQ(app.capability_ids, e.actions);
    const bj::value& record = manifest_of(c, e.id);
    // The whole manifest is repeated in the connection and again in the handle, so a change to a
    // manifest has to reach all three records.
    EXPECT_EQ(app.metadata_json, record);
    const records::ResourceHandle& r = c.resources[i];
    EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kind);
    EXPECT_EQ(r.instance_id, "app:" + e.id);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.display_name, e.kind_title);
    EXPECT_EQ(r.status, "not-configured");
    EXPECT_EQ(r.capability_ids, e.actions);
    EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kind);
    EXPECT_EQ(r.metadata_json, record);
  }
}

// The 18 is the letter's provider count and matches the size asserted in the record test; adding a
// provider means changing both numbers.
TEST(LetterECatalog, ManifestsKeepTheirShape) { test_support::expect_manifest_shapes(built(), 18); }

// Covers what the shared wording rules don't. Most addresses are checked by their ending or by how
// they relate to another field of the same manifest, so the host itself is often left open.
TEST(LetterECatalog, ProvidersThatLeaveThePattern) {
  const catalog::ConnectorCatalogContribution c = built();
  // EasyPost: the authentication section of the page the setup guide names.
  const bj::value& easypost = manifest_of(c, "easypost");
  EXPECT_EQ(s(easypost.at("docsConnect")), s(easypost.at("setupGuideUrl")) + "#authentication");
  EXPECT_TRUE(s(easypost.at("setupGuideUrl")).ends_with("/docs/api"));
  EXPECT_EQ(easypost.at("connectionConfig").at(0).at("defaultValue"),
            easypost.at("officialBaseUrl"));
  // Elasticsearch: no address of its own; an Elastic Cloud example in place of a default.
  const bj::value& es = manifest_of(c, "elasticsearch");
  // The key must be present and hold null. Checking for it first separates a missing key from a
  // null value, since at() would throw on the former.
  ASSERT_TRUE(es.as_object().contains("officialBaseUrl"));
  EXPECT_TRUE(es.at("officialBaseUrl").is_null());
  const bj::object& es_base = es.at("connectionConfig").at(0).as_object();
  // Here the key is left out altogether, in contrast to officialBaseUrl, which is kept as null.
  EXPECT_FALSE(es_base.contains("defaultValue"));
  const std::string example(es_base.at("example").as_string());
  EXPECT_TRUE(example.starts_with("https://")) << example;
  EXPECT_EQ(example.find('/', 8), std::string::npos) << example;
  EXPECT_EQ(es_base.at("description"),
            "HTTPS endpoint for the Elasticsearch deployment, such as an Elastic Cloud "
            "deployment URL.");
  EXPECT_EQ(es.at("credentialFields").at(0).at("title"), "Elasticsearch API key");
  EXPECT_EQ(es.at("credentialFields").at(0).at("description"),
            "Encoded Elasticsearch API key with cluster monitor and index monitor privileges "
            "only.");
  EXPECT_EQ(es.at("auth").at("label"), "Elasticsearch API credential");
  EXPECT_TRUE(s(es.at("docsConnect")).ends_with("/docs/deploy-manage/api-keys"));
  EXPECT_TRUE(s(es.at("setupGuideUrl")).ends_with("/docs/api/doc/elasticsearch/"));
  EXPECT_EQ(s(es.at("brand").at("websiteUrl")).find("www."), std::string::npos);
  // ElevenLabs: no configuration field; its one credential keeps the order 2.
  const bj::value& eleven = manifest_of(c, "elevenlabs");
  // Present but empty, so code that reads the first configuration field of every provider has to
  // allow for this one.
  EXPECT_TRUE(eleven.at("connectionConfig").as_array().empty());
  EXPECT_EQ(eleven.at("credentialFields").at(0).at("order"), 2);
  EXPECT_EQ(eleven.at("credentialFields").at(0).at("description"),
            "Least-privilege read credential for ElevenLabs.");
  EXPECT_EQ(eleven.at("docsConnect"), eleven.at("setupGuideUrl"));
  EXPECT_TRUE(s(eleven.at("docsConnect")).ends_with("/docs/api-reference/introduction"));
  // Elorus: documentation site, API host and website are three addresses.
  const bj::value& elorus = manifest_of(c, "elorus");
  // The set drops duplicates, so its size is 3 only if all the addresses differ; two equal ones
  // would leave 2.
  const std::set<std::string> three = {s(elorus.at("docsConnect")), s(elorus.at("officialBaseUrl")),
                                       s(elorus.at("brand").at("websiteUrl"))};
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(elorus.at("auth").at("label"), elorus.at("credentialFields").at(0).at("title"));
  // ERPNext and EspoCRM name the account's own site by a placeholder host.
  for (std::string_view id : {"erpnext", "espocrm"}) {
    // The braces are literal text: registration leaves the placeholder unfilled, in the official
    // address and in the field's default alike.
    EXPECT_EQ(manifest_of(c, id).at("officialBaseUrl"), "https://{siteDomain}");
    EXPECT_EQ(manifest_of(c, id).at("connectionConfig").at(0).at("defaultValue"),
              "https://{siteDomain}");
  }
  EXPECT_TRUE(
      s(manifest_of(c, "erpnext").at("docsConnect")).ends_with("/framework/user/en/api/rest"));
  EXPECT_TRUE(s(manifest_of(c, "espocrm").at("docsConnect")).ends_with("/development/api/"));
  // eSignatures: its documentation under the website, its website its API base.
  const bj::value& esig = manifest_of(c, "esignatures");
  EXPECT_EQ(s(esig.at("docsConnect")), s(esig.at("brand").at("websiteUrl")) + "/docs");
  EXPECT_EQ(esig.at("officialBaseUrl"), esig.at("brand").at("websiteUrl"));
  // Eventzilla's developer page lies under its website; Everhour's documentation is its own host.
  const bj::value& zilla = manifest_of(c, "eventzilla");
  EXPECT_EQ(s(zilla.at("docsConnect")), s(zilla.at("brand").at("websiteUrl")) + "/developer");
  const bj::value& everhour = manifest_of(c, "everhour");
  EXPECT_NE(everhour.at("docsConnect"), everhour.at("brand").at("websiteUrl"));
  // For these three the documentation link is the website itself, while the API has a separate
  // address. The id is streamed into each check because the loop sets no trace to name the
  // provider.
  for (std::string_view id : {"eventee", "expofp", "evenium"}) {
    const bj::value& m = manifest_of(c, id);
    EXPECT_EQ(m.at("docsConnect"), m.at("brand").at("websiteUrl")) << id;
    EXPECT_NE(m.at("officialBaseUrl"), m.at("brand").at("websiteUrl")) << id;
  }
}

TEST(LetterECatalog, EveryBuildIsFreshAndEqual) {
  const catalog::ConnectorCatalogContribution first = built();
  // Not const, because its third connection is altered below to see whether the change spreads.
  catalog::ConnectorCatalogContribution second = built();
  // Equality here compares contents, so it shows that two builds agree but not that they are
  // separate; the write below tests that.
  EXPECT_EQ(first.definitions, second.definitions);
  EXPECT_EQ(first.instances, second.instances);
  EXPECT_EQ(first.resources, second.resources);
  // The copies of one build share nothing.
  second.instances[2].metadata_json.as_object()["brandColor"] = "#000000";
  // The first build serves as the untouched reference: the definition and handle of the second
  // must still equal it after the connection's colour was overwritten.
  EXPECT_EQ(second.definitions[2].metadata_json, first.definitions[2].metadata_json);
  EXPECT_EQ(second.resources[2].metadata_json, first.resources[2].metadata_json);
  // Confirms that the write took effect; without it, the two checks above would pass even if
  // nothing had been changed.
  EXPECT_NE(second.instances[2].metadata_json, first.instances[2].metadata_json);
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
