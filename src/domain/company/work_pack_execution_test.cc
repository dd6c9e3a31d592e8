// Work Pack run start and settlement: idempotent starts, refused starts leave nothing, the
// deliverable receipt of a completed run, settlement keeping what it does not change, and
// processes killed or racing mid-start.
#include "domain/company/work_pack_execution.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/work_pack_test_rows.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/receipts.h"
#include "storage/app_db_test_fixture.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/time_scale.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::company {
namespace {

namespace el = execution_ledger;

// Gives each test a database holding one Work Pack instance, and helpers that start runs on it and
// read the tables back with plain SQL. The SQL checks see the committed rows themselves, so a test
// can tell a returned value from what was stored.
class WorkPackExecutionTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    // No id is set here, so the row takes the helper's default. The tests depend on that default
    // being "wpi-1", the id that start() and the child processes use.
    testing::TestWorkPackInstance w;
    w.tenant_id = tenant_.tenant_id;
    // An execution run takes its workflow id from the instance rather than from the request: the
    // first test finds "wf-def" on the execution run although start() never passes it.
    w.workflow_id = "wf-def";
    ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
  }

  // Fills in only the ids a test left empty, so a case can still name an instance that does not
  // exist. Two starts in one test that both leave out workflow_run_id share "wfr-1", and a second
  // run id on the same workflow run is refused. Tests that need several runs must therefore name a
  // workflow run for each.
  Result<WorkPackExecutionStart> start(WorkPackRunStart s) {
    if (s.instance_id.empty()) s.instance_id = "wpi-1";
    if (s.workflow_run_id.empty()) s.workflow_run_id = "wfr-1";
    return start_work_pack_execution(s, tenant_.tenant_id, std::nullopt, std::nullopt,
                                     std::nullopt);
  }
  // The text is pasted after FROM as it stands, so it may carry an alias, a join or a WHERE
  // clause. The count comes back as text, which is why callers compare it with "0" or "1" in
  // quotes.
  std::string count(std::string_view from_where) {
    return scalar(fmt::format("SELECT COUNT(*) FROM {}", from_where));
  }
  // An unexpected success becomes a marker that matches no expected message, so the comparison
  // fails with readable text and error() is not called on a result that holds a value.
  std::string error_of(const Result<WorkPackExecutionStart>& r) {
    return r ? "<started>" : r.error().text();
  }
  // The cancelled workflow run "wfr-1" under `parent`.
  void cancelled_child_workflow_run(storage::Connection& c, const el::ExecutionRunRecord& parent) {
    // The child takes its root and its whole scope from the parent, so the two belong to one
    // execution tree. The event that verifies the cancellation is left to the caller, because one
    // test needs to settle both with and without it.
    el::NewExecutionRun child;
    child.id = "wfr-1";
    child.owner_kind = "workflow_run";
    child.owner_id = "wfr-1";
    child.parent_run_id = parent.id;
    child.root_run_id = parent.root_run_id;
    child.tenant_id = parent.tenant_id;
    child.company_id = parent.company_id;
    child.project_id = parent.project_id;
    child.role_id = parent.role_id;
    child.workflow_id = parent.workflow_id;
    child.kind = el::ExecutionRunKind::kWorkflow;
    child.initial_state = el::ExecutionRunState::kQueued;
    auto made = el::create_execution_run(c, child);
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on with its
    // next statement.
    ASSERT_TRUE(made) << made.error().text();
    // The state is set directly in the table instead of being reached through the ledger's own
    // moves, so no claim or lease is needed for this run.
    exec("UPDATE execution_runs SET state = 'cancelled' WHERE id = 'wfr-1'");
  }
  // Counts whole tables, not the rows of one run, so it holds only in a test where no Work Pack
  // start has succeeded before.
  void expect_nothing_written() {
    EXPECT_EQ(count("work_pack_instance_runs"), "0");
    EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "0");
    EXPECT_EQ(count("execution_receipts"), "0");
  }
};

