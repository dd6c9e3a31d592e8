// The workflow capability projection through its command: the grant table (broad, inactive,
// missing instance, foreign host, channel, unconfigured), the diagnostics' cut, the sort and
// schemas; the cache by the two fingerprints, a rebuild after a grant change, and the stale hit
// that refreshes in the background.
#include "commands/connectors/workflow_capability_projection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "storage/app_database.h"
#include "testing/commands/command_harness.h"
#include "testing/polling.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

// Seeds connection instances and grants straight into the app database, then reads the projection
// back as JSON through the command harness, so the cases cover the whole path from stored rows to
// command output. The projection cache and the channel catalog source belong to the process, not
// to the fixture, which is why SetUp resets both.
class WorkflowProjectionTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    // A projection cached by an earlier test in the same process would otherwise still be there
    // when this one starts.
    reset_workflow_capability_projection_cache_for_testing();
    // These cases are about App Connection grants; the channel runtime's catalog (installed
    // when its commands register) would add one diagnostic per channel without a send grant.
    install_channel_runtime_capability_catalog(nullptr);
  }
  void TearDown() override {
    // A background refresh must not outlive the data directory it reads.
    ASSERT_TRUE(
        nuvra::testing::eventually([] { return !background_projection_refresh_running(); }));
    ConnectionsTest::TearDown();
  }
  // Stores one instance row with fixed capability ids (http.read and http.write), empty metadata
  // and placeholder timestamps, so cases differ by id, connector, source kind, status and kind.
  // The display name is derived from the id: app:mine becomes "Mine app:mine".
  void instance(std::string id, std::string connector, std::string source_kind, std::string status,
                std::string kind = "app") {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto s = db->prepare(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'api-key', '[\"http.read\",\"http.write\"]', "
        "'{}', 't', 't')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, connector));
    ASSERT_TRUE(s->bind_text(3, kind));
    ASSERT_TRUE(s->bind_text(4, source_kind));
    ASSERT_TRUE(s->bind_text(5, "Mine " + id));
    ASSERT_TRUE(s->bind_text(6, status));
    ASSERT_TRUE(s->run());
  }
  // Written as stored rows, so grants the store would refuse now (an instance gone or not
  // configured since) are there as they would be after such a change.
  void grant(std::string id, std::string instance_id, std::optional<std::string> capability,
             std::string status = "active") {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // Lets a grant name an instance that has no row, as app:gone does below. SQLite keeps this
    // setting per connection, and it is switched on again after the insert.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF;"));
    auto s = db->prepare(
        "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
        "scope_kind, scope_id, grantee_label, status, created_at, updated_at) VALUES (?1, ?2, "
        "NULL, ?3, 'capability', 'workflows', NULL, ?4, 't', ?5)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, instance_id));
    // A missing capability is stored as NULL. Since resource_id is NULL in the statement too, that
    // makes the grant a broad one.
    ASSERT_TRUE(capability ? s->bind_text(3, *capability) : s->bind_null(3));
    ASSERT_TRUE(s->bind_text(4, status));
    ASSERT_TRUE(s->bind_text(5, now_rfc3339()));
    ASSERT_TRUE(s->run());
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON;"));
  }
  // A failed command is recorded as a test failure and comes back as JSON null, so a caller should
  // check for an object before it looks up members.
  bj::value projection() {
    auto out = harness_.call("connection_workflow_capability_projection_list_disabled", "{}");
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  // Flattens each diagnostic to "instanceId reasonCode", for example "app:gone
  // connection_instance_missing", with "-" where the instance id is not a string. The order of the
  // diagnostics array is kept.
  static std::vector<std::string> codes(const bj::value& p) {
    std::vector<std::string> out;
    for (const bj::value& d : p.at("diagnostics").as_array()) {
      out.push_back(
          std::string(d.at("instanceId").is_string() ? d.at("instanceId").as_string() : "-") + " " +
          std::string(d.at("reasonCode").as_string()));
    }
    return out;
  }
  nuvra::testing::CommandHarness harness_;
};

// Eight grants go in: g-broad yields two capabilities, g-paused and g-channel yield nothing, and
// the other five yield one diagnostic each.
TEST_F(WorkflowProjectionTest, GrantsBecomeCapabilitiesOrDiagnostics) {
  instance("app:mine", "custom-api", "provider-api", "configured");
  instance("app:off", "custom-api", "provider-api", "not-configured");
  instance("app:host", "custom-api", "foreign_host", "configured");
  // Apart from its display name this row differs from app:mine in the id alone, so the "channel:"
  // prefix is what keeps its grant out of both lists.
  instance("channel:chat", "custom-api", "provider-api", "configured");
  instance("app:nodef", "no-such-connector", "provider-api", "configured");
  grant("g-broad", "app:mine", std::nullopt);
  grant("g-paused", "app:mine", "http.read", "disabled");
  grant("g-off", "app:off", "http.read");
  // Broad on purpose: on a foreign host such a grant is refused, not expanded into actions, so its
  // diagnostic carries a null capabilityId.
  grant("g-host", "app:host", std::nullopt);
  grant("g-channel", "channel:chat", "http.read");
  grant("g-nodef", "app:nodef", "http.read");
  // Neither app:gone nor app:chat has an instance row, so the missing-instance rule is met once by
  // an exact grant and once by a broad one.
  grant("g-orphan", "app:gone", "http.read");
  grant("g-chat", "app:chat", std::nullopt);

  bj::value p = projection();
  ASSERT_TRUE(p.is_object());
  const bj::array& caps = p.at("capabilities").as_array();
  ASSERT_EQ(caps.size(), 2u) << bj::serialize(p);
  EXPECT_EQ(p.at("readyCount"), 2);
  EXPECT_EQ(p.at("diagnosticCount"), p.at("diagnostics").as_array().size());
  // Broad: one per executable action, sorted by display name within the connector.
  EXPECT_EQ(caps[0].at("sourceCapabilityId"), "http.read");
  EXPECT_EQ(caps[1].at("sourceCapabilityId"), "http.write");
  EXPECT_EQ(caps[0].at("grantId"), "g-broad");
  EXPECT_EQ(caps[1].at("grantId"), "g-broad");
  // The instance id contains a colon itself, so these ids cannot be taken apart by splitting on
  // colons.
  EXPECT_EQ(caps[0].at("projectionId"), "connection-workflow:app:mine:http.read:g-broad");
  EXPECT_EQ(caps[0].at("targetId"), "connection:app:mine:http.read");
  EXPECT_EQ(caps[0].at("connectorName"), "Custom API");
  EXPECT_EQ(caps[0].at("channelId"), nullptr);
  EXPECT_EQ(caps[0].at("workflowRoute"), "nuvra.workflow.connection.action.execute");
  EXPECT_EQ(caps[1].at("writeOperation"), true);
  EXPECT_EQ(caps[1].at("approvalRequired"), true);
  EXPECT_EQ(caps[0].at("outputSchema"), default_connection_output_schema());

  // The inactive grant and the channel instance give nothing at all.
  const std::vector<std::string> got = codes(p);
  const std::vector<std::string> want = {
      "app:host foreign_host_exact_grant_required", "app:chat connection_instance_missing",
      "app:off connection_not_configured", "app:nodef connector_definition_missing",
      "app:gone connection_instance_missing"};
  // Diagnostics may come in any order. The five wanted entries are distinct, so finding each of
  // them and then matching the size proves there are no others.
  for (const std::string& w : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w << "\n" << bj::serialize(p);
  }
  EXPECT_EQ(got.size(), want.size()) << bj::serialize(p);
  for (const bj::value& d : p.at("diagnostics").as_array()) {
    if (d.at("reasonCode") == "foreign_host_exact_grant_required") {
      EXPECT_EQ(d.at("message"),
                "Foreign-host capabilities require an exact capability and resource grant.");
      EXPECT_EQ(d.at("capabilityId"), nullptr);
    }
    // With no instance row there is nothing to take the connector from, so the placeholder
    // "unknown" stands in for it.
    if (d.at("reasonCode") == "connection_instance_missing") {
      EXPECT_EQ(d.at("connectorId"), "unknown");
    }
  }
}

// generatedAt serves as the mark of a build: the same value means the cached copy was returned, a
// different one means a rebuild.
TEST_F(WorkflowProjectionTest, CachedByTheFingerprintsAndRebuiltOnAGrantChange) {
  instance("app:mine", "custom-api", "provider-api", "configured");
  grant("g-read", "app:mine", "http.read");
  const bj::value first = projection();
  const bj::value again = projection();
  EXPECT_EQ(again.at("generatedAt"), first.at("generatedAt"));
  EXPECT_EQ(again, first);

  grant("g-write", "app:mine", "http.write");
  const bj::value rebuilt = projection();
  EXPECT_NE(rebuilt.at("generatedAt"), first.at("generatedAt"));
  EXPECT_EQ(rebuilt.at("readyCount"), 2);

  // Old enough: the old copy comes back at once and one refresh runs behind it.
  age_workflow_capability_projection_cache_for_testing(std::chrono::seconds(300));
  const bj::value stale = projection();
  EXPECT_EQ(stale.at("generatedAt"), rebuilt.at("generatedAt"));
  // The refresh must have finished before the projection is read again; the short circuit keeps
  // the command from being called while one is still running.
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    return !background_projection_refresh_running() &&
           projection().at("generatedAt") != rebuilt.at("generatedAt");
  }));
}

TEST(WorkflowProjectionRules, DiagnosticsAreCutAtCharactersAndRiskFollowsTheWrite) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9";  // two bytes each
  const auto d = connection_projection_diagnostic("app_connection", "c", std::nullopt, std::nullopt,
                                                  std::nullopt, "x", long_text);
  // 400 characters of two bytes make 800 bytes; the cut keeps 320 characters, hence 640 bytes. A
  // cut by bytes would give 320.
  EXPECT_EQ(d.message.size(), 640u);
  // Upper case still writes: with no descriptor and no contract it is a high-risk write.
  EXPECT_TRUE(domain::connectors::catalog::is_write_operation_name("MESSAGE.SEND"));
  EXPECT_EQ(resolve_capability_risk_level(std::nullopt, true), "high");
  EXPECT_EQ(resolve_capability_risk_level(std::nullopt, false), "low");
  // A level that is given wins over the write flag, which decides just when there is none.
  EXPECT_EQ(resolve_capability_risk_level(std::string("medium"), true), "medium");
  const bj::value schema = input_schema_from_field_names({"b", "a", "b"});
  // Duplicate names stay in "required" in their given order, while "properties", being keyed by
  // name, holds a and b once.
  EXPECT_EQ(schema.at("required"), (bj::array{"b", "a", "b"}));
  EXPECT_EQ(schema.at("properties").as_object().size(), 2u);
}

// One instance is changed step by step, so each assertion builds on the state left by those before
// it.
TEST(WorkflowProjectionRules, ProviderPoolReadinessNeedsAConnectedSecret) {
  domain::connectors::records::ConnectionInstance i;
  i.status = "configured";
  i.source_kind = "provider_pool";
  i.metadata_json =
      bj::object{{"oauth", bj::object{{"lifecycleState", "connected"}, {"hasSecretRef", false}}}};
  EXPECT_EQ(check_connection_workflow_readiness(i)->first, "connection_auth_not_ready");
  i.metadata_json.as_object()["oauth"].as_object()["hasSecretRef"] = true;
  // An empty result means ready: the status is configured, the secret is there and no test result
  // has been stored yet.
  EXPECT_FALSE(check_connection_workflow_readiness(i));
  i.last_test_result = domain::connectors::records::ConnectionTestResult{false, "no", "t", nullptr};
  EXPECT_EQ(check_connection_workflow_readiness(i)->first, "connection_health_failed");
  // The failed test result is still set, so getting the status code back shows that status is
  // checked before health.
  i.status = "connected";
  EXPECT_EQ(check_connection_workflow_readiness(i)->first, "connection_not_configured");
}

}  // namespace
}  // namespace nuvra::commands::connectors
