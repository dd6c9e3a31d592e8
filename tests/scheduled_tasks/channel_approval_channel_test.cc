// A Slack task's daily send budget and its loop approval through the outside test channel of
// head-less nuvra_desktop: the budget readouts, the approval against configured resources and
// grants, the refusals in their order, the read-only guard, and what a restart keeps.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "scheduled_channel_fixture.h"
#include "storage/app_database.h"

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

}  // namespace
}  // namespace nuvra
