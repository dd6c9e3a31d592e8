// The channel approval binding built from a task, its validity and owner scope, and the
// approval check against records and routes that differ from the approved one in one place.
#include "commands/scheduled_tasks/approval_binding.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;

// An accepted WeChat binding that the tests change one member at a time. The approval id carries
// blanks on purpose, so a successful build also shows the trimming.
json::object stored_binding() {
  return json::object{{"connectorId", "wechat"},
                      {"capabilityId", "message.send"},
                      {"operation", "scheduled_channel_summary"},
                      {"maxExternalSends", 1},
                      {"approvalRecordId", " appr-1 "},
                      {"grantId", "grant-1"},
                      {"resourceId", "res-1"},
                      {"projectId", "p1"}};
}

// Places the binding where the builder looks for it, under "/channelDelivery/loopApprovalV1". Only
// the parsed payload is filled in and not its text, so the check for repeated members stays out of
// these tests.
st::ScheduledTask task_with(json::object binding, std::optional<std::string> project = "p1") {
  st::ScheduledTask task;
  task.id = "sched_t";
  task.project_id = std::move(project);
  task.execution_payload_json =
      json::object{{"channelDelivery", json::object{{"loopApprovalV1", std::move(binding)}}}};
  return task;
}

st::ScheduledTaskRun run() {
  st::ScheduledTaskRun r;
  r.id = "sched_run_r";
  return r;
}

// Task project and channel default to the values in stored_binding, so a case has to name only
// what it wants to differ.
Result<LoopExternalWriteApprovalBinding> build(json::object binding, std::string channel = "wechat",
                                               std::optional<std::string> project = "p1") {
  return build_channel_approval_binding(task_with(std::move(binding), std::move(project)), run(),
                                        channel);
}

// Covers the fields copied from the stored binding, those taken from the task and run, and the
// choice between the two key forms.
TEST(ApprovalBindingTest, TheBindingThisRunExpects) {
  auto binding = build(stored_binding());
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(binding->approval_record_id, "appr-1");
  // The parts after the version are connector, task id and run id, taken from the binding,
  // task_with and run().
  EXPECT_EQ(binding->idempotency_key, "scheduled-channel-summary:v1:wechat:sched_t:sched_run_r");
  EXPECT_EQ(binding->scheduled_task_run_id, "sched_run_r");
  EXPECT_EQ(binding->max_external_sends, 1u);
  EXPECT_EQ(binding->role_id, std::nullopt);
  // Slack may use its own operation, with its own key form; WeChat may not.
  json::object slack = stored_binding();
  // Connector and channel have to change together, since the builder compares them; the operation
  // then picks the key form.
  slack["connectorId"] = "slack";
  slack["operation"] = "scheduled_slack_summary";
  EXPECT_EQ(build(slack, "slack")->idempotency_key,
            "scheduled-slack-summary:v1:sched_t:sched_run_r");
  slack["operation"] = "scheduled_channel_summary";
  EXPECT_EQ(build(slack, "slack")->idempotency_key,
            "scheduled-channel-summary:v1:slack:sched_t:sched_run_r");
  json::object wechat = stored_binding();
  wechat["operation"] = "scheduled_slack_summary";
  // The operation is present and the connector matches the channel, so the refusal comes from the
  // final validity check of the assembled binding.
  EXPECT_EQ(build(wechat).error().text(), "scheduled_loop_authorization_required");
}

// Each case makes one change to a binding that would be accepted, so the expected code belongs to
// that change alone. The two codes separate a faulty authorization from an owner that does not fit
// the task.
TEST(ApprovalBindingTest, RefusedBindings) {
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::string error;
  };
  // "another connector" stores Slack while the build still asks for WeChat. "role only on a
  // project task" does name an owner, but its absent project differs from the task's "p1", so it
  // fails on scope.
  const std::vector<Case> cases = {
      {"two sends", [](auto& b) { b["maxExternalSends"] = 2; },
       "scheduled_loop_authorization_required"},
      {"fractional sends", [](auto& b) { b["maxExternalSends"] = 1.5; },
       "scheduled_loop_authorization_required"},
      {"reads", [](auto& b) { b["capabilityId"] = "message.read"; },
       "scheduled_loop_authorization_required"},
      {"another connector", [](auto& b) { b["connectorId"] = "slack"; },
       "scheduled_loop_authorization_required"},
      {"no approval id", [](auto& b) { b.erase("approvalRecordId"); },
       "scheduled_loop_authorization_required"},
      {"blank grant", [](auto& b) { b["grantId"] = "  "; },
       "scheduled_loop_authorization_required"},
      {"no owner", [](auto& b) { b.erase("projectId"); }, "scheduled_owner_scope_required"},
      {"role only on a project task",
       [](auto& b) {
         b.erase("projectId");
         b["roleId"] = "r1";
       },
       "scheduled_owner_scope_required"},
      {"another project", [](auto& b) { b["projectId"] = "p2"; }, "scheduled_owner_scope_required"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that changes do not add up.
    json::object b = stored_binding();
    c.change(b);
    auto built = build(b);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().text(), c.error) << c.name;
  }
  json::object role = stored_binding();
  role.erase("projectId");
  role["roleId"] = " r1 ";
  // The same role-only binding as in the refused case, now on a task without a project: both
  // projects are absent, so they match. The role id " r1 " comes out trimmed.
  auto scoped = build(role, "wechat", std::nullopt);
  ASSERT_TRUE(scoped) << scoped.error().text();
  EXPECT_EQ(resolve_channel_owner_scope(*scoped)->owner_kind, "role");
  EXPECT_EQ(resolve_channel_owner_scope(*scoped)->owner_id, "r1");
  EXPECT_EQ(resolve_channel_owner_scope(*build(stored_binding()))->owner_kind, "project");
}

// Holds a binding, a route and an approval that agree with each other, so check() passes until a
// test changes something. The members are public because the case lambdas reach them through an
// ApprovalCheckTest reference, which protected access would not allow from the derived test
// classes.
class ApprovalCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    binding_ = *build(stored_binding());
    // The route repeats the binding's capability, connector and project; the resource may read as
    // well as send, so extra capabilities do no harm.
    route_ = single_resource_route("message.send", "wechat", {"message.read", "message.send"},
                                   "project", "p1");
    json::object approved = stored_binding();
    approved["scheduledTaskId"] = "sched_t";
    // Run id and idempotency key differ from the binding's on purpose: an approval is given once
    // for the task, and later runs must still match it.
    approved["scheduledTaskRunId"] = "another-run";
    approved["idempotencyKey"] = "another-key";
    // The same instant as the record's expiry in another notation: 02:00 at +02:00 is 00:00 UTC.
    // The check must therefore compare times and not text.
    approved["expiresAt"] = "2026-06-01T02:00:00+02:00";
    approval_ = ApprovalRecordView{.id = "appr-1",
                                   .status = "approved",
                                   .expires_at = "2026-06-01T00:00:00Z",
                                   .payload = json::object{{"loopApprovalV1", approved}},
                                   .trigger_kind = "scheduled_task",
                                   .project_id = "p1",
                                   .scope_kind = "project",
                                   .scope_id = "p1"};
  }
  std::optional<std::string> check() {
    return check_loop_approval(binding_, approval_, route_, now_);
  }
  // Returns a reference into the record's payload, so a case can change what was approved and
  // leave binding and route as they are.
  json::object& approved() { return approval_.payload.at("loopApprovalV1").as_object(); }

  LoopExternalWriteApprovalBinding binding_;
  ResolvedConnectionRoute route_;
  ApprovalRecordView approval_;
  // One month before the approval expires, so expiry plays no part unless a test moves this or the
  // expiry.
  Timestamp now_ = *parse_rfc3339("2026-05-01T00:00:00Z");
};

TEST_F(ApprovalCheckTest, OneApprovalServesEveryRunUntilItExpires) {
  EXPECT_EQ(check(), std::nullopt);
  // Status is compared without regard to case or surrounding blanks. The change stays in place for
  // the checks that follow.
  approval_.status = "  APPROVED ";
  EXPECT_EQ(check(), std::nullopt);
  // A company-wide approval also covers the project, even though its scope id still reads "p1".
  approval_.scope_kind = "company";
  EXPECT_EQ(check(), std::nullopt);
  // Exactly the expiry instant, the first moment at which the approval no longer counts.
  now_ = *parse_rfc3339("2026-06-01T00:00:00Z");
  EXPECT_EQ(check(), "loop_approval_expired") << "an expiry at this instant has passed";
}

