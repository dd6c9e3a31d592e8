// Preparing a scheduled task's channel approval through the commands: the record and the task's
// binding written together, every refusal before anything is written, the Slack command's
// channel, the expiry normalised to UTC, a second approval replacing the first binding.
#include "commands/scheduled_tasks/channel_approval.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/company/approval_records.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_harness.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

// The fixture builds one complete chain in a fresh environment: a scheduled task, a Slack
// connection, a conversation resource, a grant for the task's project, and a payload whose
// references match those rows. A test therefore starts from a state that is accepted, and a
// refusal comes from the one thing it changed.
class ChannelApprovalTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The migrations are registered before the task is created, because the task and the inserted
    // connection rows need the app tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    st::ScheduledTaskCreateInput in;
    in.title = "Channel report";
    in.prompt = "Report";
    in.schedule_type = "interval";
    in.schedule_value = "10";
    auto made = create_scheduled_task_command(in);
    ASSERT_TRUE(made) << made.error().text();
    task_id_ = made->id;
    // The project is known only once the task exists, and the grant below has to name it.
    project_ = *made->project_id;
    // The three inserts refer to each other by id: res-1 belongs to conn-1, and grant-1 covers
    // res-1 on conn-1 for message.send. Changing an id in one place breaks the chain for the tests
    // that expect success.
    exec("INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
         "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
         "updated_at) VALUES ('conn-1', 'slack', 'app', 'provider-api', 'Slack', 'configured', "
         "'oauth', '[\"message.send\"]', '{}', 't', 't')");
    exec("INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, display_name, "
         "status, capability_ids_json, source_ref, created_at, updated_at) VALUES ('res-1', "
         "'conn-1', 'slack', 'conversation', '#ops', 'configured', '[\"message.send\"]', "
         "'slack/channel/C123', 't', 't')");
    exec(fmt::format(
        "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
        "scope_kind, scope_id, status, created_at, updated_at) VALUES ('grant-1', 'conn-1', "
        "'res-1', 'message.send', 'project', '{}', 'active', 't', 't')",
        project_));
    // The spaces around slack make the success test cover trimming of the channel id as well. The
    // keep entry has no role in the approval; it is there to show that preparing one leaves
    // unrelated delivery settings alone.
    payload_ = bj::object{{"deliverToChannel", true},
                          {"channelDelivery", bj::object{{"channelId", " slack "},
                                                         {"conversationRef", "slack/channel/C123"},
                                                         {"connectionId", "conn-1"},
                                                         {"keep", "me"}}}};
    set_payload(payload_);
  }
  // ASSERT macros return from the function they stand in, so this helper has to return void, and a
  // failure in it does not by itself end the calling test.
  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
  void set_payload(const bj::value& payload) {
    ASSERT_TRUE(st::update_scheduled_task_execution_payload(task_id_, payload));
  }
  // The defaults are accepted as they stand. The task id is padded to exercise trimming, and the
  // expiry carries an offset: 08:00 at +08:00 is 00:00 UTC on the same day, the value the first
  // test expects back.
  bj::object input(std::uint32_t budget = 5, std::string expires = "2099-01-01T08:00:00+08:00") {
    return bj::object{{"taskId", " " + task_id_ + " "}, {"resourceId", "res-1"},
                      {"grantId", "grant-1"},         {"dailySendBudget", budget},
                      {"expiresAt", expires}};
  }
  // Goes through the command table with serialized JSON rather than calling the C++ function, so
  // field names, decoding and error text are tested too. The default command has no Slack-only
  // restriction.
  testing::CommandOutcome prepare(const bj::object& in,
                                  std::string_view command = "scheduled_task_prepare_channel_approval") {
    return h_.call(std::string(command), bj::serialize(bj::object{{"input", in}}));
  }
  // Reloads the task from the store, so assertions see what was persisted and not what the command
  // replied.
  bj::value stored_payload() { return st::load_scheduled_task(task_id_)->execution_payload_json; }

  nuvra::testing::CommandHarness h_;
  std::string task_id_, project_;
  // The accepted payload is kept as a template; the refusal cases copy it and edit the copy.
  bj::value payload_;
};

