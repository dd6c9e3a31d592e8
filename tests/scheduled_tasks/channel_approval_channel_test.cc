// A Slack task's daily send budget and its loop approval through the outside test channel of
// head-less nuvra_desktop: the budget readouts, the approval against configured resources and
// grants, the refusals in their order, the read-only guard, what a restart keeps, and a stored
// binding that names a key twice; the day's count over every run on the runs table as laid out.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "scheduled_channel_fixture.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/fake_oauth_server.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class ChannelApprovalChannelTest : public testing::ScheduledChannelTest {
 protected:
  std::int64_t approval_count() {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    auto st = c->prepare("SELECT COUNT(*) FROM approval_records");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  }
  // A Slack task that delivers to one conversation, with a configured resource and a grant to
  // the task's project.
  void make_slack_task(const bj::value& channel_delivery, bool deliver = true) {
    const bj::value task =
        ok("scheduled_task_create",
           bj::object{{"input", bj::object{{"title", "Daily"},
                                           {"prompt", "Report"},
                                           {"scheduleType", "interval"},
                                           {"scheduleValue", "600"},
                                           {"targetKind", "role"},
                                           {"targetRef", "  role-7 "},
                                           {"executionPayloadJson",
                                            bj::object{{"deliverToChannel", deliver},
                                                       {"channelDelivery", channel_delivery}}}}}});
    task_id_ = std::string(task.at("id").as_string());
    project_ = std::string(task.at("projectId").as_string());
    exec(
        "INSERT OR IGNORE INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES ('conn-1', 'slack', 'app', 'provider-api', 'Slack', 'configured', "
        "'oauth', '[\"message.send\"]', '{}', 't', 't')");
    exec(
        "INSERT OR IGNORE INTO app_connection_resources (id, instance_id, connector_id, kind, "
        "display_name, status, capability_ids_json, source_ref, created_at, updated_at) VALUES "
        "('res-1', 'conn-1', 'slack', 'conversation', '#ops', 'configured', "
        "'[\"message.send\"]', 'slack/channel/C123', 't', 't')");
    exec(fmt::format(
        "INSERT OR REPLACE INTO app_connection_grants (id, instance_id, resource_id, "
        "capability_id, scope_kind, scope_id, status, created_at, updated_at) VALUES ('grant-1', "
        "'conn-1', 'res-1', 'message.send', 'project', '{}', 'active', 't', 't')",
        project_));
  }
  bj::object approval_input(bj::value budget = 3) {
    return bj::object{{"taskId", task_id_},
                      {"resourceId", " res-1 "},
                      {"grantId", "grant-1"},
                      {"dailySendBudget", budget},
                      {"expiresAt", "2099-06-01T10:30:00+08:00"}};
  }
  std::string prepare_refused(const bj::object& input,
                              std::string_view command = "scheduled_task_prepare_slack_approval") {
    return refused(command, bj::object{{"input", input}});
  }

  std::string task_id_, project_;
};

const bj::object kDelivery{{"channelId", " slack "},
                           {"conversationRef", "slack/channel/C123"},
                           {"connectionId", "conn-1"},
                           {"dailySendBudget", 3}};

