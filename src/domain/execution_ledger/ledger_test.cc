// Runs, transitions, receipts and claims against a real app.db in a fresh data directory.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/ledger_writes.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::execution_ledger {
namespace {

using S = ExecutionRunState;
using K = ExecutionRunKind;

// Gives each test a migrated app.db and one open connection, plus helpers that take a run through
// creation, claim and transition. The helpers hand back records whose state version feeds the next
// request, so a test has to pass the newest record on unless it wants a conflict.
class LedgerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration has to precede the first open, which is when the steps are needed. A fatal
    // failure in SetUp also keeps the test body from running without tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c.has_value()) << c.error().text();
    db_ = std::move(*c);
  }

  // The owner id equals the run id, so distinct runs never clash on the unique owner index. It
  // also lets later tests name a run by its owner, as in ("workflow_run", "r1"). The owner kind is
  // derived from the kind because creation refuses a mismatch.
  ExecutionRunRecord create(const std::string& id, S state = S::kQueued, K kind = K::kWorkflow) {
    NewExecutionRun r;
    r.id = id;
    r.kind = kind;
    r.owner_kind = std::string(owner_kind_of(kind));
    r.owner_id = id;
    r.initial_state = state;
    auto created = create_execution_run(db_, r);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return *created;
  }

  // Claims `id` for `worker` with a lease of `seconds`.
  ExecutionRunRecord claim(const std::string& id, const std::string& worker, int seconds = 60) {
    ExecutionClaimRequest req{worker, format_rfc3339(now() + std::chrono::seconds(seconds)), 1};
    auto claimed = claim_next_execution_run(db_, req, now_rfc3339(), std::nullopt, id);
    EXPECT_TRUE(claimed.has_value()) << claimed.error().text();
    EXPECT_TRUE(claimed->has_value()) << id;
    return **claimed;
  }

  // Builds a request from a snapshot of the run, and the expected version is the snapshot's own.
  // An old snapshot thus produces a stale request. The default worker "w" matches the name most
  // tests claim under; a run without a lease is moved with nullopt.
  ExecutionTransitionRequest move(const ExecutionRunRecord& run, S target,
                                  std::optional<std::string> worker = "w") {
    ExecutionTransitionRequest t;
    t.run_id = run.id;
    t.event_type = "test.move";
    t.worker_instance_id = std::move(worker);
    t.expected_state_version = run.state_version;
    t.target_state = target;
    return t;
  }

  // Reads the first column of the first row, so the query must return at least one row; COUNT and
  // MAX without grouping do.
  std::int64_t scalar(const std::string& sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(st->step().has_value());
    return st->column_int64(0);
  }

  // The fatal assertion returns from this helper only. The test that called it goes on, already
  // marked as failed.
  void exec(const std::string& sql) {
    auto s = db_.exec(sql);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Used by the test's own thread. The test with several workers opens a further connection for
  // each of them.
  storage::Connection db_;
};

// Each case is one creation request with the beginning of the error it must give, or an empty text
// for success. All of them run against the same scoped parent.
TEST_F(LedgerTest, CreationChecks) {
  create("parent", S::kQueued);
  // The scope is set directly in the table, giving the parent a tenant and a company but no
  // project. The child cases below depend on exactly that gap.
  exec("UPDATE execution_runs SET tenant_id = 't1', company_id = 'c1' WHERE id = 'parent'");
  struct Case {
    std::string name;
    NewExecutionRun run;
    std::string error;  // empty: succeeds
  };
  // Starts from a valid capability run, so that each case breaks, or bends, one thing. The owner
  // ids differ from case to case.
  auto base = [](std::string owner) {
    NewExecutionRun r;
    r.kind = K::kCapability;
    r.owner_kind = "capability_run";
    r.owner_id = std::move(owner);
    return r;
  };
  std::vector<Case> cases;
  {
    // The padding is trimmed before the comparison and before storing, since the loop expects the
    // plain owner kind back.
    auto r = base("o1");
    r.owner_kind = "  capability_run ";
    cases.push_back({"padded owner kind", r, ""});
  }
  {
    // Trimming does not fold case, so this spelling is a different owner kind. The message quotes
    // it as given.
    auto r = base("o2");
    r.owner_kind = "Capability_Run";
    cases.push_back({"owner kind case", r,
                     "execution owner kind is incompatible with run kind: capability:"
                     "Capability_Run"});
  }
  {
    // A run without a parent may leave its root out, but may not name another run as its root.
    auto r = base("o3");
    r.root_run_id = "other";
    cases.push_back({"root without parent", r,
                     "root execution run must identify itself when parentRunId is absent"});
  }
  {
    // A run can only become claimed through a claim, which also writes a lease. Creating it in
    // that state would skip the lease.
    auto r = base("o4");
    r.initial_state = S::kClaimed;
    cases.push_back({"claimed start", r,
                     "fresh execution run must start created or queued; lifecycle changes "
                     "require the claim/transition owner: claimed"});
  }
  {
    // The parent has no project, so the child may bring its own. Tenant and company are set on the
    // parent, and the child repeats them.
    auto r = base("o5");
    r.parent_run_id = "parent";
    r.root_run_id = "parent";
    r.tenant_id = "t1";
    r.company_id = "c1";
    r.project_id = "p-own";
    cases.push_back({"child with parent scope", r, ""});
  }
  {
    // A scope field that the parent has set may not be dropped by the child; leaving the company
    // out is an error, not an inheritance.
    auto r = base("o6");
    r.parent_run_id = "parent";
    r.root_run_id = "parent";
    r.tenant_id = "t1";
    cases.push_back({"child without company", r,
                     "execution company scope is required when the parent is scoped"});
  }
  {
    // Here the company agrees and only the tenant differs, so the tenant comparison alone can be
    // the cause.
    auto r = base("o7");
    r.parent_run_id = "parent";
    r.root_run_id = "parent";
    r.tenant_id = "t2";
    r.company_id = "c1";
    cases.push_back({"child with other tenant", r,
                     "execution tenant scope conflicts with parent: expected t1, received t2"});
  }
  {
    auto r = base("o8");
    r.parent_run_id = "missing";
    r.root_run_id = "missing";
    cases.push_back({"missing parent", r, "parent execution run does not exist: missing"});
  }
  {
    // The root is not filled in from the parent. A child has to name it, and the error ends with
    // whatever root it gave.
    auto r = base("o9");
    r.parent_run_id = "parent";
    cases.push_back({"child without root", r, "execution root does not match parent root: "});
  }
  {
    auto r = base("o10");
    r.owner_id = "  ";
    cases.push_back({"blank owner id", r, "owner id is required"});
  }
  {
    // The kind and owner kind agree here, so the request passes the field checks. It fails in the
    // database, where ("workflow_run", "parent") is already taken under the unique owner index.
    auto r = base("parent");
    r.kind = K::kWorkflow;
    r.owner_kind = "workflow_run";
    cases.push_back({"second run for one owner", r, "create execution run: "});
  }
  for (const auto& c : cases) {
    // The transaction is never committed, so its end in each round undoes the case. The successful
    // children vanish too, and each case meets the parent alone.
    auto tx = storage::Transaction::immediate(db_);
    ASSERT_TRUE(tx.has_value());
    auto created = create_execution_run(db_, c.run);
    if (c.error.empty()) {
      EXPECT_TRUE(created.has_value()) << c.name << ": " << created.error().text();
      if (created) {
        EXPECT_EQ(created->owner_kind, std::string(owner_kind_of(c.run.kind))) << c.name;
      }
    } else {
      ASSERT_FALSE(created.has_value()) << c.name;
      // Compared as a prefix, because the insert error goes on with the database's own words after
      // "create execution run: ".
      EXPECT_TRUE(created.error().text().starts_with(c.error))
          << c.name << ": " << created.error().text();
    }
    // Rolled back either way: nothing of a failed attempt may stay.
  }
  // Only the parent is left, which shows that creation writes through the caller's transaction and
  // does not commit by itself.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs"), 1);
}

