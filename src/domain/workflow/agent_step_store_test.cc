// The agent step store's claim protocol on a real app.db, with a manual clock for the lease.
#include "domain/workflow/agent_step_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "domain/workflow/agent_steps.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

// Runs the agent step store against a real database under a clock that moves only when a test
// advances it, so lease expiry needs no sleeping. Tests queue steps with enqueue, take the one
// live claim with claim, and then call the store directly on db_ to bind, heartbeat, finish,
// cancel or recover. The clock, the connection and the run id "run-a" are shared within a test, so
// the order of calls decides which step is claimed next and whether its lease has run out.
class AgentStepStore : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration comes before the open, because the tests go straight to the
    // workflow_agent_steps table once the connection exists. A fatal failure here or below keeps
    // the test body from running with an empty db_.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    db_.emplace(std::move(*c));
  }

  // Only node and attempt vary the key: node "a" with attempt 1 is stored under "run-a:a:1".
  // Calling it twice with the same pair therefore returns the stored row instead of adding one.
  WorkflowAgentStep enqueue(std::string node, std::uint32_t attempt = 1, bool gate = false,
                            std::vector<OrderedJson> files = {}) {
    NewWorkflowAgentStep s;
    s.workflow_run_id = "run-a";
    s.node_id = std::move(node);
    s.project_id = "p1";
    s.project_name = "Project";
    s.session_id = "workflow-run:run-a";
    s.session_title = "Flow";
    s.request_text = "Do it";
    s.approval_mode = "ask";
    s.attempt = attempt;
    s.validation_gate = gate;
    s.input_files = std::move(files);
    auto r = insert_workflow_agent_step(*db_, s);
    EXPECT_TRUE(r) << r.error().text();
    clock_.advance(std::chrono::milliseconds(1));  // distinct creation times
    // A failed insert has already been recorded above; the blank step only lets the test go on
    // without reading a missing value.
    return r.value_or(WorkflowAgentStep{});
  }

  // Separates a database error from having nothing to claim. Both come back as nullopt, but the
  // error also fails the test, so EXPECT_FALSE(claim(...)) cannot pass because of a broken call.
  std::optional<WorkflowAgentStep> claim(std::string_view who) {
    auto r = claim_workflow_agent_step(*db_, who);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::nullopt);
  }

  ManualClock clock_{Timestamp(std::chrono::seconds(1'800'000'000))};
  // Declared after clock_ because it refers to it: members are built in order and destroyed in
  // reverse, so the override ends before its clock does.
  ScopedClockForTesting scoped_{clock_};
  std::optional<storage::Connection> db_;
};

TEST_F(AgentStepStore, OneRowPerAttemptKeyAndTheFirstCallWins) {
  WorkflowAgentStep first = enqueue("n1");
  EXPECT_TRUE(first.id.starts_with("wf-agent-step-"));
  EXPECT_EQ(first.id.size(), std::string("wf-agent-step-").size() + 32);
  EXPECT_EQ(first.status, "queued");
  WorkflowAgentStep again = enqueue("n1");
  EXPECT_EQ(again.id, first.id);
  // The attempt number is part of the key, so a retry of the same node gets its own row.
  EXPECT_NE(enqueue("n1", 2).id, first.id);
}

TEST_F(AgentStepStore, InsertRefusesBadInput) {
  NewWorkflowAgentStep s;
  s.workflow_run_id = "r";
  s.node_id = "n";
  s.project_id = "p";
  s.session_id = "s";
  s.request_text = "  ";
  s.approval_mode = "ask";
  EXPECT_EQ(insert_workflow_agent_step(*db_, s).error().text(),
            "workflow_agent_step_invalid_input");
  s.request_text = std::string(40001, 'x');
  EXPECT_EQ(insert_workflow_agent_step(*db_, s).error().text(),
            "workflow_agent_step_invalid_input");
  // 40000 bytes is the longest request text accepted. The refusal below is now about the approval
  // mode, whose match is case-sensitive, and the last insert shows that this length passes.
  s.request_text = std::string(40000, 'x');
  s.approval_mode = "FULL_ACCESS";
  EXPECT_EQ(insert_workflow_agent_step(*db_, s).error().text(),
            "workflow_agent_step_invalid_approval_mode");
  s.approval_mode = "full_access";
  EXPECT_TRUE(insert_workflow_agent_step(*db_, s));
}

// The page attaches the files by the stored list: each entry keeps path, name, sizeBytes in that
// order, in the column and in the row read back, whatever order a caller built it in.
TEST_F(AgentStepStore, InputFilesKeepTheirKeyOrder) {
  const WorkflowAgentStep inserted =
      enqueue("n", 1, false,
              {to_json_value(AgentStepFileEntry{"/w/in.csv", "in.csv", 12}),
               to_json_value(AgentStepFileEntry{"/w/z", "/w/z", 0})});
  const std::string expected = R"([{"path":"/w/in.csv","name":"in.csv","sizeBytes":12},)"
                               R"({"path":"/w/z","name":"/w/z","sizeBytes":0}])";
  // Reads the raw column text, since comparing parsed JSON objects would not notice keys stored in
  // another order.
  auto st = db_->prepare("SELECT input_files_json FROM workflow_agent_steps WHERE id = ?1");
  ASSERT_TRUE(st && st->bind_text(1, inserted.id));
  ASSERT_EQ(st->step(), Result<storage::StepResult>(storage::StepResult::kRow));
  EXPECT_EQ(st->column_text(0), expected);
  const std::string row = to_json_text(inserted);
  EXPECT_NE(row.find(R"("inputFiles":)" + expected), std::string::npos) << row;
}

TEST_F(AgentStepStore, OneClaimAtATimeOldestFirst) {
  WorkflowAgentStep a = enqueue("a");
  WorkflowAgentStep b = enqueue("b");
  // The claimant is trimmed before it is stored, so " page-1 " and "page-1" are the same holder.
  auto claimed = claim(" page-1 ");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, a.id);
  EXPECT_EQ(claimed->claimed_by, "page-1");
  EXPECT_EQ(claimed->attempts, 1);
  EXPECT_FALSE(claim("page-1"));  // not even the holder claims a second one
  EXPECT_FALSE(claim("page-2"));
  EXPECT_EQ(claim_workflow_agent_step(*db_, "  ").error().text(),
            "workflow_agent_step_invalid_claimant");
  (void)b;
}

// The claim call itself deals with expired leases; no timer or sweep runs here. In rounds 2 and 3
// one call requeues the step and claims it again, taking attempts from 1 to 3. The fourth call
// finds the limit of 3 used up, fails the step and returns nothing.
TEST_F(AgentStepStore, ExpiredLeaseRequeuesThenInterruptsOnTheThirdClaim) {
  WorkflowAgentStep a = enqueue("a");
  for (int round = 1; round <= 3; ++round) {
    auto claimed = claim("page");
    ASSERT_TRUE(claimed) << round;
    EXPECT_EQ(claimed->id, a.id);
    EXPECT_EQ(claimed->attempts, round);
    // One second past the 600 s lease, so the claim just made has expired by the next round.
    clock_.advance(std::chrono::seconds(601));
  }
  EXPECT_FALSE(claim("page"));
  auto row = load_workflow_agent_step(*db_, a.id);
  // Two layers are checked: the Result for a database error, then the optional for a missing row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "failed");
  EXPECT_EQ((*row)->error_code, "agent_step_interrupted");
  EXPECT_FALSE((*row)->claimed_by);
  EXPECT_TRUE((*row)->finished_at);
}

// A bound chat run rules out a requeue: the step fails on its first expiry, with attempts still at
// 1, where an unbound step would be offered again. The same claim call then moves on to b, so an
// interrupted step does not hold up the queue.
TEST_F(AgentStepStore, ExpiredLeaseWithAChatRunFailsAndTheNextStepIsClaimed) {
  WorkflowAgentStep a = enqueue("a");
  WorkflowAgentStep b = enqueue("b");
  ASSERT_TRUE(claim("page"));
  ASSERT_TRUE(bind_agent_step_chat_run(*db_, a.id, "page", " chat-1 "));
  // A step takes one chat run only; even the holder cannot replace it.
  EXPECT_EQ(bind_agent_step_chat_run(*db_, a.id, "page", "chat-2").error().text(),
            "workflow_agent_step_claim_changed");
  // Step b is still queued, so nobody holds the claim that binding requires.
  EXPECT_EQ(bind_agent_step_chat_run(*db_, b.id, "page", "chat-2").error().text(),
            "workflow_agent_step_claim_changed");
  clock_.advance(std::chrono::seconds(601));
  auto next = claim("page");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, b.id);
  EXPECT_EQ((*load_workflow_agent_step(*db_, a.id))->error_code, "agent_step_interrupted");
}

