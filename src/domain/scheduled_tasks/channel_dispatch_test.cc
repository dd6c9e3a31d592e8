// The one-send reservation and the daily send budget on a real app.db with a moved clock: what
// counts against the day (UTC midnight included), conflicts, the live-lease condition, the
// missing delivery object, and two reservations racing for one run.
#include "domain/scheduled_tasks/channel_dispatch.h"

#include <thread>

#include <boost/json.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduled_task_test_fixture.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;
using R = ChannelDispatchReservation;

json::value contract() {
  return json::object{
      {"loopContractV1", json::object{{"lifecycle", json::object{{"state", "delivering"}}},
                                      {"delivery", json::object{{"status", "dispatching"}}}}}};
}

class ChannelDispatchTest : public ScheduledTaskStoreTest {
 protected:
  void SetUp() override {
    ScheduledTaskStoreTest::SetUp();
    task_ = create(input());
    run_ = start("main");
  }
  ScheduledTaskRun start(std::string request) {
    auto run = start_scheduled_task_owner_run(task_, "manual", request);
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : ScheduledTaskRun{};
  }
  // Another run of the task whose output holds `output`.
  void other_run(std::string request, std::string output) {
    const ScheduledTaskRun run = start(std::move(request));
    exec(fmt::format("UPDATE scheduled_task_runs SET output_json = '{}' WHERE id = '{}'", output,
                     run.id));
  }
  static std::string sent(std::string_view key, std::string_view at) {
    return fmt::format(
        R"({{"loopContractV1":{{"delivery":{{"status":"sent","receipt":{{"idempotencyKey":"{}",)"
        R"("sentAt":"{}"}}}}}}}})",
        key, at);
  }
  static std::string with_status(std::string_view status) {
    return fmt::format(R"({{"loopContractV1":{{"delivery":{{"status":"{}"}}}}}})", status);
  }
  Result<R> reserve(std::uint32_t budget = 1, const json::value& c = contract()) {
    return reserve_channel_dispatch(task_.id, run_.id, budget, c);
  }
  std::uint32_t counted() {
    return *count_reserved_or_dispatched_sends(db_, task_.id, utc_day_start(nuvra::now()));
  }

  ScheduledTask task_;
  ScheduledTaskRun run_;
};

TEST_F(ChannelDispatchTest, AReservationIsWrittenOnceUnderTheLiveLease) {
  EXPECT_EQ(reserve(), Result<R>(R::kReserved));
  auto stored = load_scheduled_task_run(run_.id);
  ASSERT_TRUE(stored);
  const json::value& delivery = stored->output_json.at("loopContractV1").at("delivery");
  EXPECT_EQ(delivery.at("status"), "dispatching");
  EXPECT_EQ(delivery.at("reservedAt"), json::value(format_rfc3339(clock_.now())));
  // The run now has a delivery status: never reserved again, whatever the budget.
  EXPECT_EQ(reserve(100), Result<R>(R::kConflict));
  EXPECT_EQ(counted(), 1u);
}

