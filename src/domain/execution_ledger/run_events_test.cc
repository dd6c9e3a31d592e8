// The event append's budget, cancel requests in every run state, and concurrent requesters.
#include "domain/execution_ledger/run_events.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "domain/execution_ledger/run_test_fixture.h"

namespace nuvra::domain::execution_ledger {
namespace {

using S = ExecutionRunState;
using K = ExecutionRunKind;

// Checks the event append's size budget and what a cancel request does in each run state, for
// finished or unknown runs, and under concurrent callers. Runs come from the fixture with a chosen
// state, and receipt() inserts rows by plain SQL, so any status can be set up without passing
// through the receipt write. Its row id and key are built from the status, which allows one
// receipt per status and run, and the payload is pasted between single quotes, so it must not
// contain one. The tests then compare the run row, its event list and its leases before and after.
class RunEventsTest : public RunFixture {
 protected:
  void receipt(const std::string& run_id, const std::string& status, const std::string& payload) {
    exec(fmt::format(
        "INSERT INTO execution_receipts (id, run_id, idempotency_key, effect_kind, status, "
        "payload_json, created_at, updated_at) VALUES ('{0}-{1}', '{0}', '{1}', 'fx', '{1}', "
        "'{2}', 'x', 'x')",
        run_id, status, payload));
  }
};

// A payload whose compact JSON text is exactly `bytes` long.
boost::json::value payload_of_size(std::size_t bytes) {
  // The empty frame {"b":""} takes 8 bytes, so a request for 65536 fills in 65528 letters. The
  // argument must be at least 8, or the unsigned subtraction wraps around.
  const std::size_t overhead = std::string(R"({"b":""})").size();
  return boost::json::object{{"b", std::string(bytes - overhead, 'x')}};
}

TEST_F(RunEventsTest, AppendKeepsTheBudgetAndRefusesBeforeWriting) {
  auto run = place("r1", S::kQueued);
  struct Case {
    std::string name;
    boost::json::value payload;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {"exactly the budget", payload_of_size(65536), ""},
      {"one byte over", payload_of_size(65537),
       "event payload_json exceeds the 65536 byte execution ledger budget; persist the body "
       "outside app.db and store only externalRef + digest"},
      {"secret-looking key", boost::json::object{{"apiKey", "sk-live-123456"}},
       "event payload_json contains a forbidden secret-looking key; persist a redacted summary or "
       "credential reference"},
  };
  for (const auto& c : cases) {
    // Taken afresh for every case, since a stored event raises the count for those that follow;
    // placing the run has already logged its creation.
    const std::int64_t before = scalar("SELECT COUNT(1) FROM execution_events");
    auto s = append_execution_event(db_, {.run_id = run.id,
                                          .event_type = "test.event",
                                          .payload = &c.payload,
                                          .occurred_at = "2030-01-01T00:00:00+00:00"});
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
      EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events"), before + 1) << c.name;
      // Sequence and row count agree only because a single run owns all the events in this test
      // and its numbering has no gaps.
      EXPECT_EQ(scalar("SELECT MAX(sequence) FROM execution_events"), before + 1) << c.name;
      // SQLite's length() counts characters for text, which equals the byte count here because the
      // payload is plain ASCII.
      EXPECT_EQ(scalar("SELECT length(payload_json) FROM execution_events ORDER BY sequence "
                       "DESC LIMIT 1"),
                65536);
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
      EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events"), before) << c.name;
    }
  }
}

TEST_F(RunEventsTest, CancelRequestInEveryState) {
  struct Case {
    S state;
    std::optional<std::string> receipt_status;
    std::string receipt_payload;
    bool cancels;  // false: only the request event is written
  };
  // The first eight rows vary the state without a receipt. The others keep an idle state and vary
  // the receipt: dispatched, succeeded, unknown and reconciled hold the cancel back, prepared and
  // failed do not, and a dispatched one with retrySafeRead set to 1 no longer does, while 0 counts
  // like a missing mark.
  const Case cases[] = {
      {S::kCreated, std::nullopt, "", true},
      {S::kQueued, std::nullopt, "", true},
      {S::kWaitingApproval, std::nullopt, "", true},
      {S::kWaitingRetry, std::nullopt, "", true},
      {S::kPaused, std::nullopt, "", true},
      {S::kClaimed, std::nullopt, "", false},
      {S::kRunning, std::nullopt, "", false},
      {S::kReconcileRequired, std::nullopt, "", false},
      {S::kWaitingRetry, "dispatched", "{}", false},
      {S::kWaitingRetry, "dispatched", R"({"retrySafeRead":1})", true},
      {S::kWaitingRetry, "succeeded", "{}", false},
      {S::kPaused, "unknown", R"({"retrySafeRead":0})", false},
      {S::kPaused, "reconciled", "{}", false},
      {S::kQueued, "prepared", "{}", true},
      {S::kQueued, "failed", "{}", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs its own owner, because the run id is derived from it and all the runs stay
    // in one database.
    std::string owner = fmt::format("o-{}", n++);
    std::string label = fmt::format("{} {}", execution_run_state_name(c.state),
                                    c.receipt_status.value_or("no receipt"));
    auto before = place(owner, c.state);
    if (c.receipt_status) receipt(before.id, *c.receipt_status, c.receipt_payload);
    ASSERT_EQ(is_execution_cancel_requested(before.id), false) << label;

    auto r = request_execution_cancel(before.id);
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().text();
    EXPECT_TRUE(*r) << label;
    EXPECT_EQ(is_execution_cancel_requested(before.id), true) << label;
    auto after = load(before.id);
    std::vector<std::string> expected = events(before.id);
    // The request event carries the state the run had when asked, not the one it ends in: a queued
    // run shows run.cancel_requested/queued and then run.cancelled/cancelled.
    std::string request = fmt::format("run.cancel_requested/{}", execution_run_state_name(c.state));
    if (c.cancels) {
      EXPECT_EQ(after.state, S::kCancelled) << label;
      EXPECT_EQ(after.state_version, before.state_version + 1) << label;
      EXPECT_EQ(after.terminal_verdict, "cancelled") << label;
      EXPECT_EQ(after.error_summary, "Run cancelled by user") << label;
      EXPECT_EQ(after.finished_at, after.updated_at) << label;
      // Only the last two entries are compared, as the ones before them come from placing the run
      // and are not under test.
      EXPECT_EQ((std::vector<std::string>(expected.end() - 2, expected.end())),
                (std::vector<std::string>{request, "run.cancelled/cancelled"}))
          << label;
      EXPECT_EQ(leases(before.id), 0) << label;
    } else {
      EXPECT_EQ(after.state, c.state) << label;
      EXPECT_EQ(after.state_version, before.state_version) << label;
      EXPECT_EQ(expected.back(), request) << label;
      // A busy run must keep its lease, since its worker goes on driving it until it notices the
      // request.
      EXPECT_EQ(leases(before.id), is_live(c.state) ? 1 : 0) << label;
    }
    // A repeated request writes nothing new and still stands, unless the run has ended.
    const std::int64_t count = scalar("SELECT COUNT(1) FROM execution_events");
    // The second answer depends on the first: a cancelled run is terminal by now and gives false,
    // any other still finds its earlier request and gives true.
    auto again = request_execution_cancel(before.id);
    ASSERT_TRUE(again.has_value()) << label;
    EXPECT_EQ(*again, !c.cancels) << label;
    EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events"), count) << label;
  }
}

TEST_F(RunEventsTest, NothingIsWrittenForUnknownOrFinishedRuns) {
  place("done", S::kCompleted);
  place("gone", S::kCancelled);
  place("lapsed", S::kExpired);
  const std::int64_t events_before = scalar("SELECT COUNT(1) FROM execution_events");
  // The placed runs have ids made of "run-" and the owner name, while "nowhere" matches no row at
  // all.
  for (std::string id : {"nowhere", "run-done", "run-gone", "run-lapsed"}) {
    auto r = request_execution_cancel(id);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().text();
    EXPECT_FALSE(*r) << id;
    EXPECT_EQ(is_execution_cancel_requested(id), false) << id;
  }
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events"), events_before);
  // Placed runs start at version 1, so a count of 0 shows that no update touched them.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs WHERE state_version != 1"), 0);
}

TEST_F(RunEventsTest, RequestOutlivesTheRunItWasMadeFor) {
  auto run = place("r1", S::kRunning);
  // value_or(false) turns an error into a failed assertion too, so the rest runs only when the
  // request really stands.
  ASSERT_TRUE(request_execution_cancel(run.id).value_or(false));
  // The worker sees the request and stops the run itself.
  exec("UPDATE execution_runs SET state = 'cancelled' WHERE id = 'run-r1'");
  // The two answers differ on purpose: a new request is refused because the run is terminal, while
  // the polls look only at the log, where the event remains.
  EXPECT_EQ(request_execution_cancel(run.id), false);
  EXPECT_EQ(is_execution_cancel_requested(run.id), true);
  EXPECT_EQ(is_browser_task_run_cancel_requested(db_, run.id), true);
  EXPECT_EQ(is_browser_task_run_cancel_requested(db_, "nowhere"), false);
}

TEST_F(RunEventsTest, BrowserPollReportsOnlyItsCode) {
  // No ledger tables are created in this database, so the poll's query fails and the detailed
  // cause has to be replaced by the bare code.
  auto bare = storage::Connection::open(temp_path() / "bare.db");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  auto r = is_browser_task_run_cancel_requested(*bare, "r1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "browser_task_run_unavailable");
}

// Requesters in several threads, each on its own connection: one request event per run, and
// the idle run is cancelled exactly once.
TEST_F(RunEventsTest, ConcurrentRequestsWriteTheRequestOnce) {
  auto held = place("held", S::kRunning);
  auto idle = place("idle", S::kQueued);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::mutex mu;
  // Failures are collected under the mutex and reported after the join, so the test's own thread
  // does all the reporting.
  std::vector<std::string> errors;
  std::atomic<int> true_answers{0};
  std::atomic<int> false_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        for (const std::string& id : {held.id, idle.id}) {
          auto r = request_execution_cancel(id);
          if (!r) {
            std::lock_guard lock(mu);
            errors.push_back(r.error().text());
          } else if (*r) {
            ++true_answers;
          } else {
            ++false_answers;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) ADD_FAILURE() << e;
  // The held run always answers true; the idle one only until it is cancelled.
  EXPECT_EQ(true_answers.load(), kThreads * kRounds + 1);
  // Eight threads of five rounds send 40 requests to each run. The held run answers true 40 times
  // and the idle one once, which makes 41; the idle run's other 39 requests find it cancelled and
  // answer false.
  EXPECT_EQ(false_answers.load(), kThreads * kRounds - 1);
  EXPECT_EQ(events(held.id),
            (std::vector<std::string>{"run.created/queued", "run.cancel_requested/running"}));
  EXPECT_EQ(events(idle.id),
            (std::vector<std::string>{"run.created/queued", "run.cancel_requested/queued",
                                      "run.cancelled/cancelled"}));
  EXPECT_EQ(load(idle.id).state_version, idle.state_version + 1);
  // The request on the held run adds an event but leaves the run row alone, so a worker that
  // writes against the version it loaded meets no conflict.
  EXPECT_EQ(load(held.id).state_version, held.state_version);
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