// waiting_since marks the start of a wait and stays put while further waiting heartbeats arrive.
// The elapsed time is added to waited_ms only when a heartbeat reports the wait over: 2500 ms +
// 500 ms gives 3000, and the second heartbeat still reads 0.
TEST_F(AgentStepStore, HeartbeatsAccountWaitingAndKeepTheLease) {
  WorkflowAgentStep a = enqueue("a");
  ASSERT_TRUE(claim("page"));
  auto first = update_agent_step_wait(*db_, a.id, "page", true);
  ASSERT_TRUE(first);
  const std::string since = first->waiting_since.value_or("");
  EXPECT_FALSE(since.empty());
  clock_.advance(std::chrono::milliseconds(2500));
  auto second = update_agent_step_wait(*db_, a.id, "page", true);
  EXPECT_EQ(second->waiting_since, since);
  EXPECT_EQ(second->waited_ms, 0);
  clock_.advance(std::chrono::milliseconds(500));
  auto third = update_agent_step_wait(*db_, a.id, "page", false);
  EXPECT_FALSE(third->waiting_since);
  EXPECT_EQ(third->waited_ms, 3000);
  // Other pages neither change the step nor keep it alive.
  auto foreign = update_agent_step_wait(*db_, a.id, "other", true);
  // A heartbeat from a page without the claim is not an error: it returns the row unchanged. An
  // unknown step id, in contrast, is refused.
  EXPECT_FALSE(foreign->waiting_since);
  EXPECT_EQ(update_agent_step_wait(*db_, "nope", "page", true).error().text(),
            "workflow_agent_step_unavailable");
  // The holder's heartbeats carry the lease past the first 600 s.
  clock_.advance(std::chrono::seconds(500));
  // This heartbeat comes about 503 s after the claim and renews the lease. After the next 500 s
  // the claim is about 1003 s old but only 500 s past its last renewal, so "other" still gets
  // nothing.
  ASSERT_TRUE(update_agent_step_wait(*db_, a.id, "page", false));
  clock_.advance(std::chrono::seconds(500));
  EXPECT_FALSE(claim("other"));
  EXPECT_EQ((*load_workflow_agent_step(*db_, a.id))->status, "claimed");
}

