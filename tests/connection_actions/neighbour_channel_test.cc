// Through head-less nuvra_desktop's outside test channel: reconciling a chat run's leftover
// connection actions, the capture overlay's appearance, a plugin capability's text, image
// material reads in read-only mode and waking a role.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class NeighbourDesktopTest : public testing::DesktopChannelTest {
 protected:
  NeighbourDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
};

TEST_F(NeighbourDesktopTest, ReconcilesAChatRunsLeftoverActionsWithoutWriting) {
  start_desktop();
  // The program migrates app.db on its first use.
  ok("connection_list_instances", bj::object{});
  {
    auto db = storage::Connection::open(storage_plane::app_db_path());
    ASSERT_TRUE(db) << db.error().text();
    for (int i = 0; i < 25; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(db->exec(
          "INSERT INTO connector_action_invocations (id, connector_id, action_id, "
          "idempotency_key, caller_kind, run_id, status, unit_kind, unit_quantity, "
          "bounded_result_json, created_at, updated_at) VALUES ('inv-" +
          std::string(i < 10 ? "0" : "") + n + "', 'notion', 'page.append', 'k" + n +
          "', 'chat', 'run-7', 'in_progress', 'action_call', 1, "
          "'{\"providerAcknowledgement\":{\"schemaVersion\":1}}', 't', '2026-01-01T00:00:" +
          std::string(i < 10 ? "0" : "") + n + "Z')"));
    }
  }
  const bj::value report =
      ok("reconcile_chat_connection_actions", bj::object{{"runId", " run-7 "}});
  EXPECT_EQ(report.at("runId"), "run-7");
  EXPECT_EQ(report.at("inspected"), 20);
  EXPECT_EQ(report.at("blocked"), 20);
  EXPECT_EQ(report.at("outcomes").at(0).at("invocationId"), "inv-00");
  EXPECT_EQ(report.at("outcomes").at(19).at("invocationId"), "inv-19");
  // Their acknowledgements are not whole, so none names blocks to look for.
  EXPECT_EQ(report.at("outcomes").at(0).at("reasonCode"), "reconciliation_descriptor_invalid");
  EXPECT_EQ(refused("reconcile_chat_connection_actions", bj::object{{"runId", "run/7"}}),
            "invalid Chat run id");
  auto db = storage::Connection::open(storage_plane::app_db_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(storage::first_column_text(*db,
                                       "SELECT COUNT(*) FROM connector_action_invocations WHERE "
                                       "status = 'in_progress'"),
            "25");
}

TEST_F(NeighbourDesktopTest, AppearanceAndReadsInReadOnlyMode) {
  std::filesystem::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  const std::filesystem::path state =
      storage_plane::state_dir() / "extension" / "capture_state.json";
  std::filesystem::create_directories(state.parent_path());
  std::ofstream(state) << "{broken";
  start_desktop();

  const bj::object look{{"theme", "light"},           {"presetId", "aurora"},
                        {"density", "compact"},       {"typography", "sans"},
                        {"translucency", "glass-30"}, {"extra", 1}};
  EXPECT_TRUE(ok("browser_capture_set_appearance", bj::object{{"appearance", look}}).is_null());
  std::ifstream in(state);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The document in its own key order, the appearance's too; absent members are null.
  EXPECT_EQ(text,
            "{\n  \"schemaVersion\": 1,\n  \"verifiedPairing\": null,\n  \"appearance\": {\n"
            "    \"theme\": \"light\",\n    \"presetId\": \"aurora\",\n"
            "    \"density\": \"compact\",\n    \"typography\": \"sans\",\n"
            "    \"translucency\": \"glass-30\"\n  },\n  \"rememberedBrowser\": null,\n"
            "  \"ask\": null,\n  \"declinedGeneration\": null\n}");
  // What the bridge stored survives a new look; a member the state does not have is not
  // written back: the writer writes its six.
  std::ofstream(state)
      << R"({"zz":[2],"ask":{"generation":"g","askedAt":"2026-12-01T10:00:00Z"},"schemaVersion":1})";
  bj::object serif = look;
  serif["typography"] = "serif";
  EXPECT_TRUE(ok("browser_capture_set_appearance", bj::object{{"appearance", serif}}).is_null());
  std::ifstream again(state);
  const std::string kept((std::istreambuf_iterator<char>(again)),
                         std::istreambuf_iterator<char>());
  std::size_t at = 0;
  for (const char* key : {"\"schemaVersion\": 1", "\"verifiedPairing\"", "\"serif\"",
                          "\"rememberedBrowser\"", "\"generation\": \"g\"",
                          "\"declinedGeneration\""}) {
    const std::size_t next = kept.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " in " << kept;
    at = next;
  }
  EXPECT_EQ(kept.find("\"zz\""), std::string::npos) << kept;
  bj::object dark = look;
  dark["theme"] = "Dark";
  EXPECT_EQ(refused("browser_capture_set_appearance", bj::object{{"appearance", dark}}),
            "unknown theme mode");

  EXPECT_EQ(refused("plugin_runtime_capability_content_read_disabled",
                    bj::object{{"input", bj::object{{"pluginId", "acme"}, {"capabilityId", " "}}}}),
            "plugin id and capability id are required");
  EXPECT_EQ(refused("plugin_runtime_capability_content_read_disabled",
                    bj::object{{"input", bj::object{{"pluginId", "acme"}, {"capabilityId", "x"}}}}),
            "plugin is not installed");

  // Reads pass in read-only mode and find no project; the wake is a write and is refused.
  EXPECT_EQ(refused("get_image_material_revision",
                    bj::object{{"projectId", "p-none"}, {"setId", "s"}, {"revision", 1}}),
            "Project not found");
  EXPECT_EQ(refused("get_latest_image_material_revision",
                    bj::object{{"projectId", "p-none"}, {"setId", "s"}}),
            "Project not found");
  EXPECT_EQ(refused("opc_wake_role_now", bj::object{{"roleId", "r1"}}),
            std::string(storage::kReadOnlyRefusal) + "opc.role_scheduler.wake");
}

TEST_F(NeighbourDesktopTest, TheRoleSchedulerExplainsAndDecidesAWake) {
  start_desktop();
  auto input = [](bj::object in) { return bj::object{{"input", std::move(in)}}; };
  const bj::value company = ok("opc_company_create", input({{"name", "Acme"}}));
  const std::string company_id(company.at("id").as_string());
  const std::string role_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Writer"}}))
          .at("id")
          .as_string());
  // A new role is a draft: blocked before anything else is looked at.
  const bj::value state = ok("opc_get_role_scheduler_state", bj::object{{"roleId", role_id}});
  EXPECT_EQ(state.at("roleId"), role_id.c_str());
  EXPECT_EQ(state.at("status"), "blocked");
  EXPECT_EQ(state.at("lastSkipReason"), "role_not_active");
  EXPECT_EQ(state.at("canWakeNow"), false);
  EXPECT_EQ(state.at("concurrencyLockState"), "unlocked");
  ASSERT_EQ(state.at("gates").as_array().size(), 8u);
  EXPECT_EQ(state.at("gates").at(1).at("blockingReason"), "no_workflow_binding");
  const bj::value listed =
      ok("opc_list_role_scheduler_states", bj::object{{"companyId", company_id}});
  ASSERT_TRUE(listed.is_array());
  bool found = false;
  for (const bj::value& s : listed.as_array()) found = found || s.at("roleId") == role_id.c_str();
  EXPECT_TRUE(found);
  EXPECT_EQ(refused("opc_list_role_scheduler_states",
                    bj::object{{"companyId", company_id}, {"projectId", "p-nowhere"}}),
            "project 不存在，或不属于当前 company");
  // The company home shows the role among those needing attention.
  const bj::value snapshot = ok("opc_get_company_operating_snapshot",
                                bj::object{{"companyId", company_id}, {"projectId", "   "}});
  EXPECT_EQ(snapshot.at("headline").at("companyName"), "Acme");
  EXPECT_EQ(snapshot.at("headline").at("rolesEnabled"), 1);
  EXPECT_EQ(snapshot.at("headline").at("blockedRoles"), 1);
  EXPECT_TRUE(snapshot.at("headline").at("projectId").is_null());
  EXPECT_EQ(snapshot.at("attentionRoles").at(0).at("roleId"), role_id.c_str());
  EXPECT_EQ(snapshot.at("executionBoard").as_array().size(), 5u);
  EXPECT_EQ(snapshot.at("executionBoard").at(0).at("items").at(0).at("kind"), "risk_role");
  EXPECT_EQ(snapshot.at("deliverableSummary").at("totalCount"), 0);
  EXPECT_EQ(refused("opc_get_company_operating_snapshot", bj::object{{"companyId", "nope"}}),
            "Failed to read company: Query returned no rows");
  const bj::value queue = ok("opc_list_manager_tasks", bj::object{{"companyId", company_id}});
  ASSERT_TRUE(queue.is_array());
  EXPECT_EQ(queue.at(0).at("kind"), "role_scheduler_attention");
  EXPECT_EQ(queue.at(0).at("primaryAction").at("actionKey"), "review_role");
  EXPECT_EQ(ok("opc_governance_gate_record_event",
               bj::object{{"companyRoleId", role_id}, {"action", "review"}, {"stage", "triggered"},
                          {"warningCount", 1}, {"warningLabels", bj::array{"no runtime"}}}),
            true);
  EXPECT_EQ(refused("opc_agent_assignment_run_workflow",
                    bj::object{{"assignmentId", "assignment-missing"}, {"task", "go"}})
                .rfind("Failed to read agent assignment", 0),
            0u);
  // The wake reads the same state and skips with its reason.
  const bj::value wake = ok("opc_wake_role_now", bj::object{{"roleId", role_id}});
  EXPECT_EQ(wake.at("status"), "skipped");
  EXPECT_EQ(wake.at("reason"), "role_not_active");
}