TEST_F(ChannelApprovalTest, ThePreparedApprovalIsRecordedAndBoundToTheTask) {
  testing::CommandOutcome out = prepare(input());
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value result = *nuvra::json::parse(out.json);
  // Boost.JSON objects keep insertion order, so comparing this list checks the order of the
  // reply's fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& m : result.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "approvalRecordId", "approvalStatus",
                                            "expiresAt"}));
  EXPECT_EQ(result.at("approvalStatus"), "pending");
  EXPECT_EQ(result.at("expiresAt"), "2099-01-01T00:00:00+00:00") << "the same instant in UTC";
  const std::string record_id(result.at("approvalRecordId").as_string());

  const bj::value stored = stored_payload();
  const bj::object& delivery = stored.at("channelDelivery").as_object();
  EXPECT_EQ(delivery.at("dailySendBudget"), 5);
  EXPECT_EQ(delivery.at("keep"), "me");
  // Comparing the whole object means that an added or missing binding field fails here, not only a
  // wrong value. Boost.JSON ignores key order when it compares objects.
  EXPECT_EQ(delivery.at("loopApprovalV1"),
            (bj::object{{"grantId", "grant-1"},
                        {"resourceId", "res-1"},
                        {"connectorId", "slack"},
                        {"capabilityId", "message.send"},
                        {"operation", "scheduled_channel_summary"},
                        {"maxExternalSends", 1},
                        {"projectId", project_},
                        {"approvalRecordId", record_id}}));
  // The task in the reply has to carry the payload with the new binding, not the one loaded before
  // the write.
  EXPECT_EQ(result.at("task").at("executionPayloadJson"), stored);

  auto c = storage::open_app_database();
  auto record = domain::company::get_approval_record(*c, record_id);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->scope_kind, "company");
  EXPECT_EQ(record->scope_id, *record->company_id);
  EXPECT_EQ(record->trigger_kind, "scheduled_task");
  EXPECT_EQ(record->project_id, project_);
  // The record holds its own copy of the binding. It adds the task id and the normalised expiry,
  // and leaves out the record's own id, which appears only in the task's binding.
  const bj::value& copy = record->payload.at("loopApprovalV1");
  EXPECT_EQ(copy.at("scheduledTaskId").as_string(), task_id_);
  EXPECT_EQ(copy.at("expiresAt"), "2099-01-01T00:00:00+00:00");
  EXPECT_FALSE(copy.as_object().contains("approvalRecordId"));
  bool audited = false;
  // Only the ten latest audit lines are read, so this has to run soon after the prepare call.
  for (const std::string& line : storage::read_recent_manager_audit_lines(10)) {
    audited = audited ||
              line.find("task_id=" + task_id_ + ",approval_record_id=" + record_id) !=
                  std::string::npos;
  }
  EXPECT_TRUE(audited);

  // Preparing again names the new record; the first one stays.
  testing::CommandOutcome again = prepare(input(7));
  ASSERT_TRUE(again.ok) << again.json;
  const std::string second(nuvra::json::parse(again.json)->at("approvalRecordId").as_string());
  EXPECT_NE(second, record_id);
  EXPECT_EQ(
      stored_payload().at("channelDelivery").at("loopApprovalV1").at("approvalRecordId").as_string(),
      second);
  EXPECT_TRUE(domain::company::get_approval_record(*c, record_id));
}

