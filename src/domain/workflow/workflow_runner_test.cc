// The worker tick and the step dispatcher on a real app.db, with test-double capabilities and
// the clock seam standing in for the 90 s lease.
#include "domain/workflow/workflow_runner.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/workflow/canceled_run_cleanup.h"
#include "domain/workflow/execution_scope.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_context.h"
#include "domain/workflow/run_context_services.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/step_dispatcher.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;
using testing::failure;
using testing::FakeRuntimeServices;
using testing::FakeValidationServices;

// The id doubles as the name, and config and policy are the defaults, so a test sets just the
// fields it is about. The default type "design" is the one the dispatcher routes as kDesign.
WorkflowNode node(std::string id, std::string type = "design") {
  WorkflowNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.name = n.id;
  n.config = default_workflow_node_config();
  n.policy = default_workflow_node_policy();
  return n;
}

// A capability node on "data.transform" with a fixed 10 ms retry delay. The caller picks how many
// attempts it gets: 3 lets the first failure be retried, 1 leaves no second try.
WorkflowNode local_transform(std::string id, std::uint32_t max_attempts) {
  WorkflowNode n = node(std::move(id), "capability");
  n.capability_id = "data.transform";
  n.config.retry = WorkflowRetryPolicy{max_attempts, "fixed", 10, std::nullopt, {}};
  return n;
}

// Fixture for tests that need a real ledger. A test sets a behaviour in runtime_, stores a run
// with enqueue, drives it with tick, then reads the outcome back from the database with stored and
// count, so the checks see what was persisted and not what a worker held in memory.
class WorkflowRunner : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to open a
    // database whose migrations were not registered.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }

  // A queued run of a chain of `nodes` (each feeding the next).
  std::string enqueue(std::vector<WorkflowNode> nodes, std::string id = "run-1",
                      boost::json::value context = nullptr) {
    WorkflowRunDetail detail;
    WorkflowDefinition& def = detail.run.definition_snapshot;
    def.id = "wf_1";
    def.name = "chain";
    def.version = 1;
    def.status = "active";
    def.created_at = def.updated_at = now_rfc3339();
    // Written as i + 1 < size because size() is unsigned: size() - 1 would wrap for an empty list.
    // Nodes a, b, c give e0 from a to b and e1 from b to c; a single node gives no edge.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
      def.edges.push_back({"e" + std::to_string(i), nodes[i].id, nodes[i + 1].id, {}, {}});
    }
    // Moved only after the loop above has read the ids for the edges; from here on the nodes are
    // read through def.
    def.nodes = std::move(nodes);
    detail.run.id = id;
    // The local workspace, which the run commands check the user may enter.
    auto workspace = default_workspace_execution_scope();
    // gtest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds a value. The same pattern is used throughout these tests.
    EXPECT_TRUE(workspace.has_value()) << workspace.error().text();
    // EXPECT_TRUE does not stop the function, so the value is checked again before it is read.
    if (workspace) detail.run.project_id = workspace->project_id;
    detail.run.workflow_id = def.id;
    detail.run.workflow_version = 1;
    detail.run.started_at = now_rfc3339();
    detail.run.context = std::move(context);
    // One pending entry per node, in the order of the definition. The tests lean on that order
    // when they read node_runs[1] as the second node of the chain.
    for (const auto& n : def.nodes) {
      WorkflowRunNode r;
      r.run_id = id;
      r.node_id = n.id;
      r.status = "pending";
      detail.node_runs.push_back(r);
    }
    // Takes the run after its fields are set and before it is stored, so the row the first tick
    // claims already carries its starting state.
    initial_workflow_run_state(detail.run);
    auto created = create_workflow_run_execution(detail);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return id;
  }

  // Loads the run afresh from the database on each call. The id has to name a run that is already
  // stored, because the loaded value is dereferenced on return.
  StoredWorkflowRun stored(const std::string& id) {
    auto run = load_workflow_run(id);
    EXPECT_TRUE(run.has_value() && run->has_value()) << (run ? "missing" : run.error().text());
    return **run;
  }

  // Runs the query on a connection of its own and returns the first column of the first row. The
  // query must yield a row, which a COUNT does even when nothing matches: it then answers 0.
  std::int64_t count(const std::string& sql) {
    auto c = storage::open_app_database();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(st->step().has_value());
    return st->column_int64(0);
  }

  // Without a limit the worker uses its own default of 25. A failed tick is recorded as a test
  // failure and answered with an empty report, so callers can read the counts without a check of
  // their own.
  WorkflowWorkerTickReport tick(std::optional<std::uint32_t> limit = std::nullopt) {
    auto report = run_workflow_worker_tick(engine_, limit);
    EXPECT_TRUE(report.has_value()) << report.error().text();
    return report.value_or(WorkflowWorkerTickReport{});
  }

  FakeValidationServices node_services_;
  FakeRuntimeServices runtime_;
  // Holds references to the two fakes, not copies. A behaviour, agent-step store or run context
  // that a test sets on runtime_ later is therefore seen by the next tick.
  WorkflowEngine engine_{node_services_, runtime_};
};

// An idle tick is a success with zero counts, not an error. The exact text also pins the field
// names, their order, and that empty lists are written as [] and not left out.
TEST_F(WorkflowRunner, EmptyLedgerReport) {
  EXPECT_EQ(to_json_text(tick()),
            R"({"schemaVersion":1,"claimedCount":0,"completedCount":0,"runIds":[],"errors":[]})");
}

TEST_F(WorkflowRunner, ChainRunsEveryNodeOnceWithItsLedgerTrail) {
  std::string id = enqueue({node("a"), node("b"), node("c")});
  auto report = tick();
  EXPECT_EQ(report.run_ids, std::vector<std::string>{id});
  auto run = stored(id);
  EXPECT_EQ(run.state, el::ExecutionRunState::kCompleted);
  EXPECT_EQ(run.detail.run.status, "success");
  EXPECT_EQ(run.detail.run.public_status, "completed");
  ASSERT_EQ(run.detail.node_runs.size(), 3u);
  for (const auto& n : run.detail.node_runs) {
    EXPECT_EQ(n.status, "success");
    EXPECT_EQ(n.attempt, 1u);
    EXPECT_EQ(n.logs, (std::vector<std::string>{"node started", "node succeeded"}));
    EXPECT_EQ(n.output, (boost::json::object{{"node", n.node_id}}));
  }
  // The idempotency key is run id, step key and attempt joined by colons, so node a of this run
  // has "run-1:a:1". Three matches mean that the three nodes succeeded on their first attempt.
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_receipts WHERE status = 'succeeded' AND "
                  "idempotency_key = run_id || ':' || step_key || ':1'"),
            3);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_checkpoints"), 3);
  // A finished run must give its lease back; a row left here would mean that the worker still
  // appears to hold it.
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_leases"), 0);
  // No idempotency key reached the executor twice, which the receipts alone would not show.
  EXPECT_EQ(runtime_.max_calls_per_key(), 1);
}

TEST_F(WorkflowRunner, LimitClampsAndLeavesTheRestQueued) {
  for (int i = 0; i < 3; ++i) enqueue({node("a")}, "run-" + std::to_string(i));
  // Three runs are queued. A limit of 2 finishes two of them, and 0 is raised to 1 and finishes
  // the third. By the time 500 is passed the queue is empty, so that call shows just that a limit
  // above 100 is accepted and not refused.
  EXPECT_EQ(tick(2).completed_count, 2u);
  EXPECT_EQ(tick(0).completed_count, 1u);
  EXPECT_EQ(tick(500).completed_count, 0u);
}

