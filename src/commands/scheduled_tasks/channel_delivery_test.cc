// The guarded channel send of a scheduled run against fake route, approval and send services
// on a real app.db: the sent path with its receipts, every refusal code in the order the checks
// run, each send outcome class, receipts differing in one member, a send interrupted after its
// reservation (ambiguous, never made again, then confirmed by the user), the daily budget
// across UTC midnight and two workers racing for one run.
#include "commands/scheduled_tasks/channel_delivery.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/delivery_escalation.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "commands/scheduled_tasks/scheduled_run_evidence_fixture.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "platform/time_zones.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/manager_audit_log.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;

// Answers for a binding it was told about; counts and keeps every send.
class FakeChannelServices : public ScheduledChannelServices {
 public:
  // The request is kept before route_error is looked at, so last_route_request is filled even when
  // the route is refused. The lock is needed because racing deliveries write the same optional.
  Result<ResolvedConnectionRoute> execute_connection_action_request(
      const ConnectionActionRequest& request) override {
    std::lock_guard lock(mutex);
    last_route_request = request;
    if (route_error) return fail("no route");
    return route;
  }
  // The id asked for is ignored: a test decides the answer through the approval field alone. An
  // empty optional gives an error worded like a query that found no row, which the "no approval"
  // case expects to end as loop_approval_missing.
  Result<ApprovalRecordView> get_approval_record(std::string_view) override {
    if (!approval) return fail("Failed to read approval record: Query returned no rows");
    return *approval;
  }
  // The count goes up before anything can fail, so a call that ends in "socket closed" still
  // counts as a send. Tests that expect no send therefore prove that this method was not entered
  // at all.
  Result<ChannelSendOutcome> run_blocking_channel_action(
      const ChannelMessageSendInput& input) override {
    ++sends;
    {
      std::lock_guard lock(mutex);
      last_send = input;
    }
    // The sleep comes after the lock's block has closed. Holding the mutex through it would make
    // two senders wait for one another here, and the race test needs a second send to be free to
    // overlap the first.
    if (send_delay.count() > 0) std::this_thread::sleep_for(send_delay);
    if (send_error) return fail("socket closed");
    return outcome;
  }

  ResolvedConnectionRoute route;
  std::optional<ApprovalRecordView> approval;
  // Read without the mutex when a send returns, so a test has to set it before a delivery starts
  // and leave it alone while worker threads run.
  ChannelSendOutcome outcome;
  bool route_error = false;
  bool send_error = false;
  std::chrono::milliseconds send_delay{0};
  // Atomic because it is raised outside the mutex, by whichever thread is sending.
  std::atomic<int> sends{0};
  std::optional<ChannelMessageSendInput> last_send;
  std::optional<ConnectionActionRequest> last_route_request;
  // Racing deliveries resolve their routes at once; the kept copies must not tear.
  std::mutex mutex;
};

// Public, so the case tables' arrangements can reach it.
class ChannelDeliveryTest : public testing::TestEnvironment {
 public:
  // Time stands still at this instant until a test moves it. Expiry checks and the budget's day
  // are measured against it: an approval that expires at exactly 10:00:00+00:00 has already run
  // out.
  ChannelDeliveryTest() : clock_(*parse_rfc3339("2026-03-02T10:00:00+00:00")) {}

  // The order matters: the migrations are registered before the first task is created, and the
  // task comes before the payload because the binding must carry the project id that creation
  // hands back.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    st::ScheduledTaskCreateInput in;
    in.title = "Channel report";
    in.prompt = "Report";
    in.schedule_type = "interval";
    in.schedule_value = "10";
    auto made = create_scheduled_task_command(in);
    ASSERT_TRUE(made) << made.error().text();
    project_ = *made->project_id;
    // The spaces around "slack" are deliberate: the sent path expects the trimmed id in the send,
    // while "Slack" with a capital is refused. The last part of conversationRef, C123, is the
    // channel id that a good receipt has to name.
    payload_ = json::object{
        {"deliverToChannel", true},
        {"channelDelivery",
         json::object{{"channelId", " slack "},
                      {"conversationRef", "slack/channel/C123"},
                      {"connectionId", "conn-1"},
                      {"dailySendBudget", 100},
                      {"loopApprovalV1", json::object{{"connectorId", "slack"},
                                                      {"capabilityId", "message.send"},
                                                      {"operation", "scheduled_channel_summary"},
                                                      {"maxExternalSends", 1},
                                                      {"approvalRecordId", "appr-1"},
                                                      {"grantId", "grant-1"},
                                                      {"resourceId", "res-1"},
                                                      {"projectId", project_}}}}}};
    // The payload goes through the store and task_ takes the stored row, so deliveries work from
    // what was saved. reset_services comes last because the approval it builds quotes task_.id and
    // project_.
    auto updated = st::update_scheduled_task_execution_payload(made->id, payload_);
    ASSERT_TRUE(updated) << updated.error().text();
    task_ = *updated;
    base_payload_ = payload_;
    reset_services();
  }

  // Services that approve and deliver the task's binding.
  void reset_services() {
    // A new object rather than a cleaned one: the send count returns to 0 and all error flags,
    // delays and kept requests are gone, so a table case can compare sends with an absolute
    // number.
    services_ = std::make_shared<FakeChannelServices>();
    services_->route =
        single_resource_route("message.send", "slack", {"message.send"}, "project", project_);
    // The record and its payload write one instant in two ways: 01:00 at +01:00 is 00:00 at
    // +00:00. The sent path passes with this pair, so the two expiries are compared as times, not
    // as text.
    const std::string expires = "2026-12-31T00:00:00+00:00";
    // These values also pin what is tolerated. The status " Approved " passes despite its capital
    // and spaces, and the payload names "an-earlier-run", so one approval covers later runs of the
    // same task.
    services_->approval = ApprovalRecordView{
        .id = "appr-1",
        .status = " Approved ",
        .expires_at = expires,
        .payload = json::object{{"loopApprovalV1",
                                 json::object{{"scheduledTaskId", task_.id},
                                              {"scheduledTaskRunId", "an-earlier-run"},
                                              {"grantId", "grant-1"},
                                              {"resourceId", "res-1"},
                                              {"operation", "scheduled_channel_summary"},
                                              {"connectorId", "slack"},
                                              {"capabilityId", "message.send"},
                                              {"maxExternalSends", 1},
                                              {"projectId", project_},
                                              {"expiresAt", "2026-12-31T01:00:00+01:00"}}}},
        .trigger_kind = "scheduled_task",
        .project_id = project_,
        .scope_kind = "company",
        .scope_id = "co-1"};
    services_->outcome = sent_outcome();
    install_scheduled_channel_services(services_);
  }
  // Uninstalls the fake so that the next test does not start with this one's answers.
  void TearDown() override { install_scheduled_channel_services(nullptr); }

  // The receipt is spread over two levels: status, resource, connector and conversation sit in the
  // result itself, while message id, channel id and send time sit in its "output". The connector
  // also appears on the outcome, and the mismatch test changes the two places separately.
  ChannelSendOutcome sent_outcome() const {
    ChannelSendOutcome o;
    o.connector_id = "slack";
    o.status = "sent";
    o.result = json::object{{"status", "sent"},
                            {"resourceId", "res-1"},
                            {"connectorId", "slack"},
                            {"conversationRef", "slack/channel/C123"},
                            {"output", json::object{{"messageId", "m-1"},
                                                    {"channelId", "C123"},
                                                    {"sentAt", "2026-03-02T10:00:01+00:00"}}}};
    return o;
  }

  // Saves the given payload and replaces task_ with the stored row. deliver hands task_ over, so
  // without that assignment a delivery would still run on the old settings. payload_ itself is
  // left as it was.
  void set_payload(const json::value& payload) {
    auto updated = st::update_scheduled_task_execution_payload(task_.id, payload);
    ASSERT_TRUE(updated) << updated.error().text();
    task_ = *updated;
  }
  // A reference into payload_, not into the store: an edit made through it has no effect on a
  // delivery until set_payload saves it. Assigning payload_ anew makes an earlier reference
  // unusable.
  json::object& delivery() { return payload_.at("channelDelivery").as_object(); }
  json::object& binding() { return delivery().at("loopApprovalV1").as_object(); }

  // A running owner run with the chat evidence its outcome names.
  st::ScheduledTaskRun start_run(std::string request = "r") {
    // The counter makes each request text differ within a test: r0, then r1, and so on. EXPECT is
    // used because gtest's ASSERT macros return from the function without a value, which a
    // function returning a run cannot do.
    auto run = st::start_scheduled_task_owner_run(task_, "manual", request + std::to_string(n_++));
    EXPECT_TRUE(run) << run.error().text();
    chat_evidence(*run);
    return *run;
  }
  void chat_evidence(const st::ScheduledTaskRun& run) {
    run_fixtures::write_chat_evidence(task_.id, run.id, project_);
  }
  // The evidence reference is built from the run's id and has to agree with what chat_evidence
  // wrote for that run. The "done" text is raw task output: it shows up in the run's output when
  // no channel is used, but not in a channel message.
  static st::ScheduledTaskExecutionOutcome chat_outcome(const st::ScheduledTaskRun& run) {
    return {"success", std::string("chat_run"), "scheduled-chat:" + run.id, std::nullopt,
            json::object{{"resultText", "done"}}};
  }
  // Passes the id rather than the run, so calling it again with the same, by now outdated, copy is
  // a fair second finish: the delivery re-reads the current state. Rescheduling is off, which
  // keeps next-run times out of these checks.
  Result<st::ScheduledTaskRun> deliver(const st::ScheduledTaskRun& run) {
    return deliver_scheduled_run_to_channel(task_, run.id, chat_outcome(run), false);
  }
  // Opens its own connection, so it sees what was committed to the database. If opening fails, the
  // error text comes back in place of the value and shows up in the failed comparison.
  std::string text(std::string_view sql) {
    auto c = storage::open_app_database();
    return c ? storage::first_column_text(*c, sql) : c.error().text();
  }
  static std::string delivery_status(const st::ScheduledTaskRun& run) {
    boost::system::error_code ec;
    const json::value* v = run.output_json.find_pointer("/loopContractV1/delivery/status", ec);
    return v && v->is_string() ? std::string(v->get_string()) : "<none>";
  }
  // Counts the inbox entries tied to this run. A run that is finished more than once should still
  // show "1", as text, since the value comes straight from the first column.
  std::string escalations(const st::ScheduledTaskRun& run) {
    return text(
        fmt::format("SELECT COUNT(1) FROM inbox_tasks WHERE source = "
                    "'scheduled_loop_escalation' AND source_message_id = '{}'",
                    run.id));
  }

  // Declaration order matters: installed_ holds a reference to clock_, so the clock must be built
  // first. Members are destroyed in reverse, which takes the clock out of use before it goes away.
  ManualClock clock_;
  ScopedClockForTesting installed_{clock_};
  // Pins the local zone, so results do not depend on the machine the test runs on.
  platform::ScopedLocalTimeZone utc_{"UTC"};
  std::string project_;
  json::value payload_;
  // The untouched payload from SetUp. Table tests copy from it before each change, so that the
  // damage of one case does not carry over into the next.
  json::value base_payload_;
  st::ScheduledTask task_;
  std::shared_ptr<FakeChannelServices> services_;
  int n_ = 0;
};