// Maintainers can read the meaning of each code from this table: every case departs from the
// agreeing set in one place, on the side of the record, the approved payload or the route.
TEST_F(ApprovalCheckTest, EachDifferenceHasItsCode) {
  struct Case {
    std::string name;
    std::function<void(ApprovalCheckTest&)> change;
    std::string code;
  };
  // Changes on either side lead to the same code: a different grant id in the route and a missing
  // one in the approved payload both give "loop_grant_mismatch". An absent or unreadable expiry on
  // the record counts as expired, whereas one missing from the payload is a payload mismatch.
  const std::vector<Case> cases = {
      {"another record", [](auto& t) { t.approval_.id = "appr-2"; }, "loop_approval_missing"},
      {"pending", [](auto& t) { t.approval_.status = "pending"; }, "loop_approval_not_approved"},
      {"no expiry", [](auto& t) { t.approval_.expires_at.reset(); }, "loop_approval_expired"},
      {"bad expiry", [](auto& t) { t.approval_.expires_at = "June"; }, "loop_approval_expired"},
      {"another task", [](auto& t) { t.approved()["scheduledTaskId"] = "x"; },
       "loop_approval_payload_mismatch"},
      {"grant id", [](auto& t) { t.route_.grant.id = "grant-2"; }, "loop_grant_mismatch"},
      {"grant of another connection", [](auto& t) { t.route_.grant.instance_id = "conn-2"; },
       "loop_grant_mismatch"},
      {"grant scope", [](auto& t) { t.route_.scope_match.scope_id = "p2"; }, "loop_grant_mismatch"},
      {"approved grant", [](auto& t) { t.approved().erase("grantId"); }, "loop_grant_mismatch"},
      {"no resource", [](auto& t) { t.route_.resource.reset(); }, "loop_resource_mismatch"},
      {"grant of no resource", [](auto& t) { t.route_.grant.resource_id.reset(); },
       "loop_resource_mismatch"},
      {"approved resource", [](auto& t) { t.approved()["resourceId"] = "res-2"; },
       "loop_resource_mismatch"},
      {"connection not configured", [](auto& t) { t.route_.instance.status = "error"; },
       "loop_capability_mismatch"},
      {"resource cannot send", [](auto& t) { t.route_.resource->capability_ids = {}; },
       "loop_capability_mismatch"},
      {"action", [](auto& t) { t.route_.capability_id = "message.read"; },
       "loop_capability_mismatch"},
      {"approved operation", [](auto& t) { t.approved()["operation"] = "x"; },
       "loop_operation_mismatch"},
      {"trigger", [](auto& t) { t.approval_.trigger_kind = "manual"; },
       "loop_approval_payload_mismatch"},
      {"approved expiry missing", [](auto& t) { t.approved().erase("expiresAt"); },
       "loop_approval_payload_mismatch"},
      {"approved expiry another instant",
       [](auto& t) { t.approved()["expiresAt"] = "2026-06-01T00:00:01Z"; },
       "loop_approval_payload_mismatch"},
      {"approval of another project", [](auto& t) { t.approval_.project_id = "p9"; },
       "loop_approval_payload_mismatch"},
      {"approval scope of another project", [](auto& t) { t.approval_.scope_id = "p9"; },
       "loop_approval_payload_mismatch"},
      {"approved sends", [](auto& t) { t.approved()["maxExternalSends"] = 2; },
       "loop_approval_payload_mismatch"},
  };
  for (const Case& c : cases) {
    // Called by hand to rebuild binding, route and approval, because GoogleTest runs it only once
    // per test and the cases would otherwise pile up. It does not reset now_, so a case that moved
    // the clock would affect those after it.
    SetUp();
    c.change(*this);
    EXPECT_EQ(check(), c.code) << c.name;
  }
  // An absent binding and an absent record give the same code as a record with another id.
  EXPECT_EQ(check_loop_approval(std::nullopt, approval_, route_, now_), "loop_approval_missing");
  EXPECT_EQ(check_loop_approval(binding_, std::nullopt, route_, now_), "loop_approval_missing");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