// Leaves id, root and initial state unset to pin what creation fills in, then reads the event rows
// directly.
TEST_F(LedgerTest, CreatedRunHasDefaultIdAndOneCreatedEvent) {
  NewExecutionRun r;
  r.kind = K::kWorkPack;
  r.owner_kind = "work_pack_instance_run";
  r.owner_id = "wp1";
  auto run = create_execution_run(db_, r);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  // The prefix "execution-run-" has 14 characters and the generated rest has 32, which makes 46.
  EXPECT_EQ(run->id.size(), 46u);
  EXPECT_TRUE(run->id.starts_with("execution-run-"));
  // Without a parent the run becomes its own root, so a query by root also finds the top run.
  EXPECT_EQ(run->root_run_id, run->id);
  EXPECT_EQ(run->state, S::kCreated);
  EXPECT_EQ(run->state_version, 1);
  auto st = db_.prepare(
      "SELECT sequence, event_type, state, payload_json, occurred_at FROM "
      "execution_events WHERE run_id = ?1");
  ASSERT_TRUE(st->bind_text(1, run->id).has_value());
  ASSERT_EQ(*st->step(), storage::StepResult::kRow);
  EXPECT_EQ(st->column_int64(0), 1);
  EXPECT_EQ(st->column_text(1), "run.created");
  EXPECT_EQ(st->column_text(2), "created");
  EXPECT_EQ(st->column_text(3), R"({"kind":"work_pack"})");
  // The event and the row share one instant. Two separate clock readings could differ and break
  // this equality.
  EXPECT_EQ(st->column_text(4), run->created_at);
  // A second step that yields no row shows that creation leaves one event and no more.
  EXPECT_EQ(*st->step(), storage::StepResult::kDone);
}