TEST_F(ChannelDeliveryTest, ASendWithEveryCheckPassedCompletesTheRunWithItsReceipt) {
  const st::ScheduledTaskRun run = start_run();
  auto delivered = deliver(run);
  ASSERT_TRUE(delivered) << delivered.error().text();
  EXPECT_EQ(delivered->status, "success") << json::serialize(delivered->output_json);
  EXPECT_EQ(services_->sends.load(), 1);
  const ChannelMessageSendInput& send = *services_->last_send;
  EXPECT_EQ(send.channel_id, "slack");
  EXPECT_EQ(send.conversation_ref, "slack/channel/C123");
  // The message is the fixed inspection summary and not the run's own "done" text. Together with
  // rawOutputIncluded being false, this pins the rule that raw output does not leave through the
  // channel.
  EXPECT_EQ(send.text, inspection_summary_text());
  EXPECT_EQ(send.owner_kind, "project");
  EXPECT_EQ(send.grant_id, "grant-1");
  // The key is made of the channel, the task and the run, with nothing random or time-based in it.
  // A repeated pass over the same run arrives at the same key and can recognise an earlier receipt
  // by it.
  EXPECT_EQ(send.binding.idempotency_key,
            fmt::format("scheduled-channel-summary:v1:slack:{}:{}", task_.id, run.id));
  EXPECT_EQ(send.parameters.at("rawOutputIncluded"), false);
  EXPECT_EQ(services_->last_route_request->resource_refs,
            std::vector<std::string>{"slack/channel/C123"});
  const json::value& contract = delivered->output_json.at("loopContractV1");
  EXPECT_EQ(contract.at("lifecycle").at("state"), "completed");
  EXPECT_EQ(contract.at("nextAction"), "review_completed_run");
  EXPECT_EQ(contract.at("delivery").at("status"), "sent");
  EXPECT_EQ(contract.at("delivery").at("receipt").at("messageId"), "m-1");
  EXPECT_EQ(contract.at("delivery").at("receipt").at("resourceId"), "res-1");
  EXPECT_EQ(contract.at("budget").at("externalSendsUsed"), 1);
  EXPECT_EQ(contract.at("verifier").at("status"), "passed");
  // The provider's message id is also kept as a receipt row of the execution run, so the send can
  // be traced without reading the contract in the run output.
  EXPECT_EQ(text(fmt::format("SELECT external_ref FROM execution_receipts WHERE run_id = '{}' AND "
                             "effect_kind = 'channel.message.send'",
                             run.id)),
            "m-1");
  EXPECT_EQ(text(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", run.id)),
            "completed");
  EXPECT_EQ(text(fmt::format("SELECT last_status FROM scheduled_tasks WHERE id = '{}'", task_.id)),
            "success");
  // Finished: a second finish of the same run returns it and sends nothing.
  EXPECT_EQ(deliver(run)->status, "success");
  EXPECT_EQ(services_->sends.load(), 1);
}

TEST_F(ChannelDeliveryTest, EveryRefusalCodeInTheOrderTheChecksRun) {
  struct Case {
    std::string name;
    std::function<void(ChannelDeliveryTest&)> arrange;
    std::string code;
  };
  // Each row starts from a delivery that would succeed and spoils one setting or one service
  // answer. The edges are chosen: an expiry equal to the clock is expired, a conversation that is
  // blank after its prefix has no resource, and budgets of "5", 101 and 2.5 are all unusable.
  const std::vector<Case> cases = {
      {"no delivery object", [](auto& t) { t.payload_.as_object()["channelDelivery"] = 1; },
       "scheduled_channel_delivery_missing"},
      {"capital S", [](auto& t) { t.delivery()["channelId"] = "Slack"; },
       "scheduled_channel_unsupported"},
      {"binding of two sends", [](auto& t) { t.binding()["maxExternalSends"] = 2; },
       "scheduled_loop_authorization_required"},
      {"binding of reads", [](auto& t) { t.binding()["capabilityId"] = "message.read"; },
       "scheduled_loop_authorization_required"},
      {"blank approval id", [](auto& t) { t.binding()["approvalRecordId"] = " "; },
       "scheduled_loop_authorization_required"},
      {"role only on a project task",
       [](auto& t) {
         // The binding now names a role while the task belongs to a project. An owner of the wrong
         // kind is refused even though the binding does have an owner.
         t.binding().erase("projectId");
         t.binding()["roleId"] = "role-1";
       },
       "scheduled_owner_scope_required"},
      {"empty channel", [](auto& t) { t.delivery()["conversationRef"] = "slack/channel/  "; },
       "scheduled_channel_resource_required"},
      {"no connection", [](auto& t) { t.delivery()["connectionId"] = "  "; },
       "scheduled_channel_connection_required"},
      {"no route", [](auto& t) { t.services_->route_error = true; },
       "scheduled_slack_route_unavailable"},
      {"no approval", [](auto& t) { t.services_->approval.reset(); }, "loop_approval_missing"},
      {"pending approval", [](auto& t) { t.services_->approval->status = "pending"; },
       "loop_approval_not_approved"},
      {"expired now",
       [](auto& t) { t.services_->approval->expires_at = "2026-03-02T10:00:00+00:00"; },
       "loop_approval_expired"},
      {"another task approved",
       [](auto& t) {
         t.services_->approval->payload.at("loopApprovalV1").as_object()["scheduledTaskId"] = "x";
       },
       "loop_approval_payload_mismatch"},
      {"suspended grant", [](auto& t) { t.services_->route.grant.status = "suspended"; },
       "loop_grant_mismatch"},
      {"another resource", [](auto& t) { t.services_->route.resource->status = "disabled"; },
       "loop_resource_mismatch"},
      {"no send capability",
       [](auto& t) { t.services_->route.instance.capability_ids = {"message.read"}; },
       "loop_capability_mismatch"},
      {"another operation",
       [](auto& t) {
         t.services_->approval->payload.at("loopApprovalV1").as_object()["operation"] = "other";
       },
       "loop_operation_mismatch"},
      {"approval expiry restated differently",
       [](auto& t) {
         // Only the restated expiry changes; the record keeps 2026-12-31. Both dates lie well
         // after the clock, so the refusal comes from the disagreement and not from an expired
         // approval.
         t.services_->approval->payload.at("loopApprovalV1").as_object()["expiresAt"] =
             "2026-12-30T00:00:00+00:00";
       },
       "loop_approval_payload_mismatch"},
      {"budget as text", [](auto& t) { t.delivery()["dailySendBudget"] = "5"; },
       "scheduled_daily_send_budget_required"},
      {"budget 101", [](auto& t) { t.delivery()["dailySendBudget"] = 101; },
       "scheduled_daily_send_budget_required"},
      {"budget 2.5", [](auto& t) { t.delivery()["dailySendBudget"] = 2.5; },
       "scheduled_daily_send_budget_required"},
  };
  // Order inside the loop matters: payload and services are restored first, then spoiled, then
  // saved, and only then does a run start, because start_run and deliver both use the task_ that
  // set_payload replaces.
  for (const Case& c : cases) {
    payload_ = base_payload_;
    reset_services();
    c.arrange(*this);
    set_payload(payload_);
    const st::ScheduledTaskRun run = start_run();
    auto ended = deliver(run);
    ASSERT_TRUE(ended) << c.name << ": " << ended.error().text();
    EXPECT_EQ(ended->status, "blocked") << c.name;
    EXPECT_EQ(ended->error, c.code) << c.name;
    EXPECT_EQ(delivery_status(*ended), "blocked") << c.name;
    // An absolute 0 works here because reset_services gave this case a new fake. It shows that the
    // refusal came before the send and not as a result of it.
    EXPECT_EQ(services_->sends.load(), 0) << c.name;
    EXPECT_EQ(ended->output_json.at("loopContractV1").at("escalation").at("status"), "created")
        << c.name;
    EXPECT_EQ(escalations(*ended), "1") << c.name;
    // The inbox entry repeats the exact code and adds the review recovery line. An ambiguous send
    // carries kReceiptRecoveryLine instead, as the interrupted-send test checks.
    EXPECT_EQ(
        text(fmt::format("SELECT body FROM inbox_tasks WHERE source_message_id = '{}'", run.id)),
        fmt::format("Reason: {}\nRecovery: {}", c.code, kReviewRecoveryLine))
        << c.name;
    // The two records use different words: the run is "blocked", while its task keeps the attempt
    // as "failed".
    EXPECT_EQ(
        text(fmt::format("SELECT last_status FROM scheduled_tasks WHERE id = '{}'", task_.id)),
        "failed")
        << c.name;
  }
}

TEST_F(ChannelDeliveryTest, EachSendOutcomeClassEndsAsItShould) {
  struct Case {
    std::string status;
    std::optional<std::string> declared;
    std::optional<std::string> error_code;
    std::string code;
  };
  // A declared deliveryOutcome decides first: "unknown" is in doubt, "rejected" and
  // "not_attempted" are not. Without one, "failed" counts as in doubt, and so does "queued" with
  // connection_executor_failed; a bare "queued" is an ordinary dispatch failure.
  const std::vector<Case> cases = {
      {"failed", "unknown", std::nullopt, "delivery_ambiguous"},
      {"failed", "rejected", std::nullopt, "scheduled_channel_dispatch_failed"},
      {"failed", "not_attempted", std::nullopt, "scheduled_channel_dispatch_failed"},
      {"failed", std::nullopt, std::nullopt, "delivery_ambiguous"},
      {"queued", std::nullopt, "connection_executor_failed", "delivery_ambiguous"},
      {"queued", std::nullopt, std::nullopt, "scheduled_channel_dispatch_failed"},
  };
  int sends = 0;
  // The services are not reset between cases, so the count adds up: 1 after the first case, 2
  // after the second. Comparing it with ++sends shows that no case tried its send twice.
  for (const Case& c : cases) {
    ChannelSendOutcome o;
    o.connector_id = "slack";
    o.status = c.status;
    o.error_code = c.error_code;
    if (c.declared) o.details = json::object{{"deliveryOutcome", *c.declared}};
    services_->outcome = o;
    const st::ScheduledTaskRun run = start_run();
    auto ended = deliver(run);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(services_->sends.load(), ++sends);
    EXPECT_EQ(ended->status, "blocked") << c.status;
    EXPECT_EQ(ended->error, c.code) << c.status << " " << c.declared.value_or("-");
    // This one flag drives three checks. In doubt means delivery_ambiguous, reconcile_required and
    // a paused task; otherwise it is blocked, blocked and an active task. A change to one of the
    // three without the others breaks the link between run, execution record and task.
    const bool ambiguous = c.code == "delivery_ambiguous";
    EXPECT_EQ(delivery_status(*ended), ambiguous ? "delivery_ambiguous" : "blocked");
    EXPECT_EQ(text(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", run.id)),
              ambiguous ? "reconcile_required" : "blocked");
    // A doubtful send pauses the task for a person; a refused one only fails the attempt.
    EXPECT_EQ(text(fmt::format("SELECT status FROM scheduled_tasks WHERE id = '{}'", task_.id)),
              ambiguous ? "paused" : "active");
    // A doubtful case leaves the task paused, and the next row may expect "active". The status is
    // put back and task_ is read again so that the next case does not begin from the last one's
    // result.
    ASSERT_TRUE(st::update_scheduled_task_status_tx(task_.id, true));
    auto reloaded = st::load_scheduled_task(task_.id);
    task_ = *reloaded;
  }
  // A send call that fails outright may still have reached the provider.
  services_->send_error = true;
  const st::ScheduledTaskRun run = start_run();
  EXPECT_EQ(deliver(run)->error, "delivery_ambiguous");
}

TEST_F(ChannelDeliveryTest, AReceiptDifferingInOneMemberIsAMismatch) {
  struct Case {
    std::string name;
    std::function<void(ChannelSendOutcome&)> change;
  };
  // Returns a reference into the outcome it is given, so the table can edit a nested member in
  // place. The rows that use it capture it; the others change the top level and need no capture.
  auto output = [](ChannelSendOutcome& o) -> json::object& {
    return o.result.at("output").as_object();
  };
  const std::vector<Case> cases = {
      {"message id", [&](auto& o) { output(o)["messageId"] = " "; }},
      {"channel id", [&](auto& o) { output(o)["channelId"] = "C999"; }},
      {"send time", [&](auto& o) { output(o)["sentAt"] = "a moment ago"; }},
      {"resource", [](auto& o) { o.result.as_object()["resourceId"] = "res-2"; }},
      {"connector", [](auto& o) { o.result.as_object()["connectorId"] = "wechat"; }},
      {"conversation",
       [](auto& o) { o.result.as_object()["conversationRef"] = "slack/channel/X"; }},
      {"result status", [](auto& o) { o.result.as_object()["status"] = "queued"; }},
      {"outcome connector", [](auto& o) { o.connector_id = "teams"; }},
  };
  // Each case edits a new good outcome, so exactly one member is wrong. "C999", for example, is a
  // well-formed channel id and fails only because the conversation is C123.
  for (const Case& c : cases) {
    ChannelSendOutcome o = sent_outcome();
    c.change(o);
    services_->outcome = o;
    const st::ScheduledTaskRun run = start_run();
    auto ended = deliver(run);
    ASSERT_TRUE(ended) << ended.error().text();
    // Here the code and the delivery status are the same word, unlike an ordinary refusal, whose
    // status is plain "blocked". The send did report success, so the record must show that it was
    // the proof that failed.
    EXPECT_EQ(ended->error, "delivery_receipt_mismatch") << c.name;
    EXPECT_EQ(delivery_status(*ended), "delivery_receipt_mismatch") << c.name;
    // A mismatch ends as "blocked" and not as "reconcile_required", the state of a doubtful send.
    // That is in line with a mismatched run not being open to the user's confirmation.
    EXPECT_EQ(text(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", run.id)),
              "blocked");
    ASSERT_TRUE(st::update_scheduled_task_status_tx(task_.id, true));
  }
}

TEST_F(ChannelDeliveryTest, AnInterruptedSendIsNeverMadeAgainAndTheUserConfirmsIt) {
  const st::ScheduledTaskRun run = start_run();
  // What a pass killed between its reservation and its send leaves behind.
  auto reservation = st::reserve_channel_dispatch(
      task_.id, run.id, 1,
      json::object{
          {"loopContractV1", json::object{{"delivery", json::object{{"status", "dispatching"}}}}}});
  // The reservation must really have been taken here. Were it refused, the next pass could reserve
  // for itself and send, and the test would no longer show an interrupted send.
  ASSERT_EQ(reservation,
            Result<st::ChannelDispatchReservation>(st::ChannelDispatchReservation::kReserved));
  // The pass finds "dispatching" with no receipt. It cannot tell whether the message went out, so
  // it ends the run as ambiguous without calling the send service, which would have answered with
  // success.
  auto ended = deliver(run);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(services_->sends.load(), 0);
  EXPECT_EQ(ended->status, "blocked");
  EXPECT_EQ(ended->error, "delivery_ambiguous");
  const json::value& contract = ended->output_json.at("loopContractV1");
  EXPECT_EQ(contract.at("nextAction"), "review_delivery_uncertain");
  // The inbox id is taken from the contract and then used in the queries, which proves that the
  // stored link leads to the real entry.
  const std::string inbox_id(contract.at("escalation").at("inboxTaskId").as_string());
  EXPECT_EQ(text(fmt::format("SELECT body FROM inbox_tasks WHERE id = '{}'", inbox_id)),
            fmt::format("Reason: delivery_ambiguous\nRecovery: {}", kReceiptRecoveryLine));
  EXPECT_EQ(
      text(fmt::format("SELECT title || '|' || kind || '|' || priority || '|' || status || "
                       "'|' || source_session_key FROM inbox_tasks WHERE id = '{}'",
                       inbox_id)),
      "Scheduled Channel delivery needs review|scheduled_result|high|open|scheduled:" + task_.id);
  // COALESCE is needed because joining text with a NULL gives NULL in SQL, which would hide the
  // other columns. The expected "none" means no next run is planned while a person has yet to
  // decide.
  EXPECT_EQ(text(fmt::format("SELECT status || '|' || COALESCE(next_run_at, 'none') || '|' || "
                             "last_error FROM scheduled_tasks WHERE id = '{}'",
                             task_.id)),
            "paused|none|delivery_ambiguous");
  // Finishing it again changes nothing and sends nothing.
  EXPECT_EQ(deliver(run)->error, "delivery_ambiguous");
  EXPECT_EQ(services_->sends.load(), 0);

  // The user saw the message: confirmed twice, recorded once, nothing sent.
  auto confirmed = confirm_ambiguous_delivery(run.id);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  auto again = confirm_ambiguous_delivery(run.id);
  ASSERT_TRUE(again) << again.error().text();
  // The second confirmation hands back the same output as the first, so confirming twice, by a
  // double click for instance, adds nothing to the contract.
  EXPECT_EQ(again->output_json, confirmed->output_json);
  EXPECT_EQ(confirmed->status, "success");
  const json::value& after = confirmed->output_json.at("loopContractV1");
  EXPECT_EQ(after.at("delivery").at("receipt").at("source"), "user_confirmation");
  EXPECT_EQ(after.at("delivery").at("reconciledFrom"), "delivery_ambiguous");
  EXPECT_EQ(after.at("escalation").at("status"), "resolved");
  EXPECT_EQ(after.at("lifecycle").at("state"), "completed");
  EXPECT_EQ(services_->sends.load(), 0);
  EXPECT_EQ(text(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", run.id)),
            "completed");
  // The receipt's key comes from the run id alone, so two confirmations share it and one row
  // remains.
  EXPECT_EQ(text(fmt::format("SELECT COUNT(1) FROM execution_receipts WHERE idempotency_key = "
                             "'scheduled-delivery-confirmation:{}'",
                             run.id)),
            "1");
  EXPECT_EQ(text(fmt::format("SELECT status FROM inbox_tasks WHERE id = '{}'", inbox_id)), "done");
  // Confirming clears the failure count and marks the last result as success, but the task stays
  // paused. Resuming it is a separate step.
  EXPECT_EQ(text(fmt::format("SELECT status || '|' || last_status || '|' || consecutive_failures "
                             "FROM scheduled_tasks WHERE id = '{}'",
                             task_.id)),
            "paused|success|0");
  const std::string audit = testing::read_file(storage::manager_audit_log_path());
  std::size_t lines = 0;
  // Searching again from at + 1 moves past the match just found; starting at the same place would
  // find it forever. Two lines are expected, one for each confirmation call, although the receipt
  // was recorded once.
  for (std::size_t at = audit.find("[scheduled_task.delivery_reconciled]"); at != std::string::npos;
       at = audit.find("[scheduled_task.delivery_reconciled]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(audit.find("evidence=user_confirmation, external_send_retried=false"),
            std::string::npos);
}

TEST_F(ChannelDeliveryTest, RunsThatCannotBeConfirmed) {
  // A lambda called on the spot, so the run can be const and the spoiled outcome stays local. The
  // fake still holds that outcome afterwards, which is why sent_outcome is installed again before
  // the good run.
  const st::ScheduledTaskRun mismatch = [&] {
    ChannelSendOutcome o = sent_outcome();
    o.result.at("output").as_object()["channelId"] = "other";
    services_->outcome = o;
    const st::ScheduledTaskRun run = start_run();
    EXPECT_EQ(deliver(run)->error, "delivery_receipt_mismatch");
    return run;
  }();
  EXPECT_EQ(confirm_ambiguous_delivery(mismatch.id).error().text(),
            "scheduled_delivery_reconciliation_not_eligible");
  // A blank id is refused with some error text; the wording is left open, unlike the two exact
  // codes around it.
  EXPECT_EQ(confirm_ambiguous_delivery(" ").error().text().empty(), false);
  ASSERT_TRUE(st::update_scheduled_task_status_tx(task_.id, true));
  task_ = *st::load_scheduled_task(task_.id);
  services_->outcome = sent_outcome();
  const st::ScheduledTaskRun sent = start_run();
  ASSERT_EQ(deliver(sent)->status, "success");
  // A run that already has its provider receipt is not eligible either: confirmation is for sends
  // in doubt, and a user's word must not replace real proof.
  EXPECT_EQ(confirm_ambiguous_delivery(sent.id).error().text(),
            "scheduled_delivery_reconciliation_not_eligible");
}

// With a budget of one, the send at 23:59 on 2 March uses up the day. The next run, still on that
// day, is exhausted; at 00:00:30 on 3 March the count starts anew, although less than two minutes
// have passed.
TEST_F(ChannelDeliveryTest, TheDailyBudgetTurnsOverAtUtcMidnight) {
  delivery()["dailySendBudget"] = 1;
  set_payload(payload_);
  clock_.set(*parse_rfc3339("2026-03-02T23:59:00+00:00"));
  services_->outcome.result.at("output").as_object()["sentAt"] = "2026-03-02T23:59:01+00:00";
  ASSERT_EQ(deliver(start_run())->status, "success");
  const st::ScheduledTaskRun second = start_run();
  EXPECT_EQ(deliver(second)->error, "scheduled_daily_send_budget_exhausted");
  ASSERT_TRUE(st::update_scheduled_task_status_tx(task_.id, true));
  task_ = *st::load_scheduled_task(task_.id);
  clock_.set(*parse_rfc3339("2026-03-03T00:00:30+00:00"));
  services_->outcome.result.at("output").as_object()["sentAt"] = "2026-03-03T00:00:31+00:00";
  EXPECT_EQ(deliver(start_run())->status, "success");
  // Three runs but two sends: the middle one was stopped by the budget before it reached the
  // service.
  EXPECT_EQ(services_->sends.load(), 2);
}

TEST_F(ChannelDeliveryTest, TwoWorkersFinishingOneRunSendOnce) {
  // The delay keeps one worker inside its send for 300 ms, so the other very likely arrives while
  // the reservation is taken and no receipt exists yet. That is the moment at which a second send
  // would slip through.
  services_->send_delay = std::chrono::milliseconds(300);
  for (int round = 0; round < 5; ++round) {
    const st::ScheduledTaskRun run = start_run();
    // The fake is shared by all rounds, so the count must be measured from here and not from zero.
    const int before = services_->sends.load();
    Result<st::ScheduledTaskRun> a, b;
    // Both threads read the same task_ and run. task_ is assigned again only after the two joins,
    // so there is no write while they read. Each worker writes its own result variable.
    std::thread first([&] { a = deliver(run); });
    std::thread second([&] { b = deliver(run); });
    first.join();
    second.join();
    // Only the number of sends is pinned. How the losing worker's call ends depends on the timing,
    // so the two results are not compared.
    EXPECT_EQ(services_->sends.load() - before, 1) << round;
    ASSERT_TRUE(st::update_scheduled_task_status_tx(task_.id, true));
    task_ = *st::load_scheduled_task(task_.id);
  }
}

TEST_F(ChannelDeliveryTest, AProvenEarlierSendCompletesWithoutASecondOne) {
  const st::ScheduledTaskRun run = start_run();
  // Must match the key the delivery builds for itself; one different character and the stored
  // receipt would not count as proof for this run.
  const std::string key = fmt::format("scheduled-channel-summary:v1:slack:{}:{}", task_.id, run.id);
  // Writes the state of a pass that sent its message and saved the receipt but stopped before
  // finishing the run: the lifecycle is still "delivering" while the delivery is "sent". The next
  // pass has only the finish left to do.
  ASSERT_TRUE(st::checkpoint_scheduled_run_output(
      run.id,
      json::object{
          {"loopContractV1",
           json::object{
               {"lifecycle", json::object{{"state", "delivering"}}},
               {"approvalBinding", json::object{{"connectorId", "slack"}}},
               {"delivery",
                json::object{{"status", "sent"},
                             {"receipt", json::object{{"idempotencyKey", key},
                                                      {"resourceId", "res-1"},
                                                      {"channelId", "C123"},
                                                      {"messageId", "m-0"},
                                                      {"sentAt", "2026-03-02T09:00:00Z"}}}}}}}}));
  auto ended = deliver(run);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->status, "success");
  // The fake was ready to return m-1, so a count of 0 proves that the stored m-0 receipt was
  // accepted and no new message was needed.
  EXPECT_EQ(services_->sends.load(), 0);
  EXPECT_EQ(ended->output_json.at("loopContractV1").at("lifecycle").at("state"), "completed");
}

TEST_F(ChannelDeliveryTest, AnInspectionFailureReplansUntilItsRetriesAreSpent) {
  const st::ScheduledTaskRun run = start_run();
  // The outcome claims success but names no evidence, so the inspection fails on every pass that
  // uses it. This reaches the re-plan path without touching the channel settings.
  st::ScheduledTaskExecutionOutcome no_evidence{"success", std::nullopt, std::nullopt, std::nullopt,
                                                json::object()};
  auto first = deliver_scheduled_run_to_channel(task_, run.id, no_evidence, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, "running");
  EXPECT_TRUE(run_awaits_replan(*first));
  // No send was reserved: the re-planned run records no delivery status.
  EXPECT_EQ(delivery_status(*first), "<none>");
  // The first failure counts as retry 1 and the second still leaves the run running; the third
  // blocks it. Two re-plans are thus allowed before the run goes to a person.
  EXPECT_EQ(first->output_json.at("loopContractV1").at("recovery").at("retryCount"), 1);
  const std::string audit = testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find(fmt::format("[scheduled_task.verifier_replan] task_id={}, run_id={}, "
                                   "reason_code=scheduled_loop_delivery_blocked, retry_count=1",
                                   task_.id, run.id)),
            std::string::npos)
      << audit;
  auto second = deliver_scheduled_run_to_channel(task_, run.id, no_evidence, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "running");
  auto third = deliver_scheduled_run_to_channel(task_, run.id, no_evidence, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, "blocked");
  EXPECT_EQ(third->error, "scheduled_loop_delivery_blocked");
  // After a re-plan the run may still reserve and send.
  const st::ScheduledTaskRun other = start_run();
  ASSERT_TRUE(st::update_scheduled_task_status_tx(task_.id, true));
  task_ = *st::load_scheduled_task(task_.id);
  // One failed inspection first, then a delivery with proper evidence for the same run. Had the
  // re-plan left a delivery status behind, the run would look reserved and the send below could
  // not take place.
  ASSERT_TRUE(deliver_scheduled_run_to_channel(task_, other.id, no_evidence, false));
  auto sent = deliver(other);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->status, "success") << json::serialize(sent->output_json);
  EXPECT_EQ(services_->sends.load(), 1);
}

TEST_F(ChannelDeliveryTest, ANonBooleanDeliverToChannelFinishesWithoutAChannel) {
  // The text "true" is not the boolean true. Such a task is finished without a channel rather than
  // refused, so a loosely typed setting cannot cause an external send.
  payload_.as_object()["deliverToChannel"] = "true";
  set_payload(payload_);
  const st::ScheduledTaskRun run = start_run();
  auto ended = deliver(run);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "success");
  // Without a channel the run's output is the outcome's own, with resultText at the top level.
  EXPECT_EQ(ended->output_json.at("resultText"), "done");
  EXPECT_EQ(services_->sends.load(), 0);
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks

namespace nuvra::commands::scheduled_tasks {
namespace {

// The budget view of the settings: what is left today, never below zero, and the refusals of a
// delivery that has no usable budget or channel.
TEST_F(ChannelDeliveryTest, TheBudgetQueryCountsTodaysSendsAndRefusesUnusableSettings) {
  delivery()["dailySendBudget"] = 1;
  set_payload(payload_);
  // One real send uses the whole budget of 1, so the usage below reads 1 used and 1 - 1 = 0 left.
  // The refusals that follow do not depend on that count.
  ASSERT_EQ(deliver(start_run())->status, "success");
  auto usage = read_scheduled_channel_budget(task_.id, std::nullopt);
  ASSERT_TRUE(usage) << usage.error().text();
  EXPECT_EQ(to_json_text(*usage),
            R"({"dailySendBudget":1,"reservedOrDispatched":1,"remainingSendBudget":0})");

  // The table covers a missing, zero, negative, fractional, oversized and text budget, then a
  // channel that is unknown or absent. 1e300 is a number far beyond the integer range, so it has
  // to be refused by its value and not converted first.
  struct Case {
    std::function<void(json::object&)> change;
    std::string error;
  } cases[] = {
      {[](json::object& d) { d.erase("dailySendBudget"); }, "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["dailySendBudget"] = 0; }, "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["dailySendBudget"] = 101; }, "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["dailySendBudget"] = -1; }, "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["dailySendBudget"] = 2.5; }, "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["dailySendBudget"] = 1e300; },
       "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["dailySendBudget"] = "5"; }, "scheduled_daily_send_budget_required"},
      {[](json::object& d) { d["channelId"] = "discord"; },
       "scheduled_loop_channel_delivery_required"},
      {[](json::object& d) { d.erase("channelId"); }, "scheduled_loop_channel_delivery_required"},
  };
  for (const Case& c : cases) {
    // Starts from base_payload_ and not from payload_, whose budget this test has set to 1. The
    // query takes a task id and reads the stored task, so the change has to be saved before the
    // call.
    json::value payload = base_payload_;
    c.change(payload.at("channelDelivery").as_object());
    set_payload(payload);
    auto refused = read_scheduled_channel_budget(task_.id, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
  json::value wechat = base_payload_;
  wechat.at("channelDelivery").as_object()["channelId"] = "wechat";
  wechat.at("channelDelivery").as_object()["dailySendBudget"] = 5;
  set_payload(wechat);
  // The Slack send made earlier in this test still counts: 5 - 1 = 4. The day's use belongs to the
  // task, so switching its channel does not give it a new budget.
  EXPECT_EQ(read_scheduled_channel_budget(task_.id, std::nullopt)->remaining_send_budget, 4u);
  // The same stored task passes without a filter and is refused with "slack", since its delivery
  // now goes to WeChat. The filter narrows the accepted channel; it does not pick among several.
  EXPECT_EQ(read_scheduled_channel_budget(task_.id, std::string_view("slack")).error().text(),
            "scheduled_loop_channel_delivery_required");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