// A clock that moves on by 7 ms each time it is read.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(Timestamp start) : ns_(start.time_since_epoch().count()) {}
  Timestamp now() const override {
    constexpr std::int64_t kStep = 7'000'000;
    // fetch_add returns the value before the step, so the first read gives the start time itself,
    // the second start + 7 ms, the third start + 14 ms. The counter is mutable because now() is
    // const.
    return Timestamp(std::chrono::nanoseconds(ns_.fetch_add(kStep, std::memory_order_relaxed)));
  }

 private:
  mutable std::atomic<std::int64_t> ns_;
};

// The wait that ends is measured up to the heartbeat's own time, the one it records.
TEST_F(AgentStepStore, AnEndedWaitIsMeasuredToTheHeartbeatsOwnTime) {
  WorkflowAgentStep a = enqueue("a");
  ASSERT_TRUE(claim("page"));
  auto waiting = update_agent_step_wait(*db_, a.id, "page", true);
  ASSERT_TRUE(waiting && waiting->waiting_since);
  const std::string since = *waiting->waiting_since;
  // With a clock that stands still, two separate reads inside the update would agree and hide a
  // mismatch. Here a second read would put waited_ms and updated_at at least 7 ms apart.
  SteppingClock stepping(clock_.now() + std::chrono::milliseconds(1500));
  ScopedClockForTesting moving(stepping);
  auto ended = update_agent_step_wait(*db_, a.id, "page", false);
  ASSERT_TRUE(ended) << ended.error().text();
  auto from = parse_rfc3339(since);
  auto to = parse_rfc3339(ended->updated_at);
  ASSERT_TRUE(from && to);
  // Compared with the recorded times instead of a fixed 1500, so the test does not depend on how
  // many clock reads come before the one that is used.
  EXPECT_EQ(ended->waited_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count());
}