TEST_F(LedgerTest, IdempotencyKeysAreUniquePerTenantAndAmongTenantless) {
  struct Case {
    std::optional<std::string> tenant_a, tenant_b;
    bool second_ok;
  };
  // The three pairs cover both partial unique indexes: different tenants may share a key, one
  // tenant may not repeat it, and runs without a tenant form a group of their own. The last needs
  // its own index because SQLite treats NULLs in a unique index as distinct.
  const Case cases[] = {
      {"t1", "t2", true}, {"t1", "t1", false}, {std::nullopt, std::nullopt, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A new key for each case keeps the rows left by earlier cases from clashing with later ones,
    // as nothing is rolled back here.
    std::string key = fmt::format("key-{}", n);
    NewExecutionRun a;
    a.owner_kind = "workflow_run";
    a.owner_id = fmt::format("a{}", n);
    a.tenant_id = c.tenant_a;
    a.idempotency_key = key;
    // The copy keeps the key and changes the owner below, so the owner index cannot be what
    // refuses the second run.
    NewExecutionRun b = a;
    b.owner_id = fmt::format("b{}", n);
    b.tenant_id = c.tenant_b;
    ASSERT_TRUE(create_execution_run(db_, a).has_value());
    EXPECT_EQ(create_execution_run(db_, b).has_value(), c.second_ok) << n;
    ++n;
  }
}

TEST_F(LedgerTest, UnknownStateTextFailsTheRead) {
  create("legacy");
  // The table's CHECK would refuse 'pending', so it is switched off on this connection to plant a
  // word that the parser does not know.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE execution_runs SET state = 'pending' WHERE id = 'legacy'");
  auto r = load_execution_run(db_, "legacy");
  ASSERT_FALSE(r.has_value());
  // The whole read fails instead of mapping the word to some default state, and the message names
  // the offending text.
  EXPECT_EQ(r.error().text(), "read execution run: unknown execution run state: pending");
}

// Fills both documents, then compares the full read with the head read of the same row: state,
// version and owner agree, while context and snapshot differ.
TEST_F(LedgerTest, HeadReadLeavesTheDocumentsOut) {
  create("r-head");
  exec(
      "UPDATE execution_runs SET context_json = '{\"big\":[1,2,3]}', "
      "definition_snapshot_json = '{\"nodes\":[]}' WHERE id = 'r-head'");
  auto full = load_execution_run(db_, "r-head");
  auto head = load_execution_run_head(db_, "r-head");
  ASSERT_TRUE(full.has_value() && full->has_value());
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->state, (*full)->state);
  EXPECT_EQ((*head)->state_version, (*full)->state_version);
  EXPECT_EQ((*head)->owner_id, (*full)->owner_id);
  // These are default values and not the stored ones. A head record written back as a whole run
  // would wipe the documents.
  EXPECT_EQ((*head)->context, boost::json::object());
  EXPECT_EQ((*head)->definition_snapshot, std::nullopt);
  EXPECT_NE((*full)->context, boost::json::object());
  // A run that does not exist is a successful read with an empty optional; the error channel is
  // left for failed reads.
  auto none = load_execution_run_head(db_, "r-absent");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(LedgerTest, TransitionTableAndRepresentableStates) {
  struct Case {
    K kind;
    S from, to;
    std::string error;
  };
  // Two rules are at work: which state may follow which, and which states a kind can represent at
  // all. Running to reconcile_required passes for a scheduled task but fails for a capability, so
  // the same step can depend on the kind. The check takes values only and needs no stored run.
  const Case cases[] = {
      {K::kWorkflow, S::kQueued, S::kRunning, "invalid execution transition: queued -> running"},
      {K::kWorkflow, S::kClaimed, S::kCreated, "invalid execution transition: claimed -> created"},
      {K::kCapability, S::kRunning, S::kWaitingApproval,
       "execution state is not representable by capability lifecycle: waiting_approval"},
      {K::kCapability, S::kRunning, S::kReconcileRequired,
       "execution state is not representable by capability lifecycle: reconcile_required"},
      {K::kScheduledTask, S::kRunning, S::kReconcileRequired, ""},
      {K::kScheduledTask, S::kRunning, S::kPaused,
       "execution state is not representable by scheduled_task lifecycle: paused"},
      {K::kWorkflow, S::kWaitingApproval, S::kQueued, ""},
      {K::kWorkflow, S::kCompleted, S::kFailed,
       "invalid execution transition: completed -> failed"},
  };
  for (const auto& c : cases) {
    auto s = check_execution_transition(c.kind, c.from, c.to);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.error;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST_F(LedgerTest, TerminalVerdicts) {
  struct Case {
    S target;
    std::optional<std::string> given;
    std::optional<std::string> stored;
    std::string error;
  };
  // With no verdict given, a terminal target supplies its own name. A given one is trimmed and may
  // be a synonym, as "success" is for completed, and the synonym is stored as written. "done" is
  // not accepted as one. A target that is not terminal yields no verdict, even if one was given.
  const Case cases[] = {
      {S::kCompleted, std::nullopt, "completed", ""},
      {S::kCompleted, " success ", "success", ""},
      {S::kCompleted, "done", std::nullopt,
       "terminal verdict disagrees with execution state: completed -> done"},
      {S::kCancelled, "canceled", "canceled", ""},
      {S::kFailed, "error", "error", ""},
      {S::kPaused, "failed", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto v = resolve_terminal_verdict(c.target, c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, c.stored);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
}

// Follows the version counter: creation gives 1, the claim 2 and the move to running 3. The second
// writer still holds the claimed record and so expects 2.
TEST_F(LedgerTest, StaleWriterGetsConflictAndChangesNothing) {
  create("r1");
  auto claimed = claim("r1", "w");
  auto running = transition_execution_run(db_, move(claimed, S::kRunning));
  ASSERT_TRUE(running.has_value()) << running.error().text();
  // Counted before the refused write, so an event appended ahead of the version check would show
  // up as a difference.
  auto events_before = scalar("SELECT COUNT(1) FROM execution_events WHERE run_id = 'r1'");
  // A second writer that still holds the claimed snapshot.
  auto stale = transition_execution_run(db_, move(claimed, S::kCompleted));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text(), "execution state version conflict: expected 2, actual 3");
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events WHERE run_id = 'r1'"), events_before);
  EXPECT_EQ(scalar("SELECT state_version FROM execution_runs WHERE id = 'r1'"), 3);

  auto done = transition_execution_run(db_, move(*running, S::kCompleted));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->terminal_verdict, "completed");
  EXPECT_TRUE(done->finished_at.has_value());
  // The start time is set once, on the way to running, and finishing must not move it.
  EXPECT_EQ(done->started_at, running->started_at);
  // Finishing deletes the lease in the same step, so a finished run has no holder.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_leases WHERE run_id = 'r1'"), 0);
  // This request carries the current version, and its worker has no lease any more. The terminal
  // state is what gets reported, so that check comes before the lease check.
  auto again = transition_execution_run(db_, move(*done, S::kFailed));
  EXPECT_EQ(again.error().text(), "terminal execution run cannot transition: r1 (completed)");
  // A finished run is never claimed again, by id or otherwise.
  ExecutionClaimRequest req{"w2", format_rfc3339(now() + std::chrono::hours(1)), 2};
  auto reclaim = claim_next_execution_run(db_, req, now_rfc3339(), std::nullopt, "r1");
  // Asking by id for a run that cannot be claimed is an empty result, not an error.
  ASSERT_TRUE(reclaim.has_value());
  EXPECT_FALSE(reclaim->has_value());
}

TEST_F(LedgerTest, TransitionEdgeCases) {
  create("r1");
  auto claimed = claim("r1", "w");
  auto running = *transition_execution_run(db_, move(claimed, S::kRunning));

  // The four requests from here on are all refused and leave the version alone. That is why the
  // same running record still serves for the valid move further down.
  auto to_claimed = transition_execution_run(db_, move(running, S::kClaimed));
  EXPECT_EQ(to_claimed.error().text(), "execution claim transitions must use the claim API");
  // Without a time to become eligible, a run waiting for a retry would have nothing to tell when
  // it is due.
  auto no_time = transition_execution_run(db_, move(running, S::kWaitingRetry));
  EXPECT_EQ(no_time.error().text(), "waiting_retry requires next_eligible_at");
  // A blank worker name is reported as missing, ahead of any look at the lease.
  auto blank_worker = transition_execution_run(db_, move(running, S::kPaused, " "));
  EXPECT_EQ(blank_worker.error().text(), "worker instance id required for active execution write");
  // The lease is live, but it belongs to "w". Being live is not enough; the name has to match too.
  auto other_worker = transition_execution_run(db_, move(running, S::kPaused, "intruder"));
  EXPECT_EQ(other_worker.error().text(), "worker does not own a live execution lease: r1");

  auto t = move(running, S::kWaitingRetry);
  t.next_eligible_at = "2030-01-01T00:00:00+00:00";
  // Given on purpose for a target that is not terminal: the verdict must be dropped, while the
  // error code beside it is kept.
  t.terminal_verdict = "failed";
  t.error_code = "boom";
  auto retry = transition_execution_run(db_, t);
  ASSERT_TRUE(retry.has_value()) << retry.error().text();
  EXPECT_EQ(retry->next_eligible_at, "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(retry->terminal_verdict, std::nullopt);
  EXPECT_EQ(retry->error_code, "boom");
  EXPECT_EQ(retry->started_at, running.started_at);
  // Waiting for a retry gives the lease up, so another worker can pick the run up once it is due.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_leases WHERE run_id = 'r1'"), 0);

  // No error code on the next write clears the stored one.
  auto cancelled = transition_execution_run(db_, move(*retry, S::kCancelled, std::nullopt));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_EQ(cancelled->error_code, std::nullopt);
}

TEST_F(LedgerTest, ExpiredLeaseRefusesWrites) {
  // A manual clock makes the expiry exact. It has to be in place before the claim, since the claim
  // helper computes the expiry from it.
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  create("r1");
  auto claimed = claim("r1", "w", 1);
  auto running = *transition_execution_run(db_, move(claimed, S::kRunning));
  // The lease runs for one second, from 00:00:00 to 00:00:01. Advancing by 1001 milliseconds puts
  // the write one millisecond past it.
  clock.advance(std::chrono::milliseconds(1001));
  auto late = transition_execution_run(db_, move(running, S::kCompleted));
  // The worker is the right one and the version is current, so time alone causes the refusal. No
  // other worker has to take the run first.
  EXPECT_EQ(late.error().text(), "worker does not own a live execution lease: r1");
}

// An update without a state keeps the run where it is, but still counts as a write: it raises the
// version and leaves an event.
TEST_F(LedgerTest, ProjectionUpdate) {
  create("r1");
  auto claimed = claim("r1", "w");
  auto waiting = *transition_execution_run(db_, move(claimed, S::kWaitingApproval));
  ExecutionProjectionUpdate u{waiting.state_version, std::nullopt, "domain.touch",
                              boost::json::object{{"a", 1}}};
  auto touched = update_execution_projection(db_, "r1", u);
  ASSERT_TRUE(touched.has_value()) << touched.error().text();
  EXPECT_EQ(touched->state, S::kWaitingApproval);
  // The claim and the move bring the run to version 3, and this update makes it 4 with the state
  // unchanged.
  EXPECT_EQ(touched->state_version, waiting.state_version + 1);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events WHERE run_id = 'r1' AND summary = "
                   "'Execution projection updated' AND state = 'waiting_approval'"),
            1);
  // The same update still expects version 3, so sending it twice is refused instead of being
  // applied twice.
  auto stale = update_execution_projection(db_, "r1", u);
  EXPECT_TRUE(stale.error().text().starts_with("execution state version conflict: expected "));
}

TEST_F(LedgerTest, EventSequencesAreDense) {
  create("r1");
  for (int i = 0; i < 9; ++i) {
    // Read again in each round, because each update raises the version and the one from the round
    // before would conflict.
    auto run = *load_execution_run(db_, "r1");
    ExecutionProjectionUpdate u{run->state_version, std::nullopt, "tick", boost::json::object()};
    ASSERT_TRUE(update_execution_projection(db_, "r1", u).has_value());
  }
  // One event from creation and nine updates make ten. A highest number of 10 together with ten
  // distinct positive numbers leaves no room for a gap or a repeat.
  EXPECT_EQ(scalar("SELECT MAX(sequence) FROM execution_events WHERE run_id = 'r1'"), 10);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT sequence) FROM execution_events WHERE run_id = 'r1'"),
            10);
}