TEST_F(WorkflowRunner, RetrySafeLocalNodeRetriesAfterItsDelay) {
  // The clock stands still until the test moves it, so the 10 ms retry delay cannot run out by
  // itself between two ticks.
  ManualClock clock(now());
  ScopedClockForTesting scoped(clock);
  int calls = 0;
  runtime_.behaviour["t"] = [&calls](const NodeAttempt&) {
    // The counter lives outside the lambda and is shared by both ticks: call 1 fails with
    // data_error, and call 2 succeeds with the value 1.
    return ++calls == 1 ? failure("data_error", "bad row")
                        : NodeOutcome{boost::json::value(1), std::nullopt};
  };
  std::string id = enqueue({local_transform("t", 3)});
  tick();
  auto waiting = stored(id);
  EXPECT_EQ(waiting.detail.run.status, "waiting_retry");
  EXPECT_EQ(waiting.detail.node_runs[0].logs,
            (std::vector<std::string>{"node started", "attempt 1 failed with data_error: bad row",
                                      "retry scheduled in 10ms using fixed strategy"}));
  EXPECT_EQ(tick().completed_count, 0u);  // not yet due
  // One millisecond more than the fixed delay of 10 ms, so the retry is due at the next tick.
  clock.advance(std::chrono::milliseconds(11));
  EXPECT_EQ(tick().completed_count, 1u);
  auto done = stored(id);
  EXPECT_EQ(done.detail.run.status, "success");
  // The retry is a new attempt of the same node run. Its log lines are added after the old ones:
  // entries 0 to 2 come from attempt 1, and entry 3 opens attempt 2.
  EXPECT_EQ(done.detail.node_runs[0].attempt, 2u);
  EXPECT_EQ(done.detail.node_runs[0].logs.back(), "node succeeded");
  EXPECT_EQ(done.detail.node_runs[0].logs[3], "node retry started (attempt 2)");
}

TEST_F(WorkflowRunner, UnknownOutcomeOfAnExternalNodePausesForReviewAndIsNeverRerun) {
  runtime_.behaviour["send"] = [](const NodeAttempt&) {
    // A lost response does not tell whether the message went out. Running the node again could
    // send it twice, so the outcome counts as unknown and not as a plain failure.
    return failure("connection_reset", "response lost");
  };
  WorkflowNode send = node("send", "capability");
  send.capability_id = "message.send";
  // The node has a retry policy, to show that it does not override the review pause for an unknown
  // outcome.
  send.config.retry = WorkflowRetryPolicy{};
  std::string id = enqueue({node("a"), send, node("c")});
  tick();
  auto paused = stored(id);
  EXPECT_EQ(paused.state, el::ExecutionRunState::kReconcileRequired);
  EXPECT_EQ(paused.detail.run.status, "reconcile_required");
  EXPECT_EQ(paused.detail.run.public_status, "paused");
  EXPECT_EQ(paused.detail.node_runs[1].status, "reconcile_required");
  // The node after the paused one is neither skipped nor canceled: its fate stays open until the
  // unknown outcome is settled.
  EXPECT_EQ(paused.detail.node_runs[2].status, "pending");
  tick();
  // The second tick must not pick the paused run up again, so the call count stays at 1.
  EXPECT_EQ(runtime_.calls_of_node("send"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_receipts WHERE status = 'unknown'"), 1);
}

// The dispatcher stores a failed run itself; the worker writes it no more and reports no error,
// and a run that ends in the worker's own last store is stored once more as it ends.
TEST_F(WorkflowRunner, ARunClosedByTheDispatcherIsAdvancedWithoutAnotherStore) {
  runtime_.behaviour["b"] = [](const NodeAttempt&) { return failure("bad", "no"); };
  const std::string failed_id = enqueue({node("a"), node("b"), node("c")});
  auto report = tick(1);
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.run_ids, std::vector<std::string>{failed_id});
  auto failed = stored(failed_id);
  EXPECT_EQ(failed.state, el::ExecutionRunState::kFailed);
  const std::string events = "SELECT COUNT(1) FROM execution_events WHERE run_id = '" + failed_id +
                             "' AND event_type = 'workflow.lifecycle_transitioned'";
  // To running, then to failed by the dispatcher's store; nothing after it.
  EXPECT_EQ(count(events), 2);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_leases WHERE run_id = '" + failed_id + "'"), 0);

  // A new id keeps this run's events apart from those of the failed run, since both counts filter
  // by run id. Its one node leaves nothing pending, so the run completes within this tick.
  const std::string done_id = enqueue({node("a")}, "run-2");
  report = tick(1);
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  auto done = stored(done_id);
  EXPECT_EQ(done.state, el::ExecutionRunState::kCompleted);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_events WHERE run_id = '" + done_id +
                  "' AND event_type = 'workflow.lifecycle_transitioned'"),
            2);
}

TEST_F(WorkflowRunner, FailureWithoutRetryFailsTheRunAndSkipsDownstreamOnContinue) {
  runtime_.behaviour["b"] = [](const NodeAttempt&) { return failure("bad", "no"); };
  std::string id = enqueue({node("a"), node("b"), node("c")});
  tick();
  auto failed = stored(id);
  EXPECT_EQ(failed.detail.run.status, "failed");
  // The run's error names the node that stopped it, while the message the executor gave is kept on
  // the node itself.
  EXPECT_EQ(failed.detail.run.error, "node b failed");
  EXPECT_EQ(failed.detail.node_runs[1].error, "no");

  WorkflowNode b = node("b");
  b.config.continue_on_error = true;
  // The failing behaviour is keyed by node id, so it still applies to node b of this second run.
  // With continue-on-error the run goes on, c is skipped because its input never came, and the
  // success of a makes the result partial_success instead of failed.
  std::string id2 = enqueue({node("a"), b, node("c")}, "run-2");
  tick();
  auto partial = stored(id2);
  EXPECT_EQ(partial.detail.node_runs[2].status, "skipped");
  EXPECT_EQ(partial.detail.node_runs[2].logs.back(), "node skipped: upstream dependency failed");
  EXPECT_EQ(partial.detail.run.status, "partial_success");
}

TEST_F(WorkflowRunner, HighRiskNodeWaitsForApprovalOnce) {
  WorkflowNode risky = node("r");
  // The high risk level is what makes the dispatcher stop before the node. Node a, which keeps the
  // default policy, runs first without an approval.
  risky.policy.risk_level = "high";
  std::string id = enqueue({node("a"), risky});
  tick();
  auto waiting = stored(id);
  EXPECT_EQ(waiting.detail.run.status, "waiting_approval");
  EXPECT_EQ(waiting.detail.run.error, "node r requires approval");
  ASSERT_EQ(waiting.detail.approvals.size(), 1u);
  EXPECT_EQ(waiting.detail.approvals[0].decision, "pending");
  EXPECT_EQ(waiting.detail.approvals[0].comment,
            "Workflow node r requires approval before execution.");
  EXPECT_EQ(waiting.detail.node_runs[1].logs, std::vector<std::string>{"waiting approval"});
  // The approval comes before the call: the executor must not have seen the node while its
  // approval is pending.
  EXPECT_EQ(runtime_.calls_of_node("r"), 0);
}

// A cancel of a run waiting at its approval while another writer moves the run between the
// cancel's read and its write: the cancel applies itself to what is stored by then, and reports
// only what it did.
TEST_F(WorkflowRunner, CancelOfAWaitingRunMovedUnderItAppliesToTheStoredRun) {
  // The store a tick makes after its pass: the same run, one version on.
  const auto store_again = [this](const std::string& id) {
    // The version just read is passed back as the one the update expects. The write therefore
    // succeeds and leaves the version the cancel has read out of date.
    StoredWorkflowRun now = stored(id);
    auto saved = update_leased_workflow_execution(now.detail, now.state_version, "worker-other");
    ASSERT_TRUE(saved) << saved.error().text();
  };
  // The approval has to come first: it takes the run out of waiting_approval so that it can be
  // claimed. Passing the id limits the claim to this run and leaves the runs of earlier cases
  // alone. An ASSERT in here returns from the lambda only; the case then still runs its own
  // checks.
  const auto approve_and_claim = [this](const std::string& id) {
    ASSERT_TRUE(decide_workflow_approval(runtime_.run_context_services(), id, "r", "approve",
                                         std::nullopt));
    el::ExecutionClaimRequest other{"worker-other",
                                    format_rfc3339(now() + std::chrono::seconds(90)), std::nullopt};
    auto claimed = el::claim_next_execution_run(other, now_rfc3339(), std::nullopt, id);
    ASSERT_TRUE(claimed && *claimed);
  };
  struct Case {
    const char* name;
    int moving_reads;  // how many of the cancel's reads are followed by the other write
    std::function<void(const std::string&)> other_write;
    bool answer;
    const char* error;   // the cancel's error when it has one ({} is the run id)
    const char* status;  // the stored run's status afterwards
    el::ExecutionRunState state;
    // Whether the ledger holds an open cancel request afterwards. That is expected only where a
    // worker has claimed the run, since that worker must then find the request and end the run;
    // elsewhere the cancel ended the run itself or did nothing.
    bool cancel_requested;
  };
  const Case cases[] = {
      {"a tick stores the run once", 1, store_again, true, "", "canceled",
       el::ExecutionRunState::kCancelled, false},
      {"a tick stores it on several reads", 3, store_again, true, "", "canceled",
       el::ExecutionRunState::kCancelled, false},
      {"the approval is given", 1,
       [this](const std::string& id) {
         ASSERT_TRUE(decide_workflow_approval(runtime_.run_context_services(), id, "r", "approve",
                                              std::nullopt));
       },
       true, "", "canceled", el::ExecutionRunState::kCancelled, false},
      // The worker that now holds it ends it; the cancel only asks.
      {"a worker claims it after its approval", 1, approve_and_claim, true, "", "claimed",
       el::ExecutionRunState::kClaimed, true},
      {"another cancel gets there first", 1,
       [this](const std::string& id) {
         // This inner cancel has no hook, so it runs to its end and wins. The outer one then finds
         // the run already canceled and answers false, because it changed nothing itself.
         ASSERT_EQ(cancel_workflow_run(runtime_.run_context_services(), id), Result<bool>(true));
       },
       false, "", "canceled", el::ExecutionRunState::kCancelled, false},
      {"the run never holds still", 1000, store_again, false,
       "workflow run {} kept changing while it was being canceled; it was not canceled",
       "waiting_approval", el::ExecutionRunState::kWaitingApproval, false},
  };
  WorkflowNode risky = node("r");
  risky.policy.risk_level = "high";
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = enqueue({node("a"), risky}, "run-moved-" + std::to_string(++n));
    tick();
    ASSERT_EQ(stored(id).detail.run.status, "waiting_approval");
    int reads = 0;
    // The hook runs after a read and before the write that relies on it. With moving_reads at 1
    // the second read is left undisturbed; with 3 the fourth is. With 1000 the cancel gives up
    // before it meets a quiet read, and the run stays waiting for its approval.
    auto answer = cancel_workflow_run(runtime_.run_context_services(), id, [&] {
      if (reads++ < k.moving_reads) k.other_write(id);
    });
    if (*k.error == '\0') {
      EXPECT_EQ(answer, Result<bool>(k.answer)) << (answer ? "" : answer.error().text());
    } else {
      ASSERT_FALSE(answer);
      // The format text comes from the table at run time, so fmt::runtime is needed to bypass the
      // compile-time check of the format string.
      EXPECT_EQ(answer.error().text(), fmt::format(fmt::runtime(k.error), id));
    }
    const StoredWorkflowRun after = stored(id);
    EXPECT_EQ(after.detail.run.status, k.status);
    EXPECT_EQ(after.state, k.state);
    EXPECT_EQ(el::is_execution_cancel_requested(id), Result<bool>(k.cancel_requested));
    // Compared through string_view because k.status is a char pointer, and == on two pointers
    // would compare addresses. Node r is entry 1; node a had already succeeded before the cancel.
    if (std::string_view(k.status) == "canceled") {
      EXPECT_EQ(after.detail.run.error, "run canceled by user");
      EXPECT_EQ(after.detail.node_runs[1].status, "canceled");
    }
  }
}

TEST_F(WorkflowRunner, LiveLeaseIsNeverTakenAndAnExpiredOneIs) {
  ManualClock clock(now());
  ScopedClockForTesting scoped(clock);
  std::string id = enqueue({node("a")});
  // The other worker's lease runs to 90 s after the frozen clock, which makes the three checks
  // below exact: at 0 s and 89 s it is live, at 91 s it has expired.
  el::ExecutionClaimRequest other{"workflow-worker-other",
                                  format_rfc3339(now() + std::chrono::seconds(90)), std::nullopt};
  auto taken = el::claim_next_execution_run(other, now_rfc3339(), el::ExecutionRunKind::kWorkflow,
                                            std::nullopt);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  // Compared with a whole Result because a held false is still a success. A run under another
  // worker's lease is a normal "nothing done" and not an error.
  EXPECT_EQ(run_workflow_worker_tick_inline(engine_, id), Result<bool>(false));
  clock.advance(std::chrono::seconds(89));
  EXPECT_EQ(run_workflow_worker_tick_inline(engine_, id), Result<bool>(false));
  clock.advance(std::chrono::seconds(2));
  // The new worker takes over without any release by the old one; the passing of the lease time is
  // enough.
  EXPECT_EQ(run_workflow_worker_tick_inline(engine_, id), Result<bool>(true));
  EXPECT_EQ(stored(id).detail.run.status, "success");
}

TEST_F(WorkflowRunner, CancelOfALeasedRunIsHonouredAtTheNextCheck) {
  // Node "a" is running when the cancel is asked for; it then succeeds or fails.
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    bool a_fails;
    std::vector<std::string> node_statuses;
  };
  const Case cases[] = {
      {"a node is left to run", {"a", "b"}, false, {"success", "canceled"}},
      // The run's end is settled after its last node, yet the cancel was answered first.
      {"the last node succeeds", {"a"}, false, {"success"}},
      {"the last node fails", {"a"}, true, {"failed"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cancel is asked for from inside the node's own call, while the worker holds the run. It
    // can therefore only be recorded, and the worker has to notice it once the call returns. The
    // capture of k by reference holds because k refers to an element of the cases array, which
    // outlives the tick.
    runtime_.behaviour["a"] = [&k](const NodeAttempt& attempt) {
      auto requested = el::request_execution_cancel(attempt.detail.run.id);
      EXPECT_EQ(requested, Result<bool>(true));
      return k.a_fails ? failure("remote_refused", "the remote side said no")
                       : NodeOutcome{boost::json::value(1), std::nullopt};
    };
    std::vector<WorkflowNode> nodes;
    for (const auto& id : k.nodes) nodes.push_back(node(id));
    std::string id = enqueue(std::move(nodes), "run-leased-" + std::to_string(++n));
    tick();
    auto run = stored(id);
    // In all three cases the run ends canceled, even when its last node has failed: the cancel was
    // answered with true, and the run's end must agree with that answer. The node keeps its own
    // result.
    EXPECT_EQ(run.detail.run.status, "canceled");
    EXPECT_EQ(run.state, el::ExecutionRunState::kCancelled);
    EXPECT_EQ(run.detail.run.error, "run canceled by user");
    std::vector<std::string> statuses;
    for (const auto& r : run.detail.node_runs) statuses.push_back(r.status);
    EXPECT_EQ(statuses, k.node_statuses);
    // The call counts of the fake add up over the cases, so this also shows that b was not run in
    // an earlier round.
    EXPECT_EQ(runtime_.calls_of_node("b"), 0);
    // A finished run answers false.
    EXPECT_EQ(el::request_execution_cancel(id), Result<bool>(false));
  }
}

TEST_F(WorkflowRunner, CancelRequestedBeforeAPassCancelsWithoutRunningANode) {
  struct Case {
    const char* name;
    const char* node_status;
  };
  // With nothing left to run, only the check at the start of the pass sees the request.
  const Case cases[] = {{"a pending node", "pending"}, {"every node already done", "success"}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = enqueue({node("a")}, "run-pass-" + std::to_string(++n));
    {
      auto c = storage::open_app_database();
      ASSERT_TRUE(c);
      // The request is written straight into the ledger as an event, without a worker holding the
      // run. The dispatcher below finds it there at the start of its pass.
      ASSERT_TRUE(el::append_execution_event(*c, {.run_id = id,
                                                  .event_type = "run.cancel_requested",
                                                  .state = el::ExecutionRunState::kRunning,
                                                  .occurred_at = now_rfc3339()}));
    }
    StoredWorkflowRun run = stored(id);
    WorkflowRunDetail detail = run.detail;
    // Changes the copy in memory only. With "success" no node is left to run, so the dispatcher
    // cannot meet the request on its way to a node.
    detail.node_runs[0].status = k.node_status;
    // Carries the version that was just loaded, so that what the dispatcher stores builds on the
    // run as it is in the database.
    ExecutionLedgerContext ledger{"worker-1", run.state_version, {}};
    auto dispatched = dispatch_workflow_step(detail, ledger, node_services_, runtime_);
    ASSERT_TRUE(dispatched) << dispatched.error().text();
    EXPECT_EQ(detail.run.status, "canceled");
    EXPECT_EQ(detail.run.error, "run canceled by user");
    EXPECT_EQ(runtime_.calls_of_node("a"), 0);
  }
}

// The skill scope of the project or role that is gone no longer resolves, nor any scope while
// `broken` is set; everything else is the stub's.
class UnresolvableScope : public WorkflowRunContextServices {
 public:
  Result<GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const override {
    // An absent id is an empty optional and equals neither name. The comparison is exact: an id
    // with spaces around it would not match here.
    if (broken || project_id == "project-gone" || role_id == "role-gone") {
      return fail("skill_scope_unavailable");
    }
    return rest().resolve_governed_skill_scope(project_id, role_id);
  }
  // Read at each call, so a test can change it between two claims of the same run.
  bool broken = false;
  Result<std::shared_ptr<const WorkflowMemoryRecords>> context_memory_for_account() const override {
    return rest().context_memory_for_account();
  }
  Result<WorkflowMemorySelection> select_context_memory(
      const WorkflowMemoryQuery& query, const WorkflowMemoryRecords& records) const override {
    return rest().select_context_memory(query, records);
  }
  Status remember_workflow_run_summary(const WorkflowRunSummaryInput& summary) const override {
    return rest().remember_workflow_run_summary(summary);
  }
  Result<std::string> triage_trigger_envelope(const WorkflowTriggerEvent& event) const override {
    return rest().triage_trigger_envelope(event);
  }
  Status apply_inbox_automation(std::string_view id) const override {
    return rest().apply_inbox_automation(id);
  }
  void sync_workflow_inbox_task(const WorkflowRunDetail& detail) const override {
    rest().sync_workflow_inbox_task(detail);
  }
  void apply_workflow_default_event_rules(std::string_view run_id) const override {
    rest().apply_workflow_default_event_rules(run_id);
  }
  void cleanup_execution_resources(std::string_view run_id,
                                   std::string_view status) const override {
    rest().cleanup_execution_resources(run_id, status);
  }

 private:
  // All other services go to this shared stub, so that the scope lookup is the one thing in which
  // this class differs from it.
  static const WorkflowRunContextServices& rest() { return testing::stub_run_context_services(); }
};

// A run whose scope no longer resolves never stays claimed for ever: a project or role that is
// gone counts as absent and the run goes on without it; a cancel asked for while it is held ends
// it at the next claim, before the scope is looked at; any other scope failure waits for the
// lease like before.
TEST_F(WorkflowRunner, ARunWhoseScopeNoLongerResolvesIsEndedNotClaimedForEver) {
  ManualClock clock(now());
  ScopedClockForTesting scoped(clock);
  UnresolvableScope scope;
  // The fake keeps the address, so setting scope.broken for each case below takes effect at the
  // next claim.
  runtime_.run_context = &scope;
  struct Case {
    const char* name;
    boost::json::value context;
    bool broken;  // no scope resolves, whatever is gone
    bool cancel;  // asked for after the first claim failed
    std::string status;
    std::string nodes;   // each node's status, or the error of a failed one, joined by ","
    std::size_t errors;  // in the first tick's report
  };
  // The project id has spaces around it on purpose: the run has to go on whether or not they are
  // removed before the lookup.
  const boost::json::value gone =
      boost::json::object{{"executionScope", boost::json::object{{"projectId", " project-gone "}}}};
  const boost::json::value role_gone =
      boost::json::object{{"executionScope", boost::json::object{{"roleId", "role-gone"}}}};
  const Case cases[] = {
      {"project gone", gone, false, false, "success", "success,success", 0},
      {"project gone, cancel too late", gone, false, true, "success", "success,success", 0},
      {"role gone", role_gone, false, false, "success", "success,success", 0},
      // Without a scope that is gone the failure may pass: the run waits for its lease.
      {"scope still there", nullptr, true, false, "claimed", "pending,pending", 1},
      {"scope still there, then canceled", nullptr, true, true, "canceled", "canceled,canceled", 1},
      {"project gone, no scope resolves", gone, true, false, "claimed", "pending,pending", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope.broken = c.broken;
    // One attempt per node: a failure would end the node at once and show up in the compared text
    // instead of being hidden by a retry.
    const std::string id = enqueue({local_transform("a", 1), local_transform("b", 1)},
                                   "run-scope-" + std::to_string(++n), c.context);
    const auto first = run_workflow_worker_tick_inline(engine_, id);
    // The inline tick returns the scope failure as its own error. A case with errors at 0
    // therefore expects a value, and one with errors at 1 expects skill_scope_unavailable.
    EXPECT_EQ(first.has_value(), c.errors == 0) << (first ? "" : first.error().text());
    if (!first) {
      EXPECT_EQ(first.error().text(), "skill_scope_unavailable");
    }
    // The answer is dropped because it differs by case. A run that has already finished refuses
    // the request, and the case "cancel too late" expects it to stay a success; a run that is
    // still claimed accepts it.
    if (c.cancel) (void)el::request_execution_cancel(id);
    // One second past the lease, so the second tick may claim a run that the first one left
    // claimed. Without this step it would be turned away by the live lease, and the cancel would
    // not be seen.
    clock.advance(std::chrono::seconds(el::kWorkerLeaseSeconds + 1));
    (void)run_workflow_worker_tick_inline(engine_, id);
    const StoredWorkflowRun run = stored(id);
    EXPECT_EQ(run.detail.run.status, c.status);
    std::vector<std::string> nodes;
    for (const WorkflowRunNode& r : run.detail.node_runs) {
      // A failed node is listed by its error text, so a mismatch shows the reason and not just the
      // word "failed".
      nodes.push_back(r.status == "failed" ? r.error.value_or("") : r.status);
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(nodes, ",")), c.nodes);
    // A run that is still claimed has to remain open for a later try; the other results must be
    // final states in the ledger.
    EXPECT_EQ(el::is_terminal(run.state), c.status != "claimed") << static_cast<int>(run.state);
  }
}

TEST_F(WorkflowRunner, BusySlotSendsTheRunBackToTheQueue) {
  std::string id = enqueue({node("a")});
  const std::string holders[] = {"h1", "h2", "h3", "h4"};
  // Four holders use up the process-wide limit of 4 active executions, so the tick finds no slot
  // for the run.
  for (const std::string& h : holders) ASSERT_TRUE(check_execution_resource_free(h, "chat"));
  auto report = tick();
  // Released before the checks, because the registry is shared by the whole process and a slot
  // left taken would affect the tests that follow.
  for (const std::string& h : holders) release_execution_resource(h);
  // The run was claimed and then put back, and such a run is not counted as claimed. It is queued
  // again with one event to show for it, and the next tick completes it.
  EXPECT_EQ(report.claimed_count, 0u);
  EXPECT_EQ(stored(id).state, el::ExecutionRunState::kQueued);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_events WHERE event_type = 'run.capacity_queued'"),
            1);
  EXPECT_EQ(tick().completed_count, 1u);
}

TEST_F(WorkflowRunner, RunHeldUnderItsOwnIdFailsInsteadOfQueueing) {
  std::string id = enqueue({node("a")});
  // Takes a slot under the run's own id. The worker's attempt is then refused as a duplicate,
  // whose text does not begin with the busy prefix, so the refusal becomes an error in the report.
  // Queueing is reserved for want of capacity.
  ASSERT_TRUE(check_execution_resource_free(id, "workflow"));
  auto report = tick();
  release_execution_resource(id);
  EXPECT_EQ(report.completed_count, 0u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_NE(report.errors[0].find("execution resource 已存在活动 execution: run-1"),
            std::string::npos)
      << report.errors[0];
}

// Gives the clock a fixed instant, so that time stamps and waiting times can be compared as exact
// text.
Timestamp at_millis(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

TEST(ExecutionResources, RefusalsInTheirOrderAndOnlyBusyOnesAreBusy) {
  const std::string full =
      "执行资源繁忙：当前执行数已达到统一上限（4/4），本次请求按统一规则直接拒绝，请稍后重试";
  // Fills the registry to its limit. The id " b " is stored without its spaces, which is why the
  // plain "b" in the cases below is refused as a duplicate.
  for (const char* id : {"a", " b ", "c", "d"}) ASSERT_TRUE(check_execution_resource_free(id, "w"));
  struct Case {
    std::string id, lane, error;
    bool busy;
  };
  // The registry is full for every case, yet the first three get an error of their own. This fixes
  // the order of the checks: blank id, blank lane, duplicate id, and the limit last.
  const Case cases[] = {
      {" ", "w", "execution resource execution_id 不能为空", false},
      {"e", "\t", "execution resource lane 不能为空", false},
      {"b", "w", "execution resource 已存在活动 execution: b", false},
      {"e", "w", full, true},
  };
  for (const Case& c : cases) {
    auto refused = check_execution_resource_free(c.id, c.lane);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_EQ(is_execution_resource_busy_error(refused.error().text()), c.busy) << c.error;
  }
  EXPECT_TRUE(is_execution_resource_busy_error(" \n执行资源繁忙：x"));
  EXPECT_FALSE(is_execution_resource_busy_error("x执行资源繁忙："));
  // A release frees the slot under the trimmed id, as it was given or trimmed.
  release_execution_resource(" b ");
  release_execution_resource("a");
  // Four were active and two were released, so c and d remain. The id e, refused above at the
  // limit, now fits.
  EXPECT_EQ(build_execution_resource_snapshot().global.active_execution_count, 2u);
  EXPECT_TRUE(check_execution_resource_free("e", "w"));
  for (const char* id : {"c", "d", "e"}) release_execution_resource(id);
  EXPECT_EQ(build_execution_resource_snapshot().global.active_execution_count, 0u);
}

TEST(ExecutionResources, ProviderWindowAndSnapshot) {
  ManualClock clock(at_millis(1'700'000'000'000));
  ScopedClockForTesting installed(clock);
  // The starts fall at 0, 100, 200, 300, 400 and 500 ms, and the clock ends at 600 ms. Releasing
  // each one at once keeps the limit of 4 active executions out of play; a release frees the slot
  // but does not take the start out of the provider's window. The name " openai " counts as
  // openai.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(check_execution_resource_free(id, "agent", " openai "));
    release_execution_resource(id);
    clock.advance(std::chrono::milliseconds(100));
  }
  // An unlisted provider and a blank one are not limited.
  ASSERT_TRUE(check_execution_resource_free("x", "agent", "OpenAI"));
  ASSERT_TRUE(check_execution_resource_free("y", "agent", " "));
  auto refused = check_execution_resource_free("z", "agent", "openai");
  ASSERT_FALSE(refused);
  // The oldest start leaves the window 59.4 s from now: 60 s rounded up.
  EXPECT_EQ(refused.error().text(),
            "执行资源繁忙：openai 启动过于频繁，本次请求按统一规则直接拒绝，请在 60 秒后重试");
  EXPECT_TRUE(is_execution_resource_busy_error(refused.error().text()));

  ExecutionResourceSnapshot snapshot = build_execution_resource_snapshot();
  // Sorted by id so that the text comparison does not depend on the order of the entries.
  std::sort(snapshot.active.begin(), snapshot.active.end(),
            [](const auto& a, const auto& b) { return a.execution_id < b.execution_id; });
  // The refused z leaves no trace: it is not among the active entries and the count for openai
  // stays at 6. The blank provider of y is written as null, while the unlisted "OpenAI" of x is
  // kept as given. The .600 in startedAt is the sum of the six 100 ms steps.
  EXPECT_EQ(
      to_json_text(snapshot),
      R"({"schemaVersion":1,"global":{"maxConcurrentExecutions":4,"activeExecutionCount":2,)"
      R"("whenBusy":"fail_fast"},"providers":[{"provider":"openai","maxStarts":6,"windowMs":60000,)"
      R"("recentStartCount":6,"whenBusy":"fail_fast"},{"provider":"anthropic","maxStarts":6,)"
      R"("windowMs":60000,"recentStartCount":0,"whenBusy":"fail_fast"},{"provider":"google",)"
      R"("maxStarts":6,"windowMs":60000,"recentStartCount":0,"whenBusy":"fail_fast"}],)"
      R"("active":[{"executionId":"x","lane":"agent","provider":"OpenAI",)"
      R"("startedAt":"2023-11-14T22:13:20.600+00:00"},{"executionId":"y","lane":"agent",)"
      R"("provider":null,"startedAt":"2023-11-14T22:13:20.600+00:00"}]})");
  // A start exactly one window old no longer counts.
  clock.set(at_millis(1'700'000'060'000));
  // Now 60 000 ms after the first start. That one has left the window, the five at 100 to 500 ms
  // are still in it, and so there is room for one more, which the next line uses.
  EXPECT_EQ(build_execution_resource_snapshot().providers[0].recent_start_count, 5u);
  ASSERT_TRUE(check_execution_resource_free("z", "agent", "openai"));
  for (const char* id : {"x", "y", "z"}) release_execution_resource(id);
}

// Parses the text of a schema or another JSON value; the text must be valid, because the result is
// taken with value().
boost::json::value schema(std::string_view text) { return json::parse(text).value(); }

TEST_F(WorkflowRunner, InputSchemaAndPolicyRefuseANodeBeforeItsAttempt) {
  WorkflowNode a = node("a");
  // Asks for a field x that the input of the first node does not have, so the check fails before
  // the executor is called.
  a.expected_input_schema = schema(R"({"type":"object","required":["x"]})");
  std::string id = enqueue({a, node("b")});
  tick();
  auto run = stored(id);
  EXPECT_EQ(run.detail.run.status, "failed");
  EXPECT_EQ(run.detail.run.error, "node a input schema validation failed");
  EXPECT_EQ(run.detail.node_runs[0].error,
            "input schema validation failed: $.nodeInput 缺少必填字段 x");
  EXPECT_EQ(runtime_.calls_of_node("a"), 0);

  // A refused node with continue-on-error lets the run go on; its successor is skipped.
  WorkflowNode p = node("p");
  // A policy refusal is an ordinary node failure as far as continue-on-error goes: the run carries
  // on and ends as partial_success, though node p was not executed.
  p.policy.trusted_sources = {"untrusted"};
  p.config.continue_on_error = true;
  std::string id2 = enqueue({node("a"), p, node("c")}, "run-2");
  tick();
  auto partial = stored(id2);
  EXPECT_EQ(partial.detail.node_runs[1].error,
            "policy blocked: node p has blocked trustedSource: untrusted");
  EXPECT_EQ(partial.detail.run.status, "partial_success");
  EXPECT_EQ(runtime_.calls_of_node("p"), 0);
}

TEST_F(WorkflowRunner, OutputSchemaFailureRetriesAtOnceOnlyWhenAllowed) {
  int calls = 0;
  runtime_.behaviour["t"] = [&calls](const NodeAttempt&) {
    // The first call returns the number 1, which breaks the schema below; the second returns a
    // string, which meets it.
    return NodeOutcome{++calls == 1 ? boost::json::value(1) : boost::json::value("ok"),
                       std::nullopt};
  };
  WorkflowNode t = local_transform("t", 2);
  // The output check fails with the kind validation_error, and the policy has to name it for a
  // second attempt to be made.
  t.config.retry->retry_on = {"validation_error"};
  t.produced_output_schema = schema(R"({"type":"string"})");
  std::string id = enqueue({t});
  // One tick is enough: this retry happens within the same pass and does not wait for the 10 ms
  // delay of the policy.
  tick();
  auto run = stored(id);
  EXPECT_EQ(run.detail.run.status, "success");
  EXPECT_EQ(run.detail.node_runs[0].attempt, 2u);
  EXPECT_EQ(run.detail.node_runs[0].logs[1],
            "output schema validation failed: $.nodeOutput 应为 string");
  // Each attempt has its own succeeded receipt.
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_receipts WHERE status = 'succeeded'"), 2);

  // The same bad output without that retry policy: the node fails after one call, and the run
  // fails with it.
  WorkflowNode strict = node("s");
  strict.produced_output_schema = schema(R"({"type":"string"})");
  std::string id2 = enqueue({strict}, "run-2");
  tick();
  auto failed = stored(id2);
  EXPECT_EQ(failed.detail.run.error, "node s failed");
  EXPECT_EQ(failed.detail.node_runs[0].error,
            "output schema validation failed: $.nodeOutput 应为 string");
  EXPECT_EQ(runtime_.calls_of_node("s"), 1);
}

TEST_F(WorkflowRunner, SucceededNodeGainsItsResultFileAndTheExecutorsOwnEntries) {
  runtime_.behaviour["a"] = [](const NodeAttempt& attempt) {
    EXPECT_EQ(attempt.route, WorkflowNodeRoute::kDesign);
    NodeOutcome out{boost::json::value(1), std::nullopt};
    out.logs = {"rendered 3 frames"};
    out.artifacts = {boost::json::object{{"id", "frame-1"}}};
    return out;
  };
  std::string id = enqueue({node("a")});
  tick();
  auto run = stored(id);
  const auto& a = run.detail.node_runs[0];
  EXPECT_EQ(a.logs,
            (std::vector<std::string>{"node started", "node succeeded", "rendered 3 frames"}));
  // The executor's own artifact comes first and the result file is added after it. The log follows
  // the same idea: the executor's lines come after "node succeeded".
  ASSERT_EQ(a.artifacts.size(), 2u);
  EXPECT_EQ(a.artifacts[0], (boost::json::object{{"id", "frame-1"}}));
  const auto& file = a.artifacts[1].as_object();
  EXPECT_EQ(file.at("id"), "artifact_run-1_a");
  EXPECT_EQ(file.at("name"), "a-result");
  EXPECT_EQ(file.at("kind"), "text");
  // The file lies under run id and node id, and its name is the artifact id with .txt added, so
  // two runs or two nodes cannot write to the same path.
  const auto path =
      storage_plane::workflow_artifacts_dir() / "run-1" / "a" / "artifact_run-1_a.txt";
  EXPECT_EQ(file.at("localPath"), boost::json::value(path.string()));
  EXPECT_EQ(nuvra::testing::read_file(path),
            R"(run=run-1, node=a, status=success, input={"node":"a"})");
}

// Completes every step at once with a fixed result, or fails it with a validation gate code.
class InstantAgentSteps : public WorkflowAgentStepServices {
 public:
  // While this is empty, reading a step's result succeeds. A test sets it between two runs to make
  // the next result a failure.
  std::optional<NodeFailure> result_failure;
  // Mutable because the service methods are const and still have to count their calls.
  mutable int enqueued = 0;
  Result<std::variant<WorkflowAgentStepState, NodeFailure>> enqueue_workflow_agent_step(
      const NodeAttempt& attempt) const override {
    ++enqueued;
    EXPECT_EQ(attempt.route, WorkflowNodeRoute::kAgentStep);
    // The idempotency key of the attempt serves as the id of the step. Asking again for the same
    // attempt therefore names the same step and does not make a new one.
    return std::variant<WorkflowAgentStepState, NodeFailure>(
        WorkflowAgentStepState{attempt.idempotency_key, "queued", 0, {}, {}});
  }
  Result<std::optional<WorkflowAgentStepState>> load_workflow_agent_step(
      std::string_view id) const override {
    // Reports any id as completed, so a step is finished the first time its state is looked up.
    return std::optional<WorkflowAgentStepState>(
        WorkflowAgentStepState{std::string(id), "completed", 0, {}, {}});
  }
  void cancel_workflow_agent_step(std::string_view, std::string_view) const override {}
  NodeOutcome read_agent_step_result(const WorkflowAgentStepState&,
                                     const std::optional<std::string>&,
                                     const boost::json::value*) const override {
    if (result_failure) return {std::nullopt, result_failure};
    return {boost::json::value("brief written"), std::nullopt};
  }
};

TEST_F(WorkflowRunner, AgentStepNodesGoThroughTheAgentStepStore) {
  InstantAgentSteps steps;
  runtime_.agent_step_store = &steps;
  WorkflowNode task = node("task", "capability");
  task.capability_id = "agent.task.run";
  std::string id = enqueue({task});
  tick();
  auto run = stored(id);
  EXPECT_EQ(run.detail.run.status, "success");
  EXPECT_EQ(run.detail.node_runs[0].output, "brief written");
  EXPECT_EQ(steps.enqueued, 1);
  // The node went to the agent-step store and did not reach the ordinary executor. The receipt
  // checked next marks it as a hand-off that a later pass can pick up again.
  EXPECT_EQ(runtime_.calls_of_node("task"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_receipts WHERE effect_kind = 'agent.task.run' "
                  "AND json_extract(payload_json, '$.reattachableHandoff') = 1"),
            1);

  // A validation gate stops the run even with continue-on-error, and a time-out text is a
  // plain failure for an agent step, never a review pause.
  steps.result_failure = NodeFailure{"agent_step_validation_missing", "timed out waiting"};
  // Both ways of getting past a failure are switched on, and neither may apply to a validation
  // gate: the attempt stays at 1, and the node after it stays pending instead of being skipped.
  task.config.continue_on_error = true;
  task.config.retry = WorkflowRetryPolicy{};
  std::string id2 = enqueue({task, node("after")}, "run-2");
  tick();
  auto gated = stored(id2);
  EXPECT_EQ(gated.detail.run.status, "failed");
  EXPECT_EQ(gated.detail.run.error, "node task failed");
  EXPECT_EQ(gated.detail.node_runs[0].attempt, 1u);
  EXPECT_EQ(gated.detail.node_runs[1].status, "pending");
}

// No store is set on the fake here. A skill node takes the agent-step route as well, so it has to
// end as a failed node with a clear code and not leave the run hanging.
TEST_F(WorkflowRunner, AgentStepNodeWithoutAStoreFailsAsUnavailable) {
  WorkflowNode skill = node("s", "skill");
  skill.skill_id = "writer";
  std::string id = enqueue({skill});
  tick();
  auto run = stored(id);
  EXPECT_EQ(run.detail.run.status, "failed");
  EXPECT_EQ(run.detail.node_runs[0].logs[1],
            "attempt 1 failed with workflow_agent_step_unavailable: the agent-step store is not "
            "available");
}

TEST_F(WorkflowRunner, RunWithAProjectIsBoundToItsWorktree) {
  WorkflowDefinition def;
  def.id = "wf_9";
  def.version = 4;
  WorkflowNode cmd = node("cmd", "capability");
  cmd.capability_id = "computer.system.cleanup";
  cmd.target_id = "local.computer.system.cleanup.plan";
  cmd.policy.capabilities = {"network", "computer.system.cleanup"};
  def.nodes = {cmd};
  // The project in the scope is what gives the run a workspace of its own; the binding checked
  // below is derived from it, the run id and the definition.
  auto detail = new_workflow_run_detail(def, schema(R"({"projectId":"p1"})"), "run-b", std::nullopt,
                                        WorkflowExecutionScope{"user", "p1", " r1 "});
  bind_run_workspace(detail, "workflow_run_start");
  auto bound = el::load_run_workspace_binding("run-b");
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  EXPECT_EQ((*bound)->created_by, "workflow_run_start");
  EXPECT_EQ((*bound)->path, el::default_run_workspace_path("p1", "run-b").string());
  // Built from workflow id and version, here wf_9 and 4, so a binding tells which version of the
  // definition it was made for.
  EXPECT_EQ((*bound)->execution_workspace_profile_ref,
            std::optional<std::string>("workflow:wf_9@4"));
  EXPECT_EQ((*bound)->execution_workspace_policy_ids,
            (std::vector<std::string>{"nuvra.system.cleanup.plan", "nuvra.system.cleanup.verify"}));

  // A project id of blanks counts as no project. No binding is made, and the lookup then succeeds
  // with nothing in it instead of failing.
  auto unscoped = new_workflow_run_detail(def, schema(R"({"projectId":"  "})"), "run-c",
                                          std::nullopt, std::nullopt);
  bind_run_workspace(unscoped, "workflow_run_start");
  auto none = el::load_run_workspace_binding("run-c");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A connection node whose metadata says whether it writes and which capability it stands for.
// Reconciliation looks at both: write = false with "web.search" passes as a read, while
// "mail.send" does not.
WorkflowNode connection_read(std::string id, bool write, std::string source = "web.search") {
  WorkflowNode n = node(std::move(id), "capability");
  n.capability_id = "connection.action";
  n.metadata = boost::json::object{
      {"connectionWorkflowProjection", boost::json::object{{"sourceKind", "app_connection"},
                                                           {"writeOperation", write},
                                                           {"sourceCapabilityId", source}}}};
  return n;
}

TEST_F(WorkflowRunner, CanceledReviewRunOfReadOnlyReadsSettlesAtOnce) {
  runtime_.behaviour["lost"] = [](const NodeAttempt&) {
    return failure("connection_reset", "response lost");
  };
  // The first read leaves a succeeded receipt. The second loses its response, which pauses the run
  // for review. Reconciliation needs the first and is made necessary by the second.
  std::string id = enqueue({connection_read("read", false), connection_read("lost", false)});
  tick();
  auto paused = stored(id);
  ASSERT_EQ(paused.state, el::ExecutionRunState::kReconcileRequired);
  WorkflowRunDetail detail = paused.detail;
  // Refused while the copy still shows a paused run: the caller has to mark the detail as canceled
  // first, as the next step does.
  EXPECT_EQ(reconcile_canceled_read_only_run(detail).error().text(),
            "read-only reconciliation requires a canceled Workflow projection");
  // Changes the detail in memory. The stored run stays in review until the reconciliation below
  // writes it.
  mark_workflow_run_canceled(detail);
  ASSERT_TRUE(reconcile_canceled_read_only_run(detail));
  auto settled = stored(id);
  EXPECT_EQ(settled.state, el::ExecutionRunState::kCancelled);
  EXPECT_EQ(settled.detail.run.error, std::optional<std::string>("run canceled by user"));
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_events WHERE event_type = "
                  "'workflow.read_only_reconciliation_canceled'"),
            1);
  // A second call finds the stored run already settled and is refused, so the event above is not
  // written twice.
  EXPECT_EQ(reconcile_canceled_read_only_run(detail).error().text(),
            "Workflow run does not require reconciliation");
}

TEST_F(WorkflowRunner, ReviewRunWithAWriteOrNoSuccessNeedsAPerson) {
  runtime_.behaviour["lost"] = [](const NodeAttempt&) {
    return failure("connection_reset", "response lost");
  };
  struct Case {
    std::vector<WorkflowNode> nodes;
    std::string refusal;
  };
  std::vector<Case> cases;
  // One case for each reason to refuse: a node that writes, a run with no successful read, and a
  // node that says it does not write but stands for "mail.send".
  cases.push_back({{connection_read("write", true), connection_read("lost", false)},
                   "Workflow has an effect that requires manual reconciliation"});
  cases.push_back({{connection_read("lost", false)},
                   "Workflow has no successful read-only receipt to reconcile"});
  cases.push_back({{connection_read("read", false, "mail.send"), connection_read("lost", false)},
                   "Workflow has an effect that requires manual reconciliation"});
  int n = 0;
  for (auto& c : cases) {
    std::string id = enqueue(c.nodes, "run-" + std::to_string(n++));
    tick();
    WorkflowRunDetail detail = stored(id).detail;
    mark_workflow_run_canceled(detail);
    EXPECT_EQ(reconcile_canceled_read_only_run(detail).error().text(), c.refusal);
    EXPECT_EQ(stored(id).state, el::ExecutionRunState::kReconcileRequired);
    // The user's cancel meets the same refusal and leaves the run for a person as it was.
    const StoredWorkflowRun before = stored(id);
    auto canceled = cancel_workflow_run(runtime_.run_context_services(), id);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().text(), c.refusal);
    const StoredWorkflowRun after = stored(id);
    EXPECT_EQ(after.state, el::ExecutionRunState::kReconcileRequired);
    // An unchanged version proves that the refused cancel wrote nothing at all, not even the same
    // content again.
    EXPECT_EQ(after.state_version, before.state_version);
    EXPECT_EQ(after.detail, before.detail);
  }
}

class CancellingAgentSteps : public InstantAgentSteps {
 public:
  // Records the keys it was asked to cancel, so the test can tell which steps were closed.
  mutable std::vector<std::string> cancelled_keys;
  Status cancel_agent_step_of_canceled_run(std::string_view key) const override {
    cancelled_keys.emplace_back(key);
    return ok();
  }
};

TEST_F(WorkflowRunner, CancelClosesOnlyDispatchedAgentSteps) {
  CancellingAgentSteps steps;
  runtime_.agent_step_store = &steps;
  WorkflowNode skill = node("s", "skill");
  skill.skill_id = "writer";
  std::string id = enqueue({skill, node("d", "capability"), node("idle", "skill")});
  // The worker's own identity, used for the claim, for the receipts and for the cancel below, so
  // all three act for the holder of the lease.
  el::ExecutionClaimRequest identity = el::worker_lease_identity();
  auto claimed = el::claim_next_execution_run(identity, now_rfc3339(),
                                              el::ExecutionRunKind::kWorkflow, std::nullopt);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  for (const char* key : {"run-1:s:1", "run-1:d:1"}) {
    // Each receipt is taken through "prepared" to "dispatched", the state of work that has been
    // handed over but has no result yet.
    for (const char* status : {"prepared", "dispatched"}) {
      el::ExecutionReceiptWrite w;
      w.run_id = id;
      w.idempotency_key = key;
      w.effect_kind = "effect";
      w.status = status;
      w.worker_instance_id = identity.worker_instance_id;
      // "run-1:" is six characters long, so the character at index 6 is the step key: s or d.
      w.step_key = std::string(key).substr(6, 1);
      ASSERT_TRUE(el::upsert_execution_receipt(w).has_value());
    }
  }
  WorkflowRunDetail detail = stored(id).detail;
  // Set to 1 so that the keys formed from run, node and attempt match the receipts written above.
  detail.node_runs[0].attempt = 1;
  detail.node_runs[1].attempt = 1;
  detail.node_runs[2].node_id = "idle";  // attempt 0: no receipt is read
  auto closed =
      cancel_dispatched_node_runs(node_services_, runtime_, identity.worker_instance_id, detail);
  ASSERT_TRUE(closed.has_value()) << closed.error().text();
  // Only the skill node has an agent step to cancel, so its receipt is closed as failed. The
  // receipt of d stays dispatched, since nothing here can tell how that work ended.
  EXPECT_EQ(steps.cancelled_keys, std::vector<std::string>{"run-1:s:1"});
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_receipts WHERE idempotency_key = 'run-1:s:1' "
                  "AND status = 'failed'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM execution_receipts WHERE idempotency_key = 'run-1:d:1' "
                  "AND status = 'dispatched'"),
            1);
}

}  // namespace
}  // namespace nuvra::domain::workflow

namespace nuvra::domain::workflow {
namespace {

// A step the assistant is still working on until the test says it is done.
class SlowAgentSteps : public InstantAgentSteps {
 public:
  // Switched by the test between two passes; until then each lookup answers "queued" and the step
  // looks unfinished.
  mutable bool done = false;
  Result<std::optional<WorkflowAgentStepState>> load_workflow_agent_step(
      std::string_view id) const override {
    return std::optional<WorkflowAgentStepState>(
        WorkflowAgentStepState{std::string(id), done ? "completed" : "queued", 0, {}, {}});
  }
};

// The start command's inline pass must not wait on the assistant: it queues the step and the
// run waits; a later tick reattaches to the same attempt and finishes it.
TEST_F(WorkflowRunner, InlinePassQueuesAnAgentStepAndALaterTickFinishesIt) {
  SlowAgentSteps steps;
  runtime_.agent_step_store = &steps;
  WorkflowNode task = node("task", "capability");
  task.capability_id = "agent.task.run";
  const std::string id = enqueue({task, node("after")});
  auto advanced = run_workflow_worker_tick_inline(engine_, id);
  ASSERT_TRUE(advanced) << advanced.error().text();
  auto waiting = stored(id);
  // The node goes back to pending and keeps attempt 1: waiting for the assistant is not a failed
  // attempt, though the run shows the same status as one that waits for a retry.
  EXPECT_EQ(waiting.detail.run.status, "waiting_retry");
  EXPECT_EQ(waiting.detail.node_runs[0].status, "pending");
  EXPECT_EQ(waiting.detail.node_runs[0].attempt, 1u);
  EXPECT_EQ(steps.enqueued, 1);

  steps.done = true;
  // Moves the time forward by 5 s so that the waiting run is due again when the tick looks for
  // work.
  const OffsetClock later(std::chrono::seconds(5));
  const ScopedClockForTesting use(later);
  tick();
  auto finished = stored(id);
  EXPECT_EQ(finished.detail.run.status, "success");
  EXPECT_EQ(finished.detail.node_runs[0].output, "brief written");
  EXPECT_EQ(finished.detail.node_runs[0].attempt, 1u);
  EXPECT_EQ(finished.detail.node_runs[1].status, "success");
  EXPECT_EQ(steps.enqueued, 2);  // the same attempt asked again: the store answers its one row
}

}  // namespace
}  // namespace nuvra::domain::workflow

namespace nuvra::domain::workflow {
namespace {

TEST(ExecutionProviderRows, CountTheGivenStartsInTableOrder) {
  // Listed in an order that is not alphabetical, so rows in the order of the registry, a sorted
  // map, would be told apart from rows in the order of the table.
  const ExecutionProviderLimit table[] = {{"beta", 2, 500}, {"alpha", 9, 1000}};
  ProviderStartRegistry starts;
  // All three starts are counted although no clock is set: the function does not apply the window
  // itself. The unlisted provider gets no row, and beta, which has no starts, gets one with 0.
  starts["alpha"] = {10, 20, 30};
  starts["unlisted"] = {1};
  const auto rows = build_provider_rows(table, starts);
  EXPECT_EQ(to_json_text(rows),
            R"([{"provider":"beta","maxStarts":2,"windowMs":500,"recentStartCount":0,)"
            R"("whenBusy":"fail_fast"},{"provider":"alpha","maxStarts":9,"windowMs":1000,)"
            R"("recentStartCount":3,"whenBusy":"fail_fast"}])");
  const auto builtin = build_provider_rows(execution_provider_limits(), {});
  // Stops here if the size is wrong, because the loop below reads the three rows by index.
  ASSERT_EQ(builtin.size(), 3u);
  for (const auto& [row, name] :
       {std::pair{builtin[0], "openai"}, {builtin[1], "anthropic"}, {builtin[2], "google"}}) {
    EXPECT_EQ(row.provider, name);
    EXPECT_EQ(row.max_starts, 6u);
    EXPECT_EQ(row.window_ms, 60000u);
    EXPECT_EQ(row.recent_start_count, 0u);
  }
}

TEST(ReadOnlyReconciliationLookups, NodeAndProjectionMustBeThere) {
  WorkflowDefinition definition;
  WorkflowNode plain;
  plain.id = "plain";
  WorkflowNode wrong;
  wrong.id = "wrong";
  // The key is there but holds text and not an object. It must be refused with the same error as a
  // node that lacks the key altogether.
  wrong.metadata = boost::json::object{{"connectionWorkflowProjection", "yes"}};
  WorkflowNode read;
  read.id = "read";
  read.metadata = boost::json::object{
      {"connectionWorkflowProjection", boost::json::object{{"sourceKind", "app_connection"}}}};
  definition.nodes = {plain, wrong, read};

  auto missing = require_receipt_node(definition, "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Workflow receipt has no matching node");
  for (const char* id : {"plain", "wrong"}) {
    auto node = require_receipt_node(definition, id);
    ASSERT_TRUE(node) << id;
    // The first dereference opens the Result and the second follows the pointer in it, which is
    // why the lookup is asserted before.
    auto projection = require_connection_projection(**node);
    ASSERT_FALSE(projection) << id;
    EXPECT_EQ(projection.error().text(), "Workflow receipt is not a verified read-only connection");
  }
  auto node = require_receipt_node(definition, "read");
  ASSERT_TRUE(node);
  auto projection = require_connection_projection(**node);
  ASSERT_TRUE(projection);
  EXPECT_EQ((*projection)->at("sourceKind").as_string(), "app_connection");
}

}  // namespace
}  // namespace nuvra::domain::workflow