TEST_F(AgentStepStore, FinishUnderTheClaimOnlyOnce) {
  WorkflowAgentStep gated = enqueue("g", 1, true);
  ASSERT_TRUE(claim("page"));
  // The step was queued with a validation gate and this report says validation did not pass. It is
  // stored as "failed", and the answer and artifacts are dropped.
  AgentStepFinish done{"completed", {boost::json::object{{"title", "x"}}}, "answer", {}, false};
  EXPECT_EQ(finish_workflow_agent_step(*db_, gated.id, "other", done).error().text(),
            "workflow_agent_step_claim_changed");
  EXPECT_EQ(finish_workflow_agent_step(*db_, gated.id, "page", {"done", {}, {}, {}, false})
                .error()
                .text(),
            "workflow_agent_step_invalid_status");
  // The two refusals above left the claim in place, so the holder can still finish. This finish
  // releases it, which is why repeating the same call is refused.
  auto stored = finish_workflow_agent_step(*db_, gated.id, "page", done);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->status, "failed");
  EXPECT_EQ(stored->error_code, "agent_step_validation_missing");
  EXPECT_FALSE(stored->result_text);
  EXPECT_TRUE(stored->artifacts.empty());
  EXPECT_FALSE(stored->claimed_by);
  EXPECT_EQ(finish_workflow_agent_step(*db_, gated.id, "page", done).error().text(),
            "workflow_agent_step_claim_changed");

  WorkflowAgentStep plain = enqueue("p");
  ASSERT_TRUE(claim("page"));
  // Oversized output is cut, not refused: 64010 bytes of text become 64000, and 25 artifacts
  // become 20.
  AgentStepFinish big{"completed", {}, std::string(64010, 'a'), {}, false};
  for (int i = 0; i < 25; ++i) big.artifacts.push_back(boost::json::object{{"i", i}});
  auto kept = finish_workflow_agent_step(*db_, plain.id, "page", big);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "completed");
  EXPECT_EQ(kept->result_text->size(), 64000u);
  EXPECT_EQ(kept->artifacts.size(), 20u);
}

TEST_F(AgentStepStore, CancelLeavesFinishedStepsAlone) {
  WorkflowAgentStep a = enqueue("a");
  ASSERT_TRUE(cancel_agent_step_by_key(*db_, "run-a:a:1", "workflow_run_cancelled"));
  auto row = *load_workflow_agent_step(*db_, a.id);
  EXPECT_EQ(row->status, "cancelled");
  EXPECT_EQ(row->error_code, "workflow_run_cancelled");
  // Cancelling a finished step succeeds but changes nothing, so the first error code stays. An
  // unknown key is likewise no error, and callers need not check the state first.
  ASSERT_TRUE(cancel_agent_step_by_id(*db_, a.id, "agent_step_timeout"));
  EXPECT_EQ((*load_workflow_agent_step(*db_, a.id))->error_code, "workflow_run_cancelled");
  EXPECT_TRUE(cancel_agent_step_by_key(*db_, "run-a:none:1", "workflow_run_cancelled"));
}