// A role's state counts the workflow runs that are its own: the run's company (trimmed) is the
// role's, and its context names the role by text; a role id given as a number names no role.
TEST_F(NeighbourDesktopTest, TheRoleStateCountsTheRunsOfTheRole) {
  start_desktop();
  auto input = [](bj::object in) { return bj::object{{"input", std::move(in)}}; };
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Acme"}})).at("id").as_string());
  const std::string role_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Writer"}}))
          .at("id")
          .as_string());
  const bj::value payload =
      bj::parse(R"({"name":"w","nodes":[{"id":"a","type":"capability","name":"A",)"
                R"("capabilityId":"spreadsheet.inspect"}]})");
  const bj::value workflow = ok("workflow_create", bj::object{{"payload", payload}});
  const bj::value started = ok(
      "workflow_run_start", bj::object{{"workflowId", workflow.at("id")}, {"input", bj::object{}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const std::string run_id(started.at("runId").as_string());
  auto db = storage::Connection::open(storage_plane::app_db_path());
  ASSERT_TRUE(db) << db.error().text();
  const std::string started_at = storage::first_column_text(
      *db, "SELECT started_at FROM execution_runs WHERE id = '" + run_id + "'");
  ASSERT_FALSE(started_at.empty());

  struct Case {
    std::string company;    // the run's company id
    std::string role_json;  // the context's companyRoleId
    bool counted;
  };
  const Case cases[] = {
      {" " + company_id + " ", "\"  " + role_id + " \"", true},
      {company_id, bj::serialize(bj::value(role_id)), true},
      {company_id, "7", false},
      {"   ", bj::serialize(bj::value(role_id)), false},
      {"other", bj::serialize(bj::value(role_id)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company + " " + c.role_json);
    ASSERT_TRUE(db->exec(fmt::format(
        "UPDATE execution_runs SET company_id = '{}', context_json = json_set(context_json, "
        "'$.context.companyRoleId', json('{}')) WHERE id = '{}'",
        c.company, c.role_json, run_id)));
    const bj::value state = ok("opc_get_role_scheduler_state", bj::object{{"roleId", role_id}});
    EXPECT_EQ(state.at("lastWakeAt"),
              c.counted ? bj::value(started_at.c_str()) : bj::value(nullptr))
        << bj::serialize(state);
  }
}

}  // namespace
}  // namespace nuvra