// Receipts are written straight into the table so each case sets exactly one flag set.
class ClaimClassificationTest : public LedgerTest {
 protected:
  // The payload goes into the SQL text as it is, so it must not contain a single quote. The 'x'
  // timestamps are enough because the columns only require some text.
  void receipt(const std::string& run, const std::string& key, const std::string& status,
               const std::string& payload, const std::string& step = "s") {
    exec(
        fmt::format("INSERT INTO execution_receipts (id, run_id, step_key, idempotency_key, "
                    "effect_kind, status, payload_json, created_at, updated_at) VALUES "
                    "('{0}-{1}', '{0}', '{4}', '{1}', 'effect', '{2}', '{3}', 'x', 'x')",
                    run, key, status, payload, step));
  }
};

// Each case queues a run with one receipt already present and then claims it by id. The result is
// either a claim or a move to reconcile_required with an error code that says why.
TEST_F(ClaimClassificationTest, ReceiptsDecideWhetherARunMayRunAgain) {
  struct Case {
    std::string status;
    std::string payload;
    K kind;
    bool step_projected;
    std::optional<std::string> error_code;  // absent: claimed
  };
  // A succeeded effect blocks the run until its step shows the result, as in the third case. A
  // dispatched one blocks because its outcome is open. The flags for a retry-safe read or a
  // reattachable handoff lift the block. A prepared receipt does not block even with its flag
  // false, since the effect was not sent. A reconciled one blocks here as an unknown outcome does.
  const Case cases[] = {
      {"succeeded", "{}", K::kChat, false, "external_effect_projection_incomplete"},
      {"succeeded", "{}", K::kWorkflow, false, "external_effect_projection_incomplete"},
      {"succeeded", "{}", K::kWorkflow, true, std::nullopt},
      {"succeeded", R"({"retrySafeRead":1})", K::kCapability, false, std::nullopt},
      {"dispatched", "{}", K::kWorkflow, false, "external_effect_outcome_unknown"},
      {"dispatched", R"({"reattachableHandoff":1})", K::kWorkflow, false, std::nullopt},
      {"unknown", R"({"retrySafeRead":1})", K::kWorkflow, false, std::nullopt},
      {"reconciled", "{}", K::kWorkflow, false, "external_effect_outcome_unknown"},
      {"prepared", R"({"retrySafeRead":false})", K::kWorkflow, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("run-{}", n++);
    create(id, S::kQueued, c.kind);
    // The step inserted below carries this same key, with 2 as both its last part and the attempt.
    // That match is what links the receipt to the finished step.
    std::string key = id + ":s:2";
    receipt(id, key, c.status, c.payload);
    if (c.step_projected) {
      exec(
          fmt::format("INSERT INTO execution_steps (id, run_id, step_key, kind, status, attempt, "
                      "idempotency_key, finished_at, created_at, updated_at) VALUES ('st-{0}', "
                      "'{0}', 's', 'k', 'success', 2, '{1}', 'done', 'x', 'x')",
                      id, key));
    }
    ExecutionClaimRequest req{"w", format_rfc3339(now() + std::chrono::minutes(1)), 1};
    auto claimed = claim_next_execution_run(db_, req, now_rfc3339(), std::nullopt, id);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
    auto run = **load_execution_run(db_, id);
    // A blocked run makes the claim come back empty, not failed. The change of state is stored all
    // the same, so the run does not return as a candidate on the next call.
    if (c.error_code) {
      EXPECT_FALSE(claimed->has_value()) << id;
      EXPECT_EQ(run.state, S::kReconcileRequired) << id;
      EXPECT_EQ(run.error_code, c.error_code) << id;
      // The run was set aside without ever being leased, so there is no holder to wait for.
      EXPECT_EQ(
          scalar(fmt::format("SELECT COUNT(1) FROM execution_leases WHERE run_id = '{}'", id)), 0);
    } else {
      EXPECT_TRUE(claimed->has_value()) << id;
      EXPECT_EQ(run.state, S::kClaimed) << id;
    }
  }
}

// Claims without an id, so the candidates are tried in order. The two blocking reasons differ in
// effect: one lets the same call go on to the next run, the other ends it.
TEST_F(ClaimClassificationTest, IncompleteProjectionMovesOnButUnknownOutcomeStops) {
  create("a-incomplete");
  receipt("a-incomplete", "k", "succeeded", "{}");
  create("b-fine");
  ExecutionClaimRequest req{"w", format_rfc3339(now() + std::chrono::minutes(1)), 1};
  auto claimed = claim_next_execution_run(db_, req, now_rfc3339(), std::nullopt, std::nullopt);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  // The first run was created earlier and is tried first. It is set aside, and the same call still
  // returns the second.
  EXPECT_EQ((*claimed)->id, "b-fine");

  create("c-unknown");
  receipt("c-unknown", "k", "dispatched", "{}");
  create("d-fine");
  // c was created earlier, so it is the candidate; its classification ends the call.
  auto none = claim_next_execution_run(db_, req, now_rfc3339(), std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The later run is untouched although it could have been claimed. A caller must not read one
  // empty result as proof that the queue is empty.
  EXPECT_EQ((**load_execution_run(db_, "d-fine")).state, S::kQueued);
}

// Shows that a claim also puts right the steps a lost worker left behind. Three steps are planted
// with different receipts, and the second claim decides the status of each.
TEST_F(ClaimClassificationTest, StepRepairBeforeClaim) {
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  create("r1");
  auto claimed = claim("r1", "w", 1);
  auto running = *transition_execution_run(db_, move(claimed, S::kRunning));
  (void)running;
  // The finish time is pasted in as SQL, so a caller passes NULL or a quoted literal. The attempt
  // is fixed at 1, which matches the ends of the keys used below.
  auto step = [&](const std::string& key, const std::string& status, const std::string& idem,
                  const char* finished) {
    exec(
        fmt::format("INSERT INTO execution_steps (id, run_id, step_key, kind, status, attempt, "
                    "idempotency_key, finished_at, created_at, updated_at) VALUES ('st-{0}', "
                    "'r1', '{0}', 'k', '{1}', 1, '{2}', {3}, 'x', 'x')",
                    key, status, idem, finished));
  };
  // The effect was prepared but not sent, so the running step goes back to pending and can be run
  // again.
  step("prep", "running", "r1:prep:1", "NULL");
  receipt("r1", "r1:prep:1", "prepared", "{}", "prep");
  // The receipt has another key and is found through the step key. Its effect succeeded, so the
  // step becomes success, and the finish time already stored is kept rather than replaced.
  step("done", "pending", "r1:done:1", "'kept'");
  receipt("r1", "other-key", "succeeded", R"({"retrySafeRead":1})", "done");
  // This effect succeeded as well, but as a handoff that can be reattached. The step returns to
  // pending so that it runs once more and picks the handoff up.
  step("hand", "running", "r1:hand:1", "NULL");
  receipt("r1", "r1:hand:1", "succeeded", R"({"reattachableHandoff":1})", "hand");
  // Two seconds pass the one-second lease, so a second worker may take the running run.
  clock.advance(std::chrono::seconds(2));
  auto again = claim("r1", "w2");
  EXPECT_EQ(again.state, S::kClaimed);
  auto status_of = [&](const std::string& key) {
    return (**load_execution_step(db_, "r1", key)).status;
  };
  EXPECT_EQ(status_of("prep"), "pending");
  EXPECT_EQ(status_of("done"), "success");
  EXPECT_EQ((**load_execution_step(db_, "r1", "done")).finished_at, "kept");
  EXPECT_EQ(status_of("hand"), "pending");
}

// Pins the order of candidates and the exact instants at which a lease begins to matter and ceases
// to. The claim time is passed in by hand, independent of the manual clock.
TEST_F(LedgerTest, ClaimOrderAndLeaseBoundaries) {
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  create("retry-old");
  auto c1 = claim("retry-old", "w");
  auto r1 = *transition_execution_run(db_, move(c1, S::kRunning));
  auto wr = move(r1, S::kWaitingRetry);
  // The retry has been due for a year and its run was created first. It still loses to a queued
  // run below, so the order is not by age alone.
  wr.next_eligible_at = "2029-01-01T00:00:00+00:00";
  ASSERT_TRUE(transition_execution_run(db_, wr).has_value());
  // Without this second both runs would be created at the same instant, and their age could not
  // tell them apart.
  clock.advance(std::chrono::seconds(1));
  create("queued-new");
  ExecutionClaimRequest req{"w", "2030-01-01T01:00:00+00:00", 1};
  auto first =
      claim_next_execution_run(db_, req, "2030-01-01T00:00:05+00:00", std::nullopt, std::nullopt);
  EXPECT_EQ((*first)->id, "queued-new");

  struct Case {
    const char* now;
    const char* expiry;
    std::string error;
  };
  // An expiry equal to the claim time is refused, since such a lease would be over as it began.
  // Both times must parse, each with its own message, and a blank expiry counts as missing rather
  // than malformed.
  const Case bad[] = {
      {"2030-01-01T00:00:05Z", "2030-01-01T00:00:05Z",
       "execution lease expiry must be later than claim time"},
      {"yesterday", "2030-01-01T00:00:05Z", "invalid execution claim time: "},
      {"2030-01-01T00:00:05Z", "soon", "invalid execution lease expiry: "},
      {"2030-01-01T00:00:05Z", " ", "lease expiry is required"},
  };
  for (const auto& c : bad) {
    auto r = claim_next_execution_run(db_, {"w", c.expiry, 1}, c.now, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.now;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }

  // queued-new holds a lease to 01:00:00; claimable exactly then, not a millisecond before.
  auto before = claim_next_execution_run(db_, {"w2", "2030-01-02T00:00:00Z", 2},
                                         "2030-01-01T00:59:59.999Z", std::nullopt, "queued-new");
  EXPECT_FALSE(before->has_value());
  // At 01:00:00 the earlier lease counts as over, so the expiry instant itself belongs to the next
  // worker.
  auto at = claim_next_execution_run(db_, {"w2", "2030-01-02T00:00:00Z", 2}, "2030-01-01T01:00:00Z",
                                     std::nullopt, "queued-new");
  EXPECT_TRUE(at->has_value());

  // Inserted directly, because a transition refuses waiting_retry without a time. A missing time
  // means not due, not due at once, so this run is never handed out.
  exec(
      "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
      "created_at, updated_at) VALUES ('retry-null', 'workflow', 'workflow_run', 'rn', "
      "'retry-null', 'waiting_retry', 'x', 'x')");
  auto never =
      claim_next_execution_run(db_, req, "2030-01-01T00:00:05Z", std::nullopt, "retry-null");
  EXPECT_FALSE(never->has_value());
  // A running run without any lease has no worker that could finish it, so it can be claimed like
  // one whose lease has run out.
  exec(
      "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
      "created_at, updated_at) VALUES ('orphan', 'workflow', 'workflow_run', 'or', "
      "'orphan', 'running', 'x', 'x')");
  auto orphan = claim_next_execution_run(db_, req, "2030-01-01T00:00:05Z", std::nullopt, "orphan");
  EXPECT_TRUE(orphan->has_value());
}

// A run in reconcile_required may only finish through the typed call, which wants a terminal
// outcome and a receipt that backs it.
TEST_F(LedgerTest, TypedReconciliation) {
  create("r1");
  auto c1 = claim("r1", "w");
  auto running = *transition_execution_run(db_, move(c1, S::kRunning));
  auto rr = *transition_execution_run(db_, move(running, S::kReconcileRequired));
  // The ordinary transition is refused even with the right version, so it cannot be used to skip
  // the evidence.
  auto terminal = transition_execution_run(db_, move(rr, S::kFailed));
  EXPECT_EQ(terminal.error().text(),
            "reconcile_required execution requires typed reconciliation before terminal "
            "transition");
  // The target is judged before the receipts: none exists yet, and the error is about the outcome.
  auto not_terminal =
      apply_typed_reconciliation_outcome(db_, "workflow_run", "r1", S::kRunning, "fx", "e");
  EXPECT_EQ(not_terminal.error().text(), "typed reconciliation outcome must be terminal");
  exec(
      "INSERT INTO execution_receipts (id, run_id, idempotency_key, effect_kind, status, "
      "created_at, updated_at) VALUES ('x1', 'r1', 'k1', 'fx', 'dispatched', 'x', 'x')");
  // A receipt of the right kind exists, but it is only dispatched. That proves no outcome, so it
  // is treated as missing.
  auto missing =
      apply_typed_reconciliation_outcome(db_, "workflow_run", "r1", S::kCancelled, "fx", "e");
  EXPECT_EQ(missing.error().text(), "typed reconciliation receipt is missing");
  exec("UPDATE execution_receipts SET status = 'succeeded' WHERE id = 'x1'");
  // The effect kind is trimmed before it is compared, so " fx " finds the receipt stored as "fx".
  auto done =
      apply_typed_reconciliation_outcome(db_, "workflow_run", "r1", S::kCancelled, " fx ", "e");
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->state, S::kCancelled);
  EXPECT_EQ(done->terminal_verdict, "cancelled");
  // Repeating the same outcome succeeds and returns the run with its version unchanged. A caller
  // may thus send it again after losing the first answer.
  auto repeat =
      apply_typed_reconciliation_outcome(db_, "workflow_run", "r1", S::kCancelled, "fx", "e");
  EXPECT_EQ(repeat->state_version, done->state_version);
  // A different outcome for a finished run is an error, so the first recorded one stands.
  auto other =
      apply_typed_reconciliation_outcome(db_, "workflow_run", "r1", S::kCompleted, "fx", "e");
  EXPECT_EQ(other.error().text(), "terminal reconciliation outcome disagrees with ledger");
  // A queued run has nothing to reconcile, and the typed call is no shortcut to a terminal state.
  create("q1");
  auto queued =
      apply_typed_reconciliation_outcome(db_, "workflow_run", "q1", S::kCompleted, "fx", "e");
  EXPECT_EQ(queued.error().text(),
            "typed reconciliation requires reconcile_required state: queued");
}

// Covers claims made on behalf of an owner instead of a queue worker: the first claim, taking over
// from another process, and renewing one's own lease.
TEST_F(LedgerTest, DomainClaimReclaimAndRenewal) {
  create("p1", S::kQueued, K::kChat);
  auto paused_claim = claim("p1", "w");
  auto running = *transition_execution_run(db_, move(paused_claim, S::kRunning));
  auto paused = *transition_execution_run(db_, move(running, S::kPaused));
  // The values follow the column order of the table. The planted lease belongs to nobody real and
  // lies far in the future, while the run itself is paused.
  exec("INSERT INTO execution_leases VALUES ('p1', 'ghost', NULL, 'x', 'x', '2999-01-01')");
  // The worker name is computed from the owner, so a restarted process arrives at the same name
  // and can recognize its own lease. Another owner id gives another name.
  std::string worker = domain_projection_worker_id("chat_run", "p1");
  EXPECT_EQ(worker.size(), 75u);
  EXPECT_EQ(worker, domain_projection_worker_id("chat_run", "p1"));
  EXPECT_NE(worker, domain_projection_worker_id("chat_run", "p2"));
  // The planted row already occupies the run's one lease slot, so the error comes from writing the
  // lease and not from the state check.
  auto blocked = claim_domain_execution(db_, "chat_run", "p1", worker);
  EXPECT_TRUE(blocked.error().text().starts_with("claim domain projection execution lease: "));
  exec("DELETE FROM execution_leases WHERE run_id = 'p1'");
  auto claimed = claim_domain_execution(db_, "chat_run", "p1", worker);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
  EXPECT_EQ(claimed->state_version, paused.state_version + 1);
  // Own live lease: returned unchanged.
  auto own = reclaim_domain_execution(db_, "chat_run", "p1");
  EXPECT_EQ(own->state_version, claimed->state_version);
  // Another worker whose process is gone is taken over before expiry.
  exec("UPDATE execution_leases SET worker_instance_id = 'dead', pid = 999999999");
  // The lease has not expired, but its process id belongs to no running process, so the takeover
  // succeeds. It counts as a new claim and raises the version by one.
  auto taken = reclaim_domain_execution(db_, "chat_run", "p1");
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_EQ(taken->state_version, claimed->state_version + 1);
  // The test's own process id stands for a worker that is certainly alive. The different worker
  // name keeps the lease from being taken for the caller's own.
  exec(fmt::format("UPDATE execution_leases SET worker_instance_id = 'alive', pid = {}",
                   ::getpid()));
  EXPECT_EQ(reclaim_domain_execution(db_, "chat_run", "p1").error().text(),
            "prior domain execution worker is still alive");
  // Without a process id there is no way to show that the holder is gone, so the takeover is
  // refused instead of assumed.
  exec("UPDATE execution_leases SET pid = NULL");
  EXPECT_EQ(reclaim_domain_execution(db_, "chat_run", "p1").error().text(),
            "prior domain execution process identity is unavailable");

  // Renewal: a live lease is left alone, a lapsed own one is renewed with one event.
  exec(fmt::format("UPDATE execution_leases SET worker_instance_id = '{}', pid = {}", worker,
                   ::getpid()));
  auto events = [&] {
    return scalar("SELECT COUNT(1) FROM execution_events WHERE event_type = 'run.lease_renewed'");
  };
  // The lease still has time left, so the call succeeds without writing, and the event count stays
  // at zero.
  ASSERT_TRUE(renew_own_lapsed_execution_lease(db_, *taken, worker).has_value());
  EXPECT_EQ(events(), 0);
  // Moves the expiry into the past without changing the holder. This is the one case in which the
  // call renews the lease and records an event.
  exec("UPDATE execution_leases SET expires_at = '2000-01-01T00:00:00+00:00'");
  ASSERT_TRUE(renew_own_lapsed_execution_lease(db_, *taken, worker).has_value());
  EXPECT_EQ(events(), 1);
}

// A lease is live only while its expiry is strictly later than the instant, and only for its
// own worker instance.
TEST_F(LedgerTest, LiveLeaseLookUps) {
  create("l1", S::kQueued, K::kChat);
  exec("INSERT INTO execution_leases VALUES ('l1', 'w-1', NULL, 'x', 'x', "
       "'2030-01-01T00:00:00+00:00')");
  // The expiry instant itself already counts as lapsed. In the last case the holder is still
  // reported, because that look-up does not ask for a worker, while the check for "w-2" says no.
  struct Case {
    const char* instant;
    const char* worker;
    std::optional<std::string> holder;
    bool live;
  } cases[] = {
      {"2029-12-31T23:59:59+00:00", "w-1", "w-1", true},
      {"2030-01-01T00:00:00+00:00", "w-1", std::nullopt, false},
      {"2030-01-01T00:00:01+00:00", "w-1", std::nullopt, false},
      {"2029-12-31T23:59:59+00:00", "w-2", "w-1", false},
  };
  for (const Case& c : cases) {
    auto holder = read_live_lease_holder(db_, "l1", c.instant);
    ASSERT_TRUE(holder) << holder.error().text();
    EXPECT_EQ(*holder, c.holder) << c.instant;
    auto live = has_live_lease(db_, "l1", c.worker, c.instant);
    ASSERT_TRUE(live) << live.error().text();
    EXPECT_EQ(*live, c.live) << c.instant << " " << c.worker;
  }
  // A run without a lease, even one that does not exist, has no holder. Neither look-up treats
  // that as an error.
  EXPECT_EQ(read_live_lease_holder(db_, "none", "2000-01-01T00:00:00+00:00").value(),
            std::nullopt);
  EXPECT_FALSE(has_live_lease(db_, "none", "w-1", "2000-01-01T00:00:00+00:00").value());
}

// A receipt is found again by run and key, and later writes may advance it but not turn it into a
// receipt for something else.
TEST_F(LedgerTest, ReceiptBindingAndSealedRuns) {
  create("r1");
  auto c1 = claim("r1", "w");
  ExecutionReceiptWrite w{
      "r1", "k", "fx", "prepared", "w", "s", std::nullopt, "sum", boost::json::object{{"a", 1}}};
  ASSERT_TRUE(record_execution_receipt(db_, w, ReceiptWriteMode::kWorker).has_value());
  // Both the effect kind and the status are changed, and the status would be valid. The changed
  // kind alone has to stop the write.
  auto changed = w;
  changed.effect_kind = "other";
  changed.status = "succeeded";
  EXPECT_EQ(record_execution_receipt(db_, changed, ReceiptWriteMode::kWorker).error().text(),
            "execution receipt idempotency binding changed: k");
  // The word is refused by the ledger's own check, with a readable message, before the table's
  // CHECK would see it.
  auto bad = w;
  bad.status = "done";
  EXPECT_EQ(record_execution_receipt(db_, bad, ReceiptWriteMode::kWorker).error().text(),
            "invalid execution receipt status: done");
  auto ok_write = w;
  ok_write.status = "succeeded";
  ok_write.external_ref = "ref";
  auto stored = record_execution_receipt(db_, ok_write, ReceiptWriteMode::kWorker);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(stored->status, "succeeded");
  EXPECT_EQ(stored->external_ref, "ref");
  // Leaving the reference out keeps the stored one. A later write that does not know it cannot
  // erase the link to the outside effect.
  ok_write.external_ref.reset();
  EXPECT_EQ(record_execution_receipt(db_, ok_write, ReceiptWriteMode::kWorker)->external_ref,
            "ref");
  // All accepted writes went to the same row, and the refused ones added none.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_receipts"), 1);
  auto intruder = w;
  intruder.worker_instance_id = "intruder";
  EXPECT_EQ(record_execution_receipt(db_, intruder, ReceiptWriteMode::kWorker).error().text(),
            "worker does not own a live execution lease: r1");
}

// Eight workers drain one queue of a thousand runs; every run is completed exactly once.
TEST_F(LedgerTest, EightWorkersCompleteEveryRunOnce) {
  constexpr int kRuns = 1000;
  constexpr int kWorkers = 8;
  {
    // One transaction around all the inserts means one commit instead of a thousand. It is
    // committed before the threads start, so their connections see the full queue.
    auto tx = storage::Transaction::immediate(db_);
    for (int i = 0; i < kRuns; ++i) create(fmt::format("q-{:04}", i));
    ASSERT_TRUE(tx->commit().has_value());
  }
  // Guards the map and the error list, which all workers share. Errors are collected and reported
  // after the join, on the main thread.
  std::mutex mu;
  std::map<std::string, int> completed_by;
  std::vector<std::string> errors;
  auto work = [&](int n) {
    // Each worker has its own connection, because a transaction belongs to its connection and
    // shared use would mix those of several threads.
    auto c = storage::open_app_database();
    if (!c) return;
    std::string worker = fmt::format("worker-{}", n);
    while (true) {
      ExecutionClaimRequest req{worker, format_rfc3339(now() + std::chrono::minutes(5)),
                                static_cast<std::uint32_t>(n)};
      auto claimed = claim_next_execution_run(*c, req, now_rfc3339(), K::kWorkflow, std::nullopt);
      if (!claimed) {
        std::lock_guard lock(mu);
        errors.push_back(claimed.error().text());
        return;
      }
      // An empty result ends the worker. That fits this queue: no run has a receipt that could end
      // a claim early, and runs held by others stay leased for five minutes, well beyond the test.
      if (!*claimed) return;
      auto t = ExecutionTransitionRequest{};
      t.run_id = (*claimed)->id;
      t.event_type = "run.started";
      t.worker_instance_id = worker;
      t.expected_state_version = (*claimed)->state_version;
      t.target_state = S::kRunning;
      // Both moves go into one transaction, so other connections never see the run as running. If
      // the second fails, leaving the lambda rolls back the first as well.
      auto done = [&]() -> Result<ExecutionRunRecord> {
        auto tx = storage::Transaction::immediate(*c);
        if (!tx) return fail(tx.error());
        auto running = transition_execution_run(*c, t);
        if (!running) return running;
        // The first move raised the version, and the second must expect the raised one. The value
        // from the claim would conflict here.
        t.expected_state_version = running->state_version;
        t.target_state = S::kCompleted;
        t.event_type = "run.completed";
        auto finished = transition_execution_run(*c, t);
        if (!finished) return finished;
        if (auto s = tx->commit(); !s) return fail(s.error());
        return finished;
      }();
      // Taken only after the database work, so the workers really compete for the queue and not
      // for this lock.
      std::lock_guard lock(mu);
      if (!done) {
        errors.push_back(done.error().text());
      } else {
        ++completed_by[done->id];
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) ADD_FAILURE() << e;
  // The size shows that no run was missed, and the count for each id that none was completed
  // twice.
  EXPECT_EQ(completed_by.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [id, times] : completed_by) EXPECT_EQ(times, 1) << id;
  // Claims are counted separately, since a run claimed twice but completed once would pass the
  // checks above.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events WHERE event_type = 'run.claimed'"),
            kRuns);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs WHERE state = 'completed'"), kRuns);
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