TEST_F(ChannelDispatchTest, WhatCountsAgainstTheDay) {
  struct Case {
    std::string output;
    bool counts;
  };
  const std::vector<Case> cases = {
      {with_status("dispatching"), true},
      {with_status("delivery_ambiguous"), true},
      {with_status("delivery_receipt_mismatch"), true},
      {with_status("blocked"), false},
      {"{}", false},
      {"not json", false},
      {sent("k", "2026-03-02T08:00:00+00:00"), true},
      {sent("k", "2026-03-01T23:59:59+00:00"), false},
      {sent("k", "2026-03-02T01:00:00+02:00"), false},
      {sent("  ", "2026-03-01T08:00:00+00:00"), true},
      {sent("k", "yesterday"), true},
      {R"({"loopContractV1":{"delivery":{"status":"sent"}}})", true},
      // Every form of send time the reader takes, on either side of the day's start; a text it
      // cannot read keeps the send on today's count.
      {sent("k", "2026-03-01t23:59:59.999999999z"), false},
      {sent("k", "2026-03-01 23:59:59Z"), false},
      {sent("k", "2026-03-02T00:00:00Z"), true},
      {sent("k", "2026-03-01T22:00:00-02:00"), true},
      {sent("k", "2026-03-02T01:59:59.5+02:00"), false},
      {sent("k", "2026-03-02T02:00:00.000+02:00"), true},
      {sent("k", "2026-03-01T23:59:60+00:00"), false},
      {sent("k", "2026-02-30T08:00:00+00:00"), true},
      {sent("k", "2026-03-01T24:00:00+00:00"), true},
      {sent("k", "2026-03-01T08:00:00.+00:00"), true},
      {sent("k", "2026-03-01T08:00:00+24:00"), true},
      {sent("k", "2026-03-01T08:00:00+00:00 "), true},
      {sent("k", "2026-03-01T08:00:00"), true},
      {sent("\\u3000", "2026-03-01T08:00:00+00:00"), true},
      {sent("\\u3000k", "2026-03-01T08:00:00+00:00"), false},
      {sent("k\\u3000", "2026-03-01T08:00:00+00:00"), false},
      {sent("\xe3\x80\x80", "2026-03-01T08:00:00+00:00"), true},
      // Only a text status counts, read as JSON reads it (escapes decoded).
      {R"({"loopContractV1":{"delivery":{"status":["sent"]}}})", false},
      {R"({"loopContractV1":{"delivery":{"status":7}}})", false},
      {R"({"loopContractV1":{"delivery":{"status":"s\u0065nt"}}})", true},
      {R"({"loopContractV1":{"delivery":{"status":"dispatching"}})", false},
      {R"(["dispatching"])", false},
      // A receipt that cannot show an earlier day's send keeps the send on today's count.
      {R"({"loopContractV1":{"delivery":{"status":"sent","receipt":"k"}}})", true},
      {R"({"loopContractV1":{"delivery":{"status":"sent","receipt":{"idempotencyKey":5,)"
       R"("sentAt":"2026-03-01T08:00:00+00:00"}}}})",
       true},
      {R"({"loopContractV1":{"delivery":{"status":"sent","receipt":{"idempotencyKey":"k",)"
       R"("sentAt":20260301}}}})",
       true},
      // A key given twice keeps its last value, as in the parsed document.
      {R"({"loopContractV1":{"delivery":{"status":"dispatching","status":"blocked"}}})", false},
      {R"({"loopContractV1":{"delivery":{"status":"blocked"},"delivery":{"status":"dispatching"}}})",
       true},
      {R"({"loopContractV1":{"delivery":{"status":"dispatching"}},"loopContractV1":{}})", false},
      {R"({"loopContractV1":{"delivery":{"status":"sent","receipt":{"idempotencyKey":"k",)"
       R"("sentAt":"2026-03-01T08:00:00+00:00"},"receipt":{"idempotencyKey":"k"}}}})",
       true},
      {R"({"loopContractV1":{"delivery":{"status":"sent","receipt":{"idempotencyKey":" ",)"
       R"("sentAt":"2026-03-01T08:00:00+00:00","idempotencyKey":"k"}}}})",
       false},
      // Keys are matched decoded; the same names elsewhere in the document do not count.
      {R"({"loopContr\u0061ctV1":{"delivery":{"status":"dispatching"}}})", true},
      {R"({"loopContractV1":{"delivery":{"status":"sent","receipt":{"idempotencyKey":"k",)"
       R"("s\u0065ntAt":"2026-03-01T08:00:00+00:00"}}}})",
       false},
      {R"({"delivery":{"status":"dispatching"},"x":{"loopContractV1":{"delivery":)"
       R"({"status":"dispatching"}}}})",
       false},
      {R"({"loopContractV1":[{"delivery":{"status":"dispatching"}}]})", false},
      // Only a whole, valid document is read: trailing text, comments or a byte that is not
      // UTF-8 make it an empty object; white space around it does not.
      {R"({"loopContractV1":{"delivery":{"status":"dispatching"}}} x)", false},
      {R"({"loopContractV1":{"delivery":{"status":"dispatching"}}} // c)", false},
      {"{\"loopContractV1\":{\"delivery\":{\"status\":\"dispatching\",\"n\":\"\xff\"}}}", false},
      {" \n{\"loopContractV1\":{\"delivery\":{\"status\":\"dispatching\"}}}\n ", true},
  };
  std::uint32_t expected = 0;
  int n = 0;
  for (const Case& c : cases) {
    other_run("r" + std::to_string(n++), c.output);
    if (c.counts) ++expected;
    EXPECT_EQ(counted(), expected) << c.output;
  }
  EXPECT_EQ(read_channel_daily_send_budget(task_.id, 5)->remaining_send_budget, 0u);
  EXPECT_EQ(to_json_text(*read_channel_daily_send_budget(task_.id, 100)),
            fmt::format(R"({{"dailySendBudget":100,"reservedOrDispatched":{},)"
                        R"("remainingSendBudget":{}}})",
                        expected, 100 - expected));
  EXPECT_EQ(read_channel_daily_send_budget(task_.id, 0).error().text(),
            "计划任务 Channel dailySendBudget 必须大于零");
}