TEST_F(WorkPackExecutionTest, ARepeatedStartReturnsTheSameRowsAndCreatesNothing) {
  auto first = start({.status = "queued", .run_id = "run-a"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->run.status, "queued");
  EXPECT_EQ(first->execution.state, el::ExecutionRunState::kQueued);
  EXPECT_EQ(first->run.execution_run_id, first->execution.id);
  EXPECT_EQ(first->execution.workflow_id, "wf-def");

  // The repeat brings another error summary: the stored row is what comes back.
  auto second = start({.status = "queued", .run_id = "run-a", .error_summary = "later"});
  ASSERT_TRUE(second) << second.error().text();
  // Compares the whole run. The first start stored no error summary, so equality also proves that
  // "later" was neither stored nor echoed back in the result.
  EXPECT_EQ(second->run, first->run);
  EXPECT_EQ(second->execution.id, first->execution.id);
  EXPECT_EQ(count("work_pack_instance_runs"), "1");
  EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "1");

  // The result has two layers: the outer one fails on an error, the inner one is empty when there
  // is no such run. The message tells the two apart.
  auto current = get_work_pack_run("run-a");
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().text());
  EXPECT_EQ((*current)->status, "queued");
}

TEST_F(WorkPackExecutionTest, AnIdWithoutOneGetsAFreshWorkPackRunId) {
  auto started = start({.status = "queued"});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->run.id.starts_with("work-pack-run-")) << started->run.id;
  // A UUID in its usual text form has 32 hex digits and 4 hyphens, 36 characters in all. With the
  // 14 characters of the prefix the id is 50 long.
  EXPECT_EQ(started->run.id.size(), std::string("work-pack-run-").size() + 36);
}

TEST_F(WorkPackExecutionTest, AStartThatDisagreesWithTheStoredRunIsRefusedAndUndone) {
  ASSERT_TRUE(start({.status = "queued", .run_id = "run-a"}));
  // The same run id can clash in two ways. Naming another workflow run makes it a different owner;
  // keeping the owner but asking for another status is a lifecycle mismatch. A start never moves
  // an existing run along: that is the work of a settlement.
  EXPECT_EQ(error_of(start({.workflow_run_id = "wfr-2", .status = "queued", .run_id = "run-a"})),
            "Work Pack run id already belongs to a different execution owner");
  EXPECT_EQ(error_of(start({.status = "running", .run_id = "run-a"})),
            "Work Pack run id already exists with a different lifecycle: requested=running, "
            "actual=queued");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "queued");
  // A start at "running" has to claim its execution run, so a lease left here would mean that the
  // refused start had been only partly undone.
  EXPECT_EQ(count("execution_leases"), "0");
  // Another run id on the same workflow run: the unique index ignores the insert.
  EXPECT_EQ(error_of(start({.status = "queued", .run_id = "run-b"})),
            "Failed to read Work Pack run: Query returned no rows");
  // The ignored insert raises no error of its own. The refusal comes from reading "run-b" back and
  // finding no row, and the counts show that no second execution run stayed behind without a run.
  EXPECT_EQ(count("work_pack_instance_runs"), "1");
  EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "1");
}

TEST_F(WorkPackExecutionTest, RefusedFirstStartsLeaveNothingBehind) {
  // The last two cases show that "success" and "completed" both need a deliverable, and that one
  // made only of spaces counts as missing. All the cases reuse run id "r" and workflow run
  // "wfr-1", which works only because each refusal leaves nothing for the next case to collide
  // with.
  const struct {
    WorkPackRunStart request;
    const char* error;
  } cases[] = {
      {{.status = "finished", .run_id = "r"},
       "unsupported work_pack domain lifecycle state: finished"},
      {{.instance_id = "wpi-none", .status = "queued", .run_id = "r"},
       "Failed to read Work Pack execution scope: Query returned no rows"},
      {{.status = "success", .run_id = "r", .deliverable_id = "  "},
       "completed Work Pack run requires a persisted deliverable"},
      {{.status = "completed", .run_id = "r"},
       "completed Work Pack run requires a persisted deliverable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(start(c.request)), c.error) << c.request.status;
    expect_nothing_written();
  }
}

TEST_F(WorkPackExecutionTest, ACompletedStartLeavesOneDeliverableReceipt) {
  auto started = start({.status = "success", .run_id = "run-c", .deliverable_id = "del-1"});
  ASSERT_TRUE(started) << started.error().text();
  // The row keeps the word the start was given, while the ledger has a single completed state for
  // it. A settlement differs: settling with "done" stores "completed" in the row.
  EXPECT_EQ(started->run.status, "success");
  EXPECT_EQ(started->execution.state, el::ExecutionRunState::kCompleted);
  // The receipt's idempotency key is this id followed by ":deliverable". It depends on nothing
  // else, so a repeated completion arrives at the same key and cannot add a second receipt.
  const std::string id = started->execution.id;
  EXPECT_EQ(scalar(fmt::format("SELECT effect_kind || '|' || status || '|' || idempotency_key || "
                               "'|' || external_ref || '|' || summary FROM execution_receipts "
                               "WHERE run_id = '{}'",
                               id)),
            fmt::format("project.deliverable.upsert|succeeded|{}:deliverable|del-1|Work Pack "
                        "deliverable persisted",
                        id));
  // Parsed before comparing, so neither the order of the keys nor the spacing of the stored text
  // matters.
  auto payload = boost::json::parse(
      scalar(fmt::format("SELECT payload_json FROM execution_receipts WHERE run_id = '{}'", id)));
  EXPECT_EQ(payload, (boost::json::object{{"deliverableId", "del-1"},
                                          {"workflowRunId", "wfr-1"},
                                          {"workPackRunId", "run-c"}}));
  // Repeating the completed start records no second receipt.
  ASSERT_TRUE(start({.status = "success", .run_id = "run-c", .deliverable_id = "del-1"}));
  EXPECT_EQ(count("execution_receipts"), "1");
}

// A first start at a later status is claimed, set running (which stamps its start) and only then
// moved to the status asked for.
TEST_F(WorkPackExecutionTest, AStartAtALaterStatusPassesThroughRunning) {
  const struct {
    const char* status;
    el::ExecutionRunState state;
    // The expected trace is the claim event, a bar, then the states of the projection events in
    // sequence order. A start at "success" gives "run.claimed|running,completed": one claim, then
    // two projections. A start at "running" stops after the first projection.
    const char* moves;
  } cases[] = {
      {"running", el::ExecutionRunState::kRunning, "run.claimed|running"},
      {"success", el::ExecutionRunState::kCompleted, "run.claimed|running,completed"},
      {"failed", el::ExecutionRunState::kFailed, "run.claimed|running,failed"},
      {"paused", el::ExecutionRunState::kPaused, "run.claimed|running,paused"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own run and workflow run, such as "run-2" on "wfr-run-2". The first run
    // is still running while the later ones start on the same instance; that is accepted because
    // refuse_other_active_run is left false.
    const std::string run_id = fmt::format("run-{}", ++n);
    auto started = start({.workflow_run_id = "wfr-" + run_id,
                          .status = c.status,
                          .run_id = run_id,
                          .deliverable_id = "del-1"});
    ASSERT_TRUE(started) << c.status << ": " << started.error().text();
    EXPECT_EQ(started->execution.state, c.state) << c.status;
    EXPECT_TRUE(started->execution.started_at.has_value()) << c.status;
    const std::string id = started->execution.id;
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT (SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM "
                  "execution_events WHERE run_id = '{0}' AND event_type = 'run.claimed')) || '|' "
                  "|| (SELECT group_concat(state, ',') FROM (SELECT state FROM execution_events "
                  "WHERE run_id = '{0}' AND event_type = 'work_pack.lifecycle_projected' ORDER BY "
                  "sequence))",
                  id)),
              c.moves)
        << c.status;
  }
}

TEST_F(WorkPackExecutionTest, SettlingOnlyTheDeliverableKeepsEverythingElse) {
  ASSERT_TRUE(start({.status = "running",
                     .run_id = "run-s",
                     .inbox_task_id = std::nullopt,
                     .error_summary = "slow",
                     .artifact_manifest = boost::json::object{{"files", 2}},
                     .review = boost::json::object{{"ok", true}}}));
  const std::string before = scalar("SELECT updated_at FROM work_pack_instance_runs");
  // Time has to move between the start and the settlement, or a rewritten updated_at could equal
  // the old one and the last check would prove nothing.
  advance(std::chrono::seconds(5));
  auto settled = settle_work_pack_run({.run_id = "run-s", .deliverable_id = "del-9"});
  ASSERT_TRUE(settled) << settled.error().text();
  // The request carries no status, so the run stays running. That also means no completion is
  // asked for, and the new deliverable is simply stored.
  EXPECT_EQ(settled->status, "running");
  EXPECT_EQ(settled->deliverable_id, "del-9");
  EXPECT_EQ(settled->error_summary, "slow");
  EXPECT_EQ(settled->artifact_manifest, boost::json::value(boost::json::object{{"files", 2}}));
  EXPECT_EQ(settled->review_json, boost::json::value(boost::json::object{{"ok", true}}));
  EXPECT_NE(scalar("SELECT updated_at FROM work_pack_instance_runs"), before);
}

TEST_F(WorkPackExecutionTest, ASettlementWithoutANewManifestKeepsUnreadableStoredEvidence) {
  ASSERT_TRUE(start({.status = "running", .run_id = "run-m"}));
  // Neither column parses as JSON: the manifest breaks off inside its array and the review is
  // plain words. A settlement that parsed the row and wrote every column back would replace both
  // with null.
  exec(
      "UPDATE work_pack_instance_runs SET artifact_manifest_json = '{\"files\": [1,', "
      "review_json = 'not json'");
  auto settled = settle_work_pack_run({.run_id = "run-m", .error_summary = "noted"});
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_FALSE(settled->artifact_manifest);  // read leniently as null
  // Read with SQL because the returned run shows null for unreadable text and so cannot tell
  // whether the stored text survived.
  EXPECT_EQ(scalar("SELECT artifact_manifest_json FROM work_pack_instance_runs"),
            "{\"files\": [1,");
  EXPECT_EQ(scalar("SELECT review_json FROM work_pack_instance_runs"), "not json");
  // A new manifest replaces it.
  ASSERT_TRUE(settle_work_pack_run(
      {.run_id = "run-m",
       .artifact_manifest = boost::json::object{{"files", boost::json::array{}}}}));
  // The replacement is written in compact form, without spaces, so the exact text can be compared.
  EXPECT_EQ(scalar("SELECT artifact_manifest_json FROM work_pack_instance_runs"), "{\"files\":[]}");
}

TEST_F(WorkPackExecutionTest, SettlementMovesTheLedgerOrLeavesTheRowUnchanged) {
  ASSERT_TRUE(start({.status = "queued", .run_id = "run-q"}));
  // IFNULL is needed because joining a NULL with || makes the whole SQL result NULL, and this run
  // has no deliverable yet. Without it the comparison would no longer show the status or the time.
  const std::string row_before = scalar(
      "SELECT status || '|' || updated_at || '|' || IFNULL(deliverable_id, '-') FROM "
      "work_pack_instance_runs");
  const struct {
    WorkPackRunSettlement settlement;
    const char* error;
  } refused[] = {
      {{.run_id = "run-q", .status = "completed"},
       "completed Work Pack run requires a persisted deliverable"},
      {{.run_id = "run-q", .status = "halfway"},
       "unsupported work_pack domain lifecycle state: halfway"},
      {{.run_id = "run-none", .status = "running"},
       "Failed to read Work Pack run: Query returned no rows"},
  };
  // Moves time on so that even a refused settlement that rewrote the row with the same status
  // would show up in updated_at.
  advance(std::chrono::seconds(1));
  for (const auto& c : refused) {
    // The cases run one after another on the same queued run, so each also depends on the one
    // before having changed nothing. The last names a run that does not exist, and "run-q" must
    // stay untouched by that too.
    auto settled = settle_work_pack_run(c.settlement);
    EXPECT_EQ(settled ? "<settled>" : settled.error().text(), c.error);
    EXPECT_EQ(scalar("SELECT status || '|' || updated_at || '|' || IFNULL(deliverable_id, '-') "
                     "FROM work_pack_instance_runs"),
              row_before);
    EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "queued");
  }
  // The run has no deliverable until this call, which brings the status and the deliverable
  // together. The completion rule is therefore judged on the row with the request merged in, not
  // on what was stored before. "done" is an accepted word for "completed" and is stored as the
  // latter.
  auto done = settle_work_pack_run({.run_id = "run-q", .status = "done", .deliverable_id = "d"});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "completed");
  EXPECT_EQ(count("execution_receipts WHERE effect_kind = 'project.deliverable.upsert'"), "1");
}

TEST_F(WorkPackExecutionTest, ARunAwaitingReconciliationIsNotSettledByHand) {
  ASSERT_TRUE(start({.status = "running", .run_id = "run-r"}));
  // The row and its execution run are forced into the same state, so the refusal below comes from
  // the reconciliation rule and not from the two disagreeing. There is no child workflow run here
  // at all, so nothing can verify a cancellation.
  exec("UPDATE execution_runs SET state = 'reconcile_required' WHERE kind = 'work_pack'");
  exec("UPDATE work_pack_instance_runs SET status = 'reconcile_required'");
  auto settled = settle_work_pack_run({.run_id = "run-r", .status = "cancelled"});
  EXPECT_EQ(settled ? "<settled>" : settled.error().text(),
            "Work Pack execution requires manual effect reconciliation");
  EXPECT_EQ(scalar("SELECT status FROM work_pack_instance_runs"), "reconcile_required");
}

// The ledger follows the run by its own state: claims a queued run that moved on, takes over a
// running one that stopped, claims a paused one again to run; a refused move writes nothing.
TEST_F(WorkPackExecutionTest, TheLedgerStateDecidesHowASettlementIsCarriedOver) {
  // Read each case from left to right as the steps of the loop. Surrounding spaces are trimmed, so
  // " completed " goes through, but case counts, so "Completed" is refused. A run that ended as
  // "success" cannot become "failed", because its ledger state is final.
  const struct {
    const char* started;  // the run's status at its start
    const char* ledger;   // the execution run's state forced before settling, or ""
    const char* via;      // a settlement before the one under test, or ""
    const char* settled;
    const char* error;  // "" for a settlement that goes through
    const char* final_ledger;
  } cases[] = {
      {"queued", "", "", "running", "", "running"},
      {"queued", "", "", "blocked", "", "blocked"},
      {"queued", "", "", " completed ", "", "completed"},
      {"queued", "", "", "queued", "", "queued"},
      {"running", "", "", "paused", "", "paused"},
      {"running", "", "", "failed", "", "failed"},
      {"running", "", "paused", "running", "", "running"},
      {"running", "", "waiting_approval", "running", "", "running"},
      {"queued", "", "", "Completed", "unsupported work_pack domain lifecycle state: Completed",
       "queued"},
      {"success", "", "", "failed",
       "terminal Work Pack execution state disagrees with domain state", "completed"},
      {"running", "reconcile_required", "", "completed",
       "reconcile_required Work Pack execution requires a typed outcome", "reconcile_required"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run_id = fmt::format("run-{}", ++n);
    // Every run has a deliverable from the start, so none of the completing cases can fail for
    // want of one, and the errors in the table come from the rule each case is about.
    auto started = start({.workflow_run_id = "wfr-" + run_id,
                          .status = c.started,
                          .run_id = run_id,
                          .deliverable_id = "del-" + run_id});
    ASSERT_TRUE(started) << started.error().text();
    const std::string execution = started->execution.id;
    // Tests for a non-empty string. Only the ledger is changed here, so in the last case the row
    // still says "running" while the execution run awaits reconciliation, and the ledger's state
    // is what decides the refusal.
    if (*c.ledger) {
      exec(fmt::format("UPDATE execution_runs SET state = '{}' WHERE id = '{}'", c.ledger,
                       execution));
    }
    // Brings the run to a paused or waiting state by a real settlement, so the one under test has
    // to claim the execution run again to make it run.
    if (*c.via) {
      auto via = settle_work_pack_run({.run_id = run_id, .status = c.via});
      ASSERT_TRUE(via) << via.error().text();
    }
    const std::string row_before = scalar(fmt::format(
        "SELECT status || '|' || updated_at FROM work_pack_instance_runs WHERE id = '{}'",
        run_id));
    // Compared with a count taken beforehand and not with zero, since the run started at "success"
    // already has its deliverable receipt.
    const std::string receipts_before =
        count(fmt::format("execution_receipts WHERE run_id = '{}'", execution));
    advance(std::chrono::seconds(1));
    auto settled = settle_work_pack_run({.run_id = run_id, .status = c.settled});
    EXPECT_EQ(settled ? "" : settled.error().text(), c.error) << run_id;
    EXPECT_EQ(scalar(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", execution)),
              c.final_ledger)
        << run_id;
    if (*c.error) {
      EXPECT_EQ(scalar(fmt::format(
                    "SELECT status || '|' || updated_at FROM work_pack_instance_runs WHERE id = "
                    "'{}'",
                    run_id)),
                row_before)
          << run_id;
      EXPECT_EQ(count(fmt::format("execution_receipts WHERE run_id = '{}'", execution)),
                receipts_before)
          << run_id;
    }
  }
}

TEST_F(WorkPackExecutionTest, ACompletedRunSettledTwiceKeepsOneDeliverableReceipt) {
  ASSERT_TRUE(start({.status = "queued", .run_id = "run-t", .deliverable_id = "del-t"}));
  for (int i = 0; i < 2; ++i) {
    // The deliverable comes from the row, stored by the queued start. The second pass finds the
    // execution run already completed and must succeed without writing to the ledger again.
    auto settled = settle_work_pack_run({.run_id = "run-t", .status = "completed"});
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(settled->status, "completed");
  }
  EXPECT_EQ(count("execution_receipts WHERE effect_kind = 'project.deliverable.upsert'"), "1");
  // One event covers both settlements. A queued run settled as completed is projected straight to
  // completed, unlike a first start at "success", which records running before it.
  EXPECT_EQ(count("execution_events WHERE event_type = 'work_pack.lifecycle_projected'"), "1");
  // A blank deliverable is accepted while the run is queued, since the rule applies only on
  // completion. It needs another workflow run because "run-t" already holds "wfr-1".
  auto blank = start({.workflow_run_id = "wfr-b", .status = "queued", .run_id = "run-b",
                      .deliverable_id = "  "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(settle_work_pack_run({.run_id = "run-b", .status = "completed"}).error().text(),
            "completed Work Pack run requires a persisted deliverable");
  EXPECT_EQ(scalar(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'",
                               blank->execution.id)),
            "queued");
}

// A run whose effects are in doubt ends cancelled only through its verified cancelled child
// workflow run, and never once anything took effect.
TEST_F(WorkPackExecutionTest, AReadOnlyCancellationEndsARunAwaitingReconciliation) {
  auto started = start({.status = "running", .run_id = "run-r"});
  ASSERT_TRUE(started) << started.error().text();
  const std::string execution = started->execution.id;
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  cancelled_child_workflow_run(*c, started->execution);
  exec(fmt::format("UPDATE execution_runs SET state = 'reconcile_required' WHERE id = '{}'",
                   execution));
  // The row is moved along with the ledger, so that both say the run awaits reconciliation before
  // either settlement is tried.
  exec("UPDATE work_pack_instance_runs SET status = 'reconcile_required'");
  // Without the verification event the run is left for the user.
  EXPECT_EQ(settle_work_pack_run({.run_id = "run-r", .status = "cancelled"}).error().text(),
            "Work Pack execution requires manual effect reconciliation");
  // The event belongs to the workflow run, not to the Work Pack's execution run. It is the only
  // thing that changes between the refused settlement above and the same one that goes through
  // below.
  ASSERT_TRUE(el::append_execution_event(
      *c, {.run_id = "wfr-1", .event_type = "workflow.read_only_reconciliation_canceled"}));
  auto settled = settle_work_pack_run({.run_id = "run-r", .status = "cancelled"});
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->status, "cancelled");
  EXPECT_EQ(scalar(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", execution)),
            "cancelled");
  // The key again derives from the execution id, here with ":read-only-cancellation", and the
  // receipt points to the workflow run that proved the cancellation.
  EXPECT_EQ(scalar(fmt::format("SELECT idempotency_key || '|' || effect_kind || '|' || "
                               "external_ref || '|' || summary || '|' || payload_json FROM "
                               "execution_receipts WHERE run_id = '{}'",
                               execution)),
            fmt::format("{}:read-only-cancellation|workflow.read_only_reconciliation_canceled|"
                        "wfr-1|Read-only Workflow cancellation verified|{{\"workflowRunId\":"
                        "\"wfr-1\"}}",
                        execution));
  EXPECT_EQ(count(fmt::format("execution_events WHERE run_id = '{}' AND event_type = "
                              "'work_pack.read_only_reconciliation_canceled'",
                              execution)),
            "1");
}

TEST_F(WorkPackExecutionTest, AReceiptAlreadyTakenBlocksTheReadOnlyCancellation) {
  auto started = start({.status = "running", .run_id = "run-e"});
  ASSERT_TRUE(started) << started.error().text();
  const std::string execution = started->execution.id;
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  cancelled_child_workflow_run(*c, started->execution);
  // The cancelled child and its verification event are both in place, just as in the test where
  // the cancellation succeeds. That leaves the receipt below as the only reason for the refusal.
  ASSERT_TRUE(el::append_execution_event(
      *c, {.run_id = "wfr-1", .event_type = "workflow.read_only_reconciliation_canceled"}));
  el::ExecutionReceiptWrite receipt;
  receipt.run_id = execution;
  receipt.idempotency_key = "sent";
  receipt.effect_kind = "message.send";
  receipt.status = "succeeded";
  // The worker id is built from the kind and id of the row that owns the execution run, so it must
  // name this very run, "run-e".
  receipt.worker_instance_id = el::domain_projection_worker_id("work_pack_instance_run", "run-e");
  auto recorded = el::record_execution_receipt(*c, receipt, el::ReceiptWriteMode::kOwnerFinalization);
  ASSERT_TRUE(recorded) << recorded.error().text();
  exec(fmt::format("UPDATE execution_runs SET state = 'reconcile_required' WHERE id = '{}'",
                   execution));
  EXPECT_EQ(settle_work_pack_run({.run_id = "run-e", .status = "cancelled"}).error().text(),
            "Work Pack execution requires manual effect reconciliation");
  EXPECT_EQ(scalar(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", execution)),
            "reconcile_required");
}

constexpr const char* kChildWork = "NUVRA_TEST_WORK_PACK_EXECUTION_WORK";
// Set only by kill_rounds. The race does not pass it, so the child has to finish the "race" branch
// before it reads the round.
constexpr const char* kChildRound = "NUVRA_TEST_WORK_PACK_EXECUTION_ROUND";

// A start of 400 runs of `round` ("starter") or 400 starts each settled at once ("settler"), on
// the local tenant's instance "wpi-1": false at the first refusal.
bool starts_of_round(const std::string& work, int round, const std::string& tenant_id) {
  // The round is part of each id, for example "k-3-17" for start 17 of round 3. All rounds share
  // one database, so ids without it would repeat those of an earlier round.
  for (int i = 0; i < 400; ++i) {
    WorkPackRunStart s;
    s.instance_id = "wpi-1";
    if (work == "starter") {
      s.workflow_run_id = fmt::format("wfr-{}-{}", round, i);
      s.status = "success";
      s.run_id = fmt::format("k-{}-{}", round, i);
      s.deliverable_id = "d";
    } else {
      // A settler's start and its settlement are two separate transactions, so a kill between them
      // rightly leaves a run that is still running. A starter does everything in one.
      const std::string id = fmt::format("s-{}-{}", round, i);
      s.workflow_run_id = "wfr-" + id;
      s.status = "running";
      s.run_id = id;
    }
    if (!start_work_pack_execution(s, tenant_id, std::nullopt, std::nullopt, std::nullopt)) {
      return false;
    }
    if (work == "settler" &&
        !settle_work_pack_run({.run_id = *s.run_id, .status = "done", .deliverable_id = "d"})) {
      return false;
    }
  }
  return true;
}

// The other processes of the tests below: this program again, on the test's data folder, doing
// the work it names ("race": one start of "run-x" once released; "starter" and "settler": the
// starts of its round until it is killed).
TEST(WorkPackExecutionChild, Run) {
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as a child of a test";
  // The child runs this test without the fixture, so it has to register the migrations and find
  // the tenant by itself. The tenant must come out the same as the parent's, since the parent's
  // instance belongs to it.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto tenant = resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  const std::string work = std::getenv(kChildWork);
  if (work == "race") {
    nuvra::testing::answer_race([&] {
      WorkPackRunStart s{.status = "success", .run_id = "run-x", .deliverable_id = "d"};
      s.instance_id = "wpi-1";
      s.workflow_run_id = "wfr-1";
      auto started = start_work_pack_execution(s, tenant->tenant_id, std::nullopt, std::nullopt,
                                               std::nullopt);
      // A refusal is sent back as its text, so the parent's comparison shows why a racer lost
      // instead of only that it did.
      return started ? std::string("y") : started.error().text();
    });
    return;
  }
  const int round = std::atoi(std::getenv(kChildRound));
  // Said only after the setup is done, so the parent's delay counts from the start of the work and
  // the kill does not land in the preparation.
  nuvra::testing::say_probe_ready();
  EXPECT_TRUE(starts_of_round(work, round, tenant->tenant_id));
}

// Rounds of a child doing `work` for its round, killed 5 to 35 ms (stretched by the build's
// time scale) into its work.
void kill_rounds(int rounds, unsigned seed, const std::string& work,
                 const std::filesystem::path& log) {
  // A fixed seed gives the same series of delays on each run. Each is 5 plus a remainder from 0 to
  // 29, so 5 to 34 ms before scaling.
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    const nuvra::testing::StartedProbe child = nuvra::testing::start_test_child(
        "WorkPackExecutionChild.Run", log.string(),
        {{kChildWork, work}, {kChildRound, std::to_string(round)}});
    // Must hold before the kill below: on POSIX a pid of 0 or -1 would signal a whole group of
    // processes, this test among them.
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << nuvra::testing::read_file_if_present(log).value_or("");
    const std::chrono::milliseconds delay(5 + random() % 30);
    std::this_thread::sleep_for(nuvra::testing::scaled(delay));
    ::kill(child.pid, SIGKILL);
    // Waits until the child is really gone, so that two rounds never work on the database at once.
    // The exit code is not checked because being killed is the expected end.
    nuvra::testing::wait_exit_code(child.pid);
  }
}

TEST_F(WorkPackExecutionTest, TwoProcessesStartingTheSameRunMakeOneRunAndOneExecution) {
  const std::filesystem::path log = temp_path() / "race.log";
  // Both must answer "y". BEGIN IMMEDIATE lets one writer in at a time, so the later process finds
  // the finished run and is treated as a repeated start, not as a conflict.
  EXPECT_EQ(nuvra::testing::race_in_children(2, "WorkPackExecutionChild.Run", log.string(),
                                             {{kChildWork, "race"}}),
            (std::vector<std::string>{"y", "y"}))
      << nuvra::testing::read_file_if_present(log).value_or("");
  EXPECT_EQ(count("work_pack_instance_runs"), "1");
  EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "1");
  EXPECT_EQ(count("execution_receipts"), "1");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "completed");
}

TEST_F(WorkPackExecutionTest, AKilledStarterLeavesWholeRunsOrNone) {
  kill_rounds(12, 7, "starter", temp_path() / "starter.log");
  // Without at least one committed run, the checks below would count zero bad rows in empty tables
  // and pass without proving anything.
  ASSERT_NE(count("work_pack_instance_runs"), "0");
  // Every run has its completed execution run and exactly one receipt; no execution run or
  // receipt is without its run.
  EXPECT_EQ(count("work_pack_instance_runs r LEFT JOIN execution_runs e ON e.id = "
                  "r.execution_run_id WHERE e.id IS NULL OR e.state != 'completed'"),
            "0");
  EXPECT_EQ(count("execution_runs e WHERE kind = 'work_pack' AND NOT EXISTS (SELECT 1 FROM "
                  "work_pack_instance_runs r WHERE r.execution_run_id = e.id)"),
            "0");
  // Comparing with exactly one catches a completion that lost its receipt as well as one recorded
  // twice.
  EXPECT_EQ(count("execution_runs e WHERE kind = 'work_pack' AND (SELECT COUNT(*) FROM "
                  "execution_receipts x WHERE x.run_id = e.id) != 1"),
            "0");
  // The database is whole.
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(WorkPackExecutionTest, AKilledSettlerLeavesEveryRunAgreeingWithItsLedger) {
  kill_rounds(10, 11, "settler", temp_path() / "settler.log");
  auto runs = list_work_pack_instance_runs("wpi-1");  // fails on the first run out of step
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_FALSE(runs->empty());
  for (const WorkPackInstanceRun& run : *runs) {
    // "running" is a valid find: the child was killed after a start had committed and before its
    // settlement did. Any other status would mean a half-made change.
    ASSERT_TRUE(run.status == "running" || run.status == "completed") << run.status;
    // The receipt is written in the transaction that completes the run, so the count must follow
    // the status: none while running, exactly one once completed.
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM execution_receipts WHERE run_id = '{}'",
                                 *run.execution_run_id)),
              run.status == "completed" ? "1" : "0")
        << run.id;
  }
}

}  // namespace
}  // namespace nuvra::domain::company