TEST_F(ChannelApprovalChannelTest, ABudgetReadoutAndAnApprovalSurviveARestart) {
  start_desktop();
  // The readout does not look at "deliverToChannel".
  make_slack_task(kDelivery, false);
  const bj::value budget{
      {"dailySendBudget", 3}, {"reservedOrDispatched", 0}, {"remainingSendBudget", 3}};
  EXPECT_EQ(ok("scheduled_task_slack_delivery_budget", bj::object{{"taskId", task_id_}}), budget);
  EXPECT_EQ(ok("scheduled_task_channel_delivery_budget", bj::object{{"taskId", task_id_}}), budget);
  EXPECT_EQ(prepare_refused(approval_input()), "scheduled_loop_channel_delivery_required");

  make_slack_task(kDelivery);
  const bj::value first =
      ok("scheduled_task_prepare_slack_approval", bj::object{{"input", approval_input(7)}});
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"task", "approvalRecordId", "approvalStatus", "expiresAt"}));
  EXPECT_EQ(first.at("approvalStatus"), "pending");
  EXPECT_EQ(first.at("expiresAt"), "2099-06-01T02:30:00+00:00");
  const std::string record(first.at("approvalRecordId").as_string());
  const bj::value& delivery = first.at_pointer("/task/executionPayloadJson/channelDelivery");
  EXPECT_EQ(delivery.at("dailySendBudget"), 7);
  EXPECT_EQ(delivery.at("conversationRef"), "slack/channel/C123");
  EXPECT_EQ(delivery.at("loopApprovalV1"), (bj::object{{"grantId", "grant-1"},
                                                       {"resourceId", "res-1"},
                                                       {"connectorId", "slack"},
                                                       {"capabilityId", "message.send"},
                                                       {"operation", "scheduled_channel_summary"},
                                                       {"maxExternalSends", 1},
                                                       {"projectId", project_},
                                                       {"roleId", "role-7"},
                                                       {"approvalRecordId", record}}));
  EXPECT_EQ(ok("scheduled_task_channel_delivery_budget", bj::object{{"taskId", task_id_}})
                .at("dailySendBudget"),
            7);
  EXPECT_EQ(approval_count(), 1);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  EXPECT_EQ(
      ok("scheduled_task_slack_delivery_budget", bj::object{{"taskId", task_id_}}),
      (bj::value{{"dailySendBudget", 7}, {"reservedOrDispatched", 0}, {"remainingSendBudget", 7}}));
  const bj::value second =
      ok("scheduled_task_prepare_channel_approval", bj::object{{"input", approval_input()}});
  EXPECT_NE(second.at("approvalRecordId"), first.at("approvalRecordId"));
  EXPECT_EQ(second.at_pointer("/task/executionPayloadJson/channelDelivery/loopApprovalV1/"
                              "approvalRecordId"),
            second.at("approvalRecordId"));
  EXPECT_EQ(approval_count(), 2) << "the earlier record stays";
}

// The day's count reads every run of the task, whatever its age or status, on a runs table
// with only its store's indexes: a send of an earlier day with its receipt is not counted; a
// send of today, a reservation left from another day and a send whose receipt has no usable
// key are.
TEST_F(ChannelApprovalChannelTest, TheDayCountReadsEveryRunOnTheRunsTableAsLaidOut) {
  start_desktop();
  create_draft_workflow();
  const bj::value task =
      ok("scheduled_task_create",
         bj::object{{"input", bj::object{{"title", "Daily"},
                                         {"prompt", "Report"},
                                         {"scheduleType", "interval"},
                                         {"scheduleValue", "3600"},
                                         {"targetKind", "workflow"},
                                         {"targetRef", "wf_draft"},
                                         {"executionPayloadJson",
                                          bj::object{{"deliverToChannel", false},
                                                     {"channelDelivery", kDelivery}}}}}});
  const std::string task_id(task.at("id").as_string());
  const std::string today = nuvra::format_rfc3339(nuvra::now());
  const std::string yesterday =
      nuvra::format_rfc3339(nuvra::now() - std::chrono::hours(24) - std::chrono::minutes(1));
  const auto sent = [](std::string_view key, std::string_view at) {
    return fmt::format(
        R"({{"loopContractV1":{{"delivery":{{"status":"sent","receipt":{{"idempotencyKey":"{}",)"
        R"("sentAt":"{}"}}}}}}}})",
        key, at);
  };
  const std::string outputs[] = {
      sent("k-1", yesterday),
      sent("k-2", today),
      R"({"loopContractV1":{"delivery":{"status":"dispatching"}}})",
      sent("  ", yesterday),
  };
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    const bj::value run = run_now(task_id);
    exec(fmt::format(
        "UPDATE scheduled_task_runs SET output_json = '{}', started_at = '2026-01-0{}T00:00:00Z' "
        "WHERE id = '{}'",
        outputs[i], i + 1, std::string_view(run.at("id").as_string())));
  }
  EXPECT_EQ(
      ok("scheduled_task_channel_delivery_budget", bj::object{{"taskId", task_id}}),
      (bj::value{{"dailySendBudget", 3}, {"reservedOrDispatched", 3}, {"remainingSendBudget", 0}}));
  EXPECT_EQ(storage::first_column_text(
                "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = "
                "'index' AND tbl_name = 'scheduled_task_runs' AND sql IS NOT NULL ORDER BY name)"),
            "idx_scheduled_task_runs_execution_run_id idx_scheduled_task_runs_status "
            "idx_scheduled_task_runs_task_schedule_slot idx_scheduled_task_runs_task_started");
}