TEST_F(ChannelDispatchTest, TheBudgetOfTheDayEndsAtUtcMidnight) {
  clock_.set(*parse_rfc3339("2026-03-02T23:59:59.5+00:00"));
  run_ = start("late");
  other_run("earlier", sent("k", "2026-03-02T23:00:00+00:00"));
  EXPECT_EQ(reserve(1), Result<R>(R::kBudgetExhausted));
  // An exhausted budget writes nothing: after midnight the same run reserves.
  EXPECT_EQ(load_scheduled_task_run(run_.id)->output_json, json::object());
  clock_.set(*parse_rfc3339("2026-03-03T00:00:00.25+00:00"));
  EXPECT_EQ(reserve(1), Result<R>(R::kReserved));
  // A reservation stuck from two days ago still counts.
  clock_.set(*parse_rfc3339("2026-03-05T09:00:00+00:00"));
  run_ = start("later");
  EXPECT_EQ(reserve(1), Result<R>(R::kBudgetExhausted));
  EXPECT_EQ(reserve(2), Result<R>(R::kReserved));
}

TEST_F(ChannelDispatchTest, RefusalsLeaveTheRunAsItWas) {
  EXPECT_EQ(reserve(0).error().text(), "计划任务 Channel dailySendBudget 必须大于零");
  json::value no_delivery = json::object{{"loopContractV1", json::object()}};
  EXPECT_EQ(reserve(1, no_delivery).error().text(),
            "计划任务 Channel dispatch checkpoint 缺少 delivery 对象");
  EXPECT_EQ(reserve_channel_dispatch("other-task", run_.id, 1, contract()).error().text(),
            "计划任务 Channel dispatch owner run 不可预留: " + run_.id);
  // A stored status, even one of blanks, is a delivery already under way.
  exec(fmt::format("UPDATE scheduled_task_runs SET output_json = '{}' WHERE id = '{}'",
                   with_status("   "), run_.id));
  EXPECT_EQ(reserve(), Result<R>(R::kConflict));
  exec(fmt::format("UPDATE scheduled_task_runs SET output_json = '{}' WHERE id = '{}'",
                   with_status("blocked"), run_.id));
  EXPECT_EQ(reserve(), Result<R>(R::kConflict));
  // The lease lapses an hour after it was taken.
  exec(fmt::format("UPDATE scheduled_task_runs SET output_json = '{{}}' WHERE id = '{}'", run_.id));
  clock_.advance(std::chrono::seconds(kScheduledRunLeaseSeconds + 1));
  EXPECT_EQ(reserve().error().text(), "计划任务 Channel dispatch owner run 不可预留: " + run_.id);
}

TEST_F(ChannelDispatchTest, TwoReservationsRacingForOneRunGiveOneSend) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    run_ = start("race-" + std::to_string(round));
    Result<R> a, b;
    std::thread first([&] { a = reserve(100); });
    std::thread second([&] { b = reserve(100); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
    EXPECT_EQ((*a == R::kReserved) + (*b == R::kReserved), 1) << round;
  }
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