TEST_F(ChannelApprovalTest, EveryRefusalComesBeforeAnythingIsWritten) {
  // Each case breaks one thing in the input or the payload and names the exact error. The budgets
  // 0 and 101 sit just outside the accepted 1 to 100, so they pin both ends of the range.
  struct Case {
    std::function<void(bj::object&, bj::object&)> change;
    std::string error;
  } cases[] = {
      {[](bj::object& in, bj::object&) { in["taskId"] = "  "; },
       "scheduled_loop_approval_input_required"},
      {[](bj::object& in, bj::object&) { in["grantId"] = ""; },
       "scheduled_loop_approval_input_required"},
      {[](bj::object& in, bj::object&) { in["dailySendBudget"] = 0; },
       "scheduled_daily_send_budget_required"},
      {[](bj::object& in, bj::object&) { in["dailySendBudget"] = 101; },
       "scheduled_daily_send_budget_required"},
      {[](bj::object& in, bj::object&) { in["expiresAt"] = "2020-01-01T00:00:00Z"; },
       "scheduled_loop_approval_expiry_invalid"},
      {[](bj::object& in, bj::object&) { in["expiresAt"] = "tomorrow"; },
       "scheduled_loop_approval_expiry_invalid"},
      {[](bj::object&, bj::object& p) { p["deliverToChannel"] = false; },
       "scheduled_loop_channel_delivery_required"},
      {[](bj::object&, bj::object& p) { p["channelDelivery"].as_object()["channelId"] = "discord"; },
       "scheduled_loop_channel_delivery_required"},
      {[](bj::object&, bj::object& p) { p["channelDelivery"].as_object().erase("conversationRef"); },
       "scheduled_loop_channel_conversation_required"},
      {[](bj::object&, bj::object& p) { p["channelDelivery"].as_object()["connectionId"] = " "; },
       "scheduled_loop_channel_connection_required"},
      {[](bj::object&, bj::object& p) {
         // res-1 still exists here, but its source_ref is slack/channel/C123, so the resource no
         // longer belongs to the conversation the task names.
         p["channelDelivery"].as_object()["conversationRef"] = "slack/channel/OTHER";
       },
       "scheduled_loop_channel_resource_unavailable"},
      {[](bj::object& in, bj::object&) { in["resourceId"] = "res-2"; },
       "scheduled_loop_channel_resource_unavailable"},
      {[](bj::object& in, bj::object&) { in["grantId"] = "grant-2"; },
       "scheduled_loop_channel_grant_unavailable"},
  };
  for (const Case& c : cases) {
    // Both objects are rebuilt for each case and the payload is stored again, so one case's change
    // cannot leak into the next.
    bj::object in = input();
    bj::object payload = payload_.as_object();
    c.change(in, payload);
    set_payload(payload);
    testing::CommandOutcome out = prepare(in);
    EXPECT_FALSE(out.ok) << c.error;
    EXPECT_EQ(out.error(), c.error);
    // The cases edit fields inside channelDelivery but leave the object itself in place, so at()
    // finds it in each of them. A missing loopApprovalV1 shows that the refusal came before the
    // binding was written.
    EXPECT_FALSE(stored_payload().at("channelDelivery").as_object().contains("loopApprovalV1"))
        << c.error;
  }
  set_payload(payload_);
  bj::value wechat = payload_;
  // WeChat is an accepted channel in general, so these two errors come from the Slack commands'
  // own filter. The payload has no dailySendBudget either, which shows that the channel is checked
  // before the budget.
  wechat.at("channelDelivery").as_object()["channelId"] = "wechat";
  set_payload(wechat);
  EXPECT_EQ(prepare(input(), "scheduled_task_prepare_slack_approval").error(),
            "scheduled_loop_channel_delivery_required");
  EXPECT_EQ(h_.call("scheduled_task_slack_delivery_budget",
                    bj::serialize(bj::object{{"taskId", task_id_}}))
                .error(),
            "scheduled_loop_channel_delivery_required");
}

TEST_F(ChannelApprovalTest, AFailedPayloadStoreLeavesNoPendingApproval) {
  // The trigger refuses only updates of the payload column, so inserting the approval record is
  // not itself blocked. That is the interesting case: the first write can work while the second
  // one fails.
  exec("CREATE TRIGGER refuse_payload BEFORE UPDATE OF execution_payload_json ON scheduled_tasks "
       "BEGIN SELECT RAISE(ABORT, 'payload store refused'); END");
  testing::CommandOutcome out = prepare(input());
  ASSERT_FALSE(out.ok);
  EXPECT_NE(out.error().find("payload store refused"), std::string::npos) << out.error();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto count = c->prepare("SELECT COUNT(*) FROM approval_records");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->column_int64(0), 0) << "no approval outlives the failed binding";
  EXPECT_FALSE(stored_payload().at("channelDelivery").as_object().contains("loopApprovalV1"));
  // An audit line naming the record would point at an approval that does not exist.
  for (const std::string& line : storage::read_recent_manager_audit_lines(10)) {
    EXPECT_EQ(line.find("approval_record_id="), std::string::npos) << line;
  }

  // The same input succeeds once the trigger is gone, so the failed attempt left nothing behind
  // that stops a retry.
  exec("DROP TRIGGER refuse_payload");
  EXPECT_TRUE(prepare(input()).ok);
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