// Each refusal with its text, in the order the checks run: the input's own checks before the
// task is read, then the task's delivery, resource and grant; none of them stores a record.
TEST_F(ChannelApprovalChannelTest, RefusalsComeInOrderAndStoreNothing) {
  start_desktop();
  make_slack_task(kDelivery);
  struct Case {
    const char* what;
    bj::object input;
    std::string error;
  } cases[] = {
      {"blank grant",
       [&] {
         auto i = approval_input();
         i["grantId"] = " ";
         return i;
       }(),
       "scheduled_loop_approval_input_required"},
      {"budget checked before the task is read",
       [&] {
         auto i = approval_input(0);
         i["taskId"] = "missing";
         return i;
       }(),
       "scheduled_daily_send_budget_required"},
      {"budget above 100", approval_input(101), "scheduled_daily_send_budget_required"},
      {"expiry checked before the task is read",
       [&] {
         auto i = approval_input();
         i["taskId"] = "missing";
         i["expiresAt"] = "soon";
         return i;
       }(),
       "scheduled_loop_approval_expiry_invalid"},
      {"past expiry",
       [&] {
         auto i = approval_input();
         i["expiresAt"] = "2001-01-01T00:00:00Z";
         return i;
       }(),
       "scheduled_loop_approval_expiry_invalid"},
      {"unknown resource",
       [&] {
         auto i = approval_input();
         i["resourceId"] = "res-9";
         return i;
       }(),
       "scheduled_loop_channel_resource_unavailable"},
      {"unknown grant",
       [&] {
         auto i = approval_input();
         i["grantId"] = "grant-9";
         return i;
       }(),
       "scheduled_loop_channel_grant_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepare_refused(c.input), c.error) << c.what;
  }
  EXPECT_EQ(refused("scheduled_task_prepare_slack_approval",
                    bj::object{{"input", bj::object{{"taskId", task_id_}}}}),
            "invalid args `input` for command `scheduled_task_prepare_slack_approval`: missing "
            "field `resourceId`");

  // A grant scoped to another project is not this task's.
  exec("UPDATE app_connection_grants SET scope_id = 'other-project' WHERE id = 'grant-1'");
  EXPECT_EQ(prepare_refused(approval_input()), "scheduled_loop_channel_grant_unavailable");
  make_slack_task(bj::object{{"channelId", "slack"}, {"connectionId", "conn-1"}});
  EXPECT_EQ(prepare_refused(approval_input()), "scheduled_loop_channel_conversation_required");
  make_slack_task(bj::object{{"channelId", "wechat"},
                             {"conversationRef", "wechat/room/1"},
                             {"connectionId", "conn-1"},
                             {"dailySendBudget", 2}});
  EXPECT_EQ(prepare_refused(approval_input()), "scheduled_loop_channel_delivery_required");
  EXPECT_EQ(refused("scheduled_task_slack_delivery_budget", bj::object{{"taskId", task_id_}}),
            "scheduled_loop_channel_delivery_required");
  EXPECT_EQ(ok("scheduled_task_channel_delivery_budget", bj::object{{"taskId", task_id_}})
                .at("remainingSendBudget"),
            2);
  EXPECT_EQ(prepare_refused(approval_input(), "scheduled_task_prepare_channel_approval"),
            "scheduled_loop_channel_resource_unavailable");

  make_slack_task(kDelivery);
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  EXPECT_EQ(prepare_refused(approval_input()),
            "当前处于只读模式，已阻止写操作: scheduled_task.prepare_slack_approval");
  EXPECT_EQ(prepare_refused(approval_input(), "scheduled_task_prepare_channel_approval"),
            "当前处于只读模式，已阻止写操作: scheduled_task.prepare_channel_approval");
  EXPECT_EQ(ok("scheduled_task_slack_delivery_budget", bj::object{{"taskId", task_id_}})
                .at("dailySendBudget"),
            3)
      << "a readout is no write";
  EXPECT_EQ(approval_count(), 0);
}

// A channel-delivering loop the loop layer stops is escalated to the inbox: one task per
// blocked run, read back with the run as its message.
TEST_F(ChannelApprovalChannelTest, ABlockedDeliveringLoopIsEscalatedOncePerRun) {
  start_desktop();
  const bj::value task =
      ok("scheduled_task_create",
         bj::object{
             {"input", bj::object{{"title", "Digest"},
                                  {"prompt", "Report"},
                                  {"scheduleType", "interval"},
                                  {"scheduleValue", "600"},
                                  {"targetKind", "chat"},
                                  {"executionPayloadJson",
                                   bj::object{{"deliverToChannel", true},
                                              {"loopPolicy", bj::object{{"maxTokens", 0}}}}}}}});
  const std::string task_id(task.at("id").as_string());
  std::vector<std::string> runs;
  for (int i = 0; i < 2; ++i) {
    const bj::value run = ok("scheduled_task_run_now", bj::object{{"taskId", task_id}});
    ASSERT_TRUE(run.is_object()) << bj::serialize(run);
    EXPECT_EQ(run.at("status"), "blocked") << bj::serialize(run);
    runs.emplace_back(run.at("id").as_string());
  }
  const bj::value listed = ok("inbox_list_tasks", bj::object{});
  std::vector<std::string> messages;
  for (const bj::value& t : listed.as_array()) {
    if (t.at("source") != "scheduled_loop_escalation") continue;
    EXPECT_EQ(t.at("sourceSessionKey"), bj::value("scheduled:" + task_id));
    EXPECT_EQ(t.at("title"), "Scheduled Channel delivery needs review");
    EXPECT_EQ(t.at("priority"), "high");
    EXPECT_TRUE(t.at("tenantId").is_string()) << bj::serialize(t);
    messages.emplace_back(t.at("sourceMessageId").as_string());
  }
  std::sort(messages.begin(), messages.end());
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(messages, runs) << bj::serialize(listed);
}

// A Work Pack task that sends its result to Slack, run now: the Work Pack run finishes within the
// run (a data transform whose artifact its pack requires), its evidence passes inspection, the
// route comes from the Slack connection and its project grant, and the approval from the store.
// Approved, one chat.postMessage reaches the loopback Slack and its receipt completes the run;
// still pending, the run ends blocked and nothing is sent.
TEST_F(ChannelApprovalChannelTest, AnApprovedWorkPackRunIsSentToSlackOnce) {
  testing::FakeOAuthServer slack;
  slack.route("/api/chat.postMessage",
              {200, "application/json", R"({"ok":true,"ts":"171.9","channel":"C0AB"})"});
  start_desktop();
  const bj::value saved = ok(
      "save_config",
      bj::object{{"config",
                  bj::object{{"channels",
                              bj::object{{"slack", bj::object{{"enabled", true},
                                                              {"botToken", "xoxb-scheduled-7"},
                                                              {"baseUrl", slack.origin() + "/api"},
                                                              {"testChannelId", "C0AB"}}}}}}}});
  ASSERT_FALSE(saved.is_null());
  // The node is named as the contract it fills, as a Work Pack's workflow must be.
  const std::string contract = "nuvra.data_transform.v1";
  ok("workflow_create",
     bj::object{
         {"payload",
          bj::object{
              {"id", "wf-sum"},
              {"name", "Sum"},
              {"status", "active"},
              {"nodes",
               bj::array{bj::object{
                   {"id", contract},
                   {"type", "capability"},
                   {"name", "Sum"},
                   {"capabilityId", "data.transform"},
                   {"config", bj::object{{"transform", bj::object{{"schemaVersion", contract},
                                                                  {"operation", "passthrough"}}}}},
                   {"metadata", bj::object{{"artifactContractId", contract}}}}}}}}});
  const bj::value made = ok(
      "opc_work_pack_instance_create",
      bj::object{{"input", bj::object{{"workPack",
                                       bj::object{{"id", "pack.sum"},
                                                  {"title", "Sum"},
                                                  {"artifactContracts",
                                                   bj::array{bj::object{{"id", contract},
                                                                        {"required", true},
                                                                        {"kind", "json"}}}}}}}}});
  const std::string instance(made.at("id").as_string());
  const std::string project(made.at("projectId").as_string());
  exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at, project_id) SELECT 'aa-sum', tenant_id, id, '{}', 'workflow', 'wf-sum', "
      "'Sum', 'active', created_by, created_by, 't', 't', '{}' FROM companies WHERE id = '{}'",
      made.at("roleId").as_string(), project, made.at("companyId").as_string()));
  ok("opc_work_pack_instance_assign",
     bj::object{{"input", bj::object{{"id", instance},
                                     {"workflowId", "wf-sum"},
                                     {"agentAssignmentId", "aa-sum"}}}});
  const bj::value grant =
      ok("connection_upsert_grant",
         bj::object{{"input", bj::object{{"instanceId", "channel:slack"},
                                         {"resourceId", "channel:slack:conversation:c0ab"},
                                         {"capabilityId", "message.send"},
                                         {"scopeKind", "project"},
                                         {"scopeId", project}}}});

  struct Case {
    const char* name;
    bool approve;
    std::string status;
    std::string error;  // blank: none
    std::string delivery;
    std::size_t posts;  // chat.postMessage requests so far
    // The stored binding then names its send limit twice, the last value the one it allows.
    bool doubled = false;
  } cases[] = {
      {"pending approval", false, "blocked", "loop_approval_not_approved", "blocked", 0},
      {"approved", true, "success", "", "sent", 1},
      {"approved, the stored binding naming a key twice", true, "blocked",
       "scheduled_loop_authorization_required", "blocked", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value task =
        ok("scheduled_task_create",
           bj::object{{"input",
                       bj::object{{"title", "Sum"},
                                  {"prompt", "Report"},
                                  {"scheduleType", "interval"},
                                  {"scheduleValue", "600"},
                                  {"projectId", project},
                                  {"targetKind", "work_pack_instance"},
                                  {"targetRef", instance},
                                  {"executionPayloadJson",
                                   bj::object{{"deliverToChannel", true},
                                              {"channelDelivery",
                                               bj::object{{"channelId", "slack"},
                                                          {"conversationRef", "slack/channel/C0AB"},
                                                          {"connectionId", "channel:slack"},
                                                          {"dailySendBudget", 3}}}}}}}});
    const std::string task_id(task.at("id").as_string());
    const bj::value prepared =
        ok("scheduled_task_prepare_slack_approval",
           bj::object{{"input", bj::object{{"taskId", task_id},
                                           {"resourceId", "channel:slack:conversation:c0ab"},
                                           {"grantId", grant.at("id")},
                                           {"dailySendBudget", 3},
                                           {"expiresAt", "2099-06-01T10:30:00+08:00"}}}});
    if (c.approve) {
      ok("opc_approval_record_update_status",
         bj::object{{"id", prepared.at("approvalRecordId")}, {"status", "approved"}});
    }
    if (c.doubled) {
      exec(
          fmt::format("UPDATE scheduled_tasks SET execution_payload_json = "
                      "replace(execution_payload_json, '\"maxExternalSends\":1', "
                      "'\"maxExternalSends\":2,\"maxExternalSends\":1') WHERE id = '{}'",
                      task_id));
      ASSERT_NE(storage::first_column_text(fmt::format(
                    "SELECT instr(execution_payload_json, '\"maxExternalSends\":2,') FROM "
                    "scheduled_tasks WHERE id = '{}'",
                    task_id)),
                "0");
    }
    const bj::value run = ok("scheduled_task_run_now", bj::object{{"taskId", task_id}});
    ASSERT_TRUE(run.is_object());
    const std::string text = bj::serialize(run);
    EXPECT_EQ(run.at("status"), bj::value(c.status)) << text;
    EXPECT_EQ(run.at("error"), c.error.empty() ? bj::value(nullptr) : bj::value(c.error)) << text;
    EXPECT_EQ(run.at("executionRefKind"), "work_pack_instance_run") << text;
    EXPECT_EQ(run.at_pointer("/outputJson/loopContractV1/delivery/status"), bj::value(c.delivery))
        << text;
    EXPECT_EQ(text.find("xoxb-scheduled-7"), std::string::npos);
    // The loop contract keeps its members' order, as answered and as stored.
    const auto contract_keys = [](const bj::value& output) {
      std::vector<std::string> keys;
      for (const auto& member : output.at("loopContractV1").as_object())
        keys.emplace_back(member.key());
      return keys;
    };
    std::vector<std::string> expected_keys = {
        "schemaVersion", "profile",           "safeSummary", "lifecycle",       "budget",
        "recovery",      "progress",          "nextAction",  "approvalBinding", "verifier",
        "evidenceRefs",  "inspectionSummary", "delivery",    "redaction"};
    if (run.at("outputJson").at("loopContractV1").as_object().contains("escalation"))
      expected_keys.emplace_back("escalation");
    EXPECT_EQ(contract_keys(run.at("outputJson")), expected_keys) << text;
    const std::string stored = storage::first_column_text(fmt::format(
        "SELECT output_json FROM scheduled_task_runs WHERE id = '{}'", run.at("id").as_string()));
    EXPECT_EQ(contract_keys(bj::parse(stored)), expected_keys) << stored;
    const auto posts = slack.requests_to("/api/chat.postMessage");
    ASSERT_EQ(posts.size(), c.posts) << text;
    if (!c.approve || c.doubled) continue;
    EXPECT_EQ(run.at_pointer("/outputJson/loopContractV1/verifier/status"), "passed");
    const bj::value& receipt = run.at_pointer("/outputJson/loopContractV1/delivery/receipt");
    EXPECT_EQ(receipt.at("messageId"), "171.9");
    EXPECT_EQ(receipt.at("channelId"), "C0AB");
    EXPECT_EQ(receipt.at("resourceId"), "channel:slack:conversation:c0ab");
    // What goes out is the inspection's summary, never the run's own output.
    const bj::value body = bj::parse(posts.back().body);
    EXPECT_EQ(body.at("channel"), "C0AB");
    EXPECT_EQ(body.at("text"),
              "Scheduled inspection summary\nClassification: inspection_completed\nCount: 1\n"
              "Next action: Review the owner run in Nuvra if action is required.\nEvidence: "
              "Owner run checkpoint");
    EXPECT_EQ(posts.back().header("Authorization"), "Bearer xoxb-scheduled-7");
    EXPECT_EQ(
        ok("scheduled_task_slack_delivery_budget", bj::object{{"taskId", task_id}}),
        (bj::value{
            {"dailySendBudget", 3}, {"reservedOrDispatched", 1}, {"remainingSendBudget", 2}}));
  }

  // Without a channel the run keeps the target's own output: the Work Pack run as the
  // settlement within the run left it.
  const bj::value quiet =
      ok("scheduled_task_create",
         bj::object{{"input", bj::object{{"title", "Sum"},
                                         {"prompt", "Report"},
                                         {"scheduleType", "interval"},
                                         {"scheduleValue", "600"},
                                         {"projectId", project},
                                         {"targetKind", "work_pack_instance"},
                                         {"targetRef", instance},
                                         {"executionPayloadJson",
                                          bj::object{{"body", "  Count the rows  "}}}}}});
  const bj::value run = ok("scheduled_task_run_now", bj::object{{"taskId", quiet.at("id")}});
  ASSERT_TRUE(run.is_object());
  const bj::value& out = run.at("outputJson");
  EXPECT_EQ(run.at("status"), "success") << bj::serialize(run);
  const std::string pack_run(out.at("workPackRunId").as_string());
  EXPECT_EQ(out.at("workPackStatus"), "completed") << bj::serialize(out);
  EXPECT_EQ(out.at("deliverableId"), bj::value("work-pack-deliverable:" + pack_run));
  EXPECT_EQ(out.at("settle").at("runIds"), (bj::array{bj::value(pack_run)})) << bj::serialize(out);
  EXPECT_EQ(out.at("settle").at("settledCount"), 1);
  // The run's Inbox task is titled for the schedule and carries the payload's body.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(storage::first_column_text(
                *c, fmt::format("SELECT title || '|' || body FROM inbox_tasks WHERE id = '{}'",
                                std::string(out.at("inboxTaskId").as_string()))),
            "Scheduled Sum|Count the rows");
  EXPECT_EQ(slack.requests_to("/api/chat.postMessage").size(), 1u);
}

}  // namespace
}  // namespace nuvra