TEST_F(AgentStepStore, RestartReleasesEveryClaim) {
  WorkflowAgentStep a = enqueue("a");
  ASSERT_TRUE(claim("page"));
  // Without a chat run the step goes back to the queue at once, with no wait for the lease. Its
  // attempts count is kept, so the next claim is number 2.
  auto n = recover_claimed_agent_steps(*db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ((*load_workflow_agent_step(*db_, a.id))->status, "queued");
  auto again = claim("page");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attempts, 2);
  ASSERT_TRUE(bind_agent_step_chat_run(*db_, a.id, "page", "chat"));
  // The count covers claims ended, whether the step was requeued or failed. This one has a chat
  // run, so it fails, and the next call finds no claim left and returns 0.
  EXPECT_EQ(*recover_claimed_agent_steps(*db_), 1);
  EXPECT_EQ((*load_workflow_agent_step(*db_, a.id))->status, "failed");
  EXPECT_EQ(*recover_claimed_agent_steps(*db_), 0);
}

// Another process writes app.db while a start releases the claims (the scheduler's first tick,
// the other start-up recoveries): the release waits its turn instead of failing on a snapshot
// that another writer moved on.
TEST_F(AgentStepStore, RestartReleasesClaimsWhileAnotherConnectionWrites) {
  enqueue("a");
  ASSERT_TRUE(claim("page"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer opens its own connection, so the two threads contend through the database and not
    // over a shared handle.
    auto other = storage::open_app_database();
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(other->exec("CREATE TABLE IF NOT EXISTS scratch (n INTEGER)"));
    for (int n = 0; !done.load(); ++n) {
      ASSERT_TRUE(other->exec("INSERT INTO scratch (n) VALUES (" + std::to_string(n) + ")"));
    }
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 5000; ++i) {
    if (auto n = recover_claimed_agent_steps(*db_); !n) failures.push_back(n.error().text());
    // Only the Result is tested: a claim that finds no step still passes, and a database error
    // does not.
    ASSERT_TRUE(claim_workflow_agent_step(*db_, "page"));
  }
  // Must be set before the join, as the writer loops until it sees the flag.
  done = true;
  writer.join();
  // The message is built only when the expectation fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 5000 failed: " << failures.front();
}

TEST_F(AgentStepStore, LatestStepOfARun) {
  EXPECT_FALSE(*latest_agent_step_for_run(*db_, "run-a"));
  enqueue("a");
  WorkflowAgentStep b = enqueue("b");
  // Relies on enqueue moving the clock on by 1 ms, which makes b the later of the two.
  EXPECT_EQ((*latest_agent_step_for_run(*db_, "run-a"))->id, b.id);
  EXPECT_FALSE(*latest_agent_step_for_run(*db_, "unknown"));
}

TEST_F(AgentStepStore, FinishOutcomesAsReported) {
  struct Case {
    bool gate;
    std::string claimant;
    std::string status;
    bool passed;
    std::string stored;  // status stored, or the refusal
  };
  // The claimant is trimmed, spaces and tabs alike, but the status must match exactly: "
  // completed" and "Completed" are refused. The gate affects only "completed"; a gated step may be
  // cancelled or failed without validation.
  const Case cases[] = {
      {true, " page ", "completed", false, "failed"},
      {false, "page\t", "completed", false, "completed"},
      {true, "page", "completed", true, "completed"},
      {true, "page", "cancelled", false, "cancelled"},
      {true, "page", "failed", false, "failed"},
      {false, "page", "Completed", true, "workflow_agent_step_invalid_status"},
      {false, "page", " completed", true, "workflow_agent_step_invalid_status"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own node, "f0", "f1" and so on. A repeated node would return the row an
    // earlier case had already ended, and the claim below would find nothing.
    WorkflowAgentStep step = enqueue("f" + std::to_string(n++), 1, c.gate);
    ASSERT_TRUE(claim("page"));
    auto r = finish_workflow_agent_step(*db_, step.id, c.claimant,
                                        {c.status, {}, "answer", "own_code", c.passed});
    EXPECT_EQ(r ? r->status : r.error().text(), c.stored) << c.claimant << c.status;
    if (r && c.status == "completed" && c.stored == "completed") {
      EXPECT_EQ(r->result_text, "answer");
      EXPECT_EQ(r->error_code, "own_code");
    }
    // A refused finish leaves the step claimed, and one live claim blocks all others. Cancelling
    // it frees the queue for the next case.
    if (!r) {
      ASSERT_TRUE(cancel_agent_step_by_id(*db_, step.id, "test_done"));
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow
