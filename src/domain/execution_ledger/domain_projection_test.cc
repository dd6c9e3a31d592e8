// Registration, lifecycle projection and stale chat repair of domain-owned runs on a real app.db.
#include "domain/execution_ledger/domain_projection.h"

#include <gtest/gtest.h>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/run_test_fixture.h"

namespace nuvra::domain::execution_ledger {
namespace {

using S = ExecutionRunState;
using K = ExecutionRunKind;

// Adds to the shared fixture a shorthand for projecting a lifecycle state onto the run of a given
// owner. The tests here either register runs through the public call or put a run straight into a
// chosen state with place(), act on it, and then compare the stored row, the event log and the
// lease count with what the rules allow.
class DomainProjectionTest : public RunFixture {
 protected:
  // The owner kind is derived from the run kind, so the pair sent always fits together. Without an
  // explicit worker the call goes out under the derived projection worker id, the identity that
  // the registration tests find on the lease of a run started here.
  Result<ExecutionRunRecord> project(const std::string& owner, S target,
                                     std::optional<std::string> worker = std::nullopt,
                                     K kind = K::kChat) {
    std::string owner_kind(owner_kind_of(kind));
    return project_domain_lifecycle_to_execution(
        db_,
        {.owner_kind = owner_kind,
         .owner_id = owner,
         .target_state = target,
         .event_type = "test.projected",
         .worker_instance_id = worker.value_or(domain_projection_worker_id(owner_kind, owner))});
  }
};

// Builds a plain registration with no parent and no desired state set, which ends as a queued run.
// The project is optional so that a test can leave it out and see how an existing link reacts.
DomainExecutionRegistration chat(const std::string& owner, std::optional<std::string> project) {
  DomainExecutionRegistration r;
  r.kind = K::kChat;
  r.owner_kind = "chat_run";
  r.owner_id = owner;
  r.scope.tenant_id = "t1";
  r.scope.project_id = std::move(project);
  return r;
}

// The id is computed from kind, owner kind and owner id and not drawn at random, so a caller can
// work out the id of a run from its owner alone.
TEST_F(DomainProjectionTest, RegisteredRunHasTheDerivedIdAndDomainFields) {
  auto run = register_domain_execution(db_, chat("c1", "p1"));
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->id, domain_execution_run_id(K::kChat, "chat_run", "c1"));
  EXPECT_TRUE(run->id.starts_with("chat-execution-"));
  EXPECT_EQ(run->id.size(), std::string("chat-execution-").size() + 24);
  EXPECT_NE(run->id, domain_execution_run_id(K::kChat, "chat_run", "c2"));
  // With no parent the run is the root of its own tree, as the lineage check demands.
  EXPECT_EQ(run->root_run_id, run->id);
  EXPECT_EQ(run->state, S::kQueued);
  // The JSON columns are compared as exact text, so a change of key order or spacing in the writer
  // breaks this count even if the meaning stays the same.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs WHERE execution_policy_json = "
                   "'{\"authority\":\"domain_projection\"}' AND context_json = "
                   "'{\"ownerId\":\"c1\"}' AND definition_snapshot_json IS NULL AND "
                   "idempotency_key IS NULL AND next_eligible_at IS NULL"),
            1);
}

// A second registration for the same owner either returns the stored run as it is or refuses
// because the link differs. In neither case may it write something.
TEST_F(DomainProjectionTest, RegisteringAgainChecksTheOwnerLink) {
  auto parent = register_domain_execution(db_, chat("parent", "p1"));
  ASSERT_TRUE(parent.has_value()) << parent.error().text();
  auto with_parent = chat("child", "p1");
  with_parent.parent_run_id = parent->id;
  auto child = register_domain_execution(db_, with_parent);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // The request named just the parent, so the root must have been taken from the parent's row.
  EXPECT_EQ(child->root_run_id, parent->id);
  ASSERT_TRUE(register_domain_execution(db_, chat("c1", "p1")).has_value());

  struct Case {
    std::string name;
    DomainExecutionRegistration request;
    std::string error;  // empty: the stored run comes back unchanged
  };
  // Values are trimmed and a blank role counts as no role, so this request equals the stored one:
  // " c1 " matches "c1" and "  " matches an absent role.
  auto padded = chat(" c1 ", " p1 ");
  padded.scope.role_id = "  ";
  // Asking for running on a run that already exists does not start it. The loop expects it still
  // queued at version 1.
  auto running = chat("c1", "p1");
  running.desired_state = S::kRunning;
  auto capability = chat("c1", "p1");
  capability.kind = K::kCapability;
  // Same owner and project as the child above but without its parent, so the link no longer
  // matches.
  auto orphaned = chat("child", "p1");
  auto missing_parent = chat("c9", "p1");
  missing_parent.parent_run_id = "nowhere";
  auto empty_owner = chat(" ", "p1");
  const Case cases[] = {
      {"same request", chat("c1", "p1"), ""},
      {"padded values and blank role", padded, ""},
      {"desired running on a registered run", running, ""},
      {"same child and parent", with_parent, ""},
      {"other project", chat("c1", "p2"), "execution owner link is incompatible: chat_run:c1"},
      {"project dropped", chat("c1", std::nullopt),
       "execution owner link is incompatible: chat_run:c1"},
      {"other kind", capability, "execution owner link is incompatible: chat_run:c1"},
      {"parent dropped", orphaned, "execution owner link is incompatible: chat_run:child"},
      {"missing parent", missing_parent, "parent execution run does not exist: nowhere"},
      {"blank owner", empty_owner, "owner id is required"},
  };
  // Counted after the setup registrations, so that an unchanged total after the loop proves that
  // repeats and refusals added neither runs nor events.
  const std::int64_t runs = scalar("SELECT COUNT(1) FROM execution_runs");
  const std::int64_t events = scalar("SELECT COUNT(1) FROM execution_events");
  for (const auto& c : cases) {
    auto r = register_domain_execution(db_, c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->state, S::kQueued) << c.name;
      // Version 1 is the version of a freshly created run; a higher number would mean that the
      // repeat had touched the row.
      EXPECT_EQ(r->state_version, 1) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs"), runs);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events"), events);
}

// A run that should start at once still goes through the queue and the claim. Creation gives
// version 1, the claim version 2 and the start version 3, with one event for each step.
TEST_F(DomainProjectionTest, DesiredRunningIsClaimedByThisProcessAndStarted) {
  struct Case {
    K kind;
    std::string third_event;
  };
  // The first two events are the same for these kinds; the third differs because a work pack
  // reports its start under its own event name.
  const Case cases[] = {
      {K::kWorkPack, "work_pack.lifecycle_projected/running"},
      {K::kScheduledTask, "domain.lifecycle_claimed/running"},
      {K::kCapability, "domain.lifecycle_claimed/running"},
      {K::kChat, "domain.lifecycle_claimed/running"},
  };
  for (const auto& c : cases) {
    std::string owner_kind(owner_kind_of(c.kind));
    DomainExecutionRegistration r;
    r.kind = c.kind;
    r.owner_kind = owner_kind;
    // The same owner id serves the four kinds without a clash, because the owner kind is part of
    // the link.
    r.owner_id = "o1";
    r.desired_state = S::kRunning;
    auto run = register_domain_execution(db_, r);
    ASSERT_TRUE(run.has_value()) << owner_kind << ": " << run.error().text();
    EXPECT_EQ(run->state, S::kRunning) << owner_kind;
    EXPECT_EQ(run->state_version, 3) << owner_kind;
    EXPECT_TRUE(run->started_at.has_value()) << owner_kind;
    EXPECT_EQ(events(run->id), (std::vector<std::string>{"run.created/queued",
                                                         "run.claimed/claimed", c.third_event}))
        << owner_kind;
    // The outer result reports a failed read and the inner optional a missing lease, so both are
    // tested before the row is used.
    auto lease = load_execution_lease(db_, run->id);
    ASSERT_TRUE(lease.has_value() && lease->has_value()) << owner_kind;
    EXPECT_EQ((*lease)->worker_instance_id, domain_projection_worker_id(owner_kind, "o1"));
    EXPECT_EQ((*lease)->pid, ::getpid());
  }
}

// Active workflow runs have another claim owner, so this entry point must refuse to start one.
TEST_F(DomainProjectionTest, WorkflowRunCannotBeStartedHereAndLeavesNothing) {
  {
    // The transaction is never committed. The counts are taken after its block has ended, so they
    // show what is left once the owner has given up its work.
    auto tx = storage::Transaction::immediate(db_);
    ASSERT_TRUE(tx.has_value());
    DomainExecutionRegistration r;
    r.kind = K::kWorkflow;
    r.owner_kind = "workflow_run";
    r.owner_id = "wf1";
    r.desired_state = S::kRunning;
    auto run = register_domain_execution(db_, r);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text(),
              "Workflow active execution must be created through the Workflow claim owner");
  }
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_events"), 0);
}

// A creation that fails after its row was written must not be found again and handed out.
TEST_F(DomainProjectionTest, FailedCreationIsNotReportedAsRegistered) {
  // Creation inserts the run row first and its event second, so this trigger fails it halfway. In
  // SQLite, ABORT undoes just the failing statement and leaves the transaction open with the run
  // row still in it; the registration has to remove that row itself.
  exec(
      "CREATE TEMP TRIGGER refuse_created BEFORE INSERT ON execution_events WHEN "
      "NEW.event_type = 'run.created' BEGIN SELECT RAISE(ABORT, 'event log unavailable'); END");
  auto tx = storage::Transaction::immediate(db_);
  ASSERT_TRUE(tx.has_value());
  auto run = register_domain_execution(db_, chat("c1", "p1"));
  ASSERT_FALSE(run.has_value());
  // The cause from the trigger must come through with the prefix of the event append, not be
  // replaced by a successful lookup of the half-made run.
  EXPECT_EQ(run.error().text(), "append execution event: event log unavailable");
  // Read inside the still open transaction, so the zero is not the effect of an outer rollback.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_runs"), 0);
  // The owner's transaction is still usable after the refusal.
  exec("DROP TRIGGER refuse_created");
  EXPECT_TRUE(register_domain_execution(db_, chat("c1", "p1")).has_value());
  EXPECT_TRUE(tx->commit().has_value());
}

// Each case places its own run, projects one target state and checks both the answer and what was
// stored.
TEST_F(DomainProjectionTest, ProjectionRules) {
  struct Case {
    std::string name;
    K kind;
    S current;
    S target;
    std::string error;  // empty: succeeds
    // False covers refusals and also successes that change nothing, such as projecting completed
    // onto a completed run. Both must leave the version alone.
    bool moves;
  };
  const std::string terminal = "terminal execution state disagrees with domain state: ";
  const std::string claim_owner = "domain execution must use the claim owner before running";
  const std::string typed = "reconcile_required execution must use a typed reconciliation outcome";
  // The cases fall into groups: repeats of the current state, terminal runs that disagree, runs
  // that wait for reconciliation, starts without a claim, and plain moves. The last two show that
  // the transition table and the limits of a kind still apply after the projection's own rules
  // have passed.
  const Case cases[] = {
      {"completed again", K::kChat, S::kCompleted, S::kCompleted, "", false},
      {"completed to failed", K::kChat, S::kCompleted, S::kFailed, terminal + "chat_run:o", false},
      {"cancelled to running", K::kCapability, S::kCancelled, S::kRunning,
       terminal + "capability_run:o", false},
      {"same live state", K::kChat, S::kPaused, S::kPaused, "", false},
      {"reconcile to completed", K::kScheduledTask, S::kReconcileRequired, S::kCompleted, typed,
       false},
      {"reconcile to expired", K::kChat, S::kReconcileRequired, S::kExpired, typed, false},
      {"reconcile to running", K::kChat, S::kReconcileRequired, S::kRunning, claim_owner, false},
      {"queued to running", K::kCapability, S::kQueued, S::kRunning, claim_owner, false},
      {"paused to running", K::kChat, S::kPaused, S::kRunning, claim_owner, false},
      {"claimed to running", K::kCapability, S::kClaimed, S::kRunning, "", true},
      {"running to waiting approval", K::kChat, S::kRunning, S::kWaitingApproval, "", true},
      {"queued to cancelled", K::kScheduledTask, S::kQueued, S::kCancelled, "", true},
      {"running to completed", K::kCapability, S::kRunning, S::kCompleted, "", true},
      {"table still refuses", K::kChat, S::kQueued, S::kPaused,
       "invalid execution transition: queued -> paused", false},
      {"kind cannot represent", K::kCapability, S::kRunning, S::kPaused,
       "execution state is not representable by capability lifecycle: paused", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new owner for each case keeps the runs apart, since an owner link leads to one run.
    std::string owner = fmt::format("o-{}", n++);
    auto before = place(owner, c.current, c.kind);
    auto r = project(owner, c.target, std::nullopt, c.kind);
    std::string expected = c.error;
    // The table ends such messages in ":o" because the owner number is not known there. For the
    // second case the owner is "o-1", so substr(1) gives "-1" and the expected text ends in
    // "chat_run:o-1".
    if (expected.ends_with(":o")) expected += owner.substr(1);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), expected) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->state, c.target) << c.name;
    }
    auto after = load(before.id);
    EXPECT_EQ(after.state_version, before.state_version + (c.moves ? 1 : 0)) << c.name;
    if (c.moves) {
      EXPECT_EQ(events(before.id).back(),
                fmt::format("test.projected/{}", execution_run_state_name(c.target)))
          << c.name;
      // In the format string a doubled brace stands for a single one. The text is compared
      // exactly, so ownerId must come before ownerKind.
      EXPECT_EQ(last_event_payload(before.id),
                fmt::format(R"({{"ownerId":"{}","ownerKind":"{}"}})", owner, owner_kind_of(c.kind)))
          << c.name;
      // A verdict appears exactly when the target is terminal; a move between live states must not
      // set one.
      EXPECT_EQ(after.terminal_verdict.has_value(), is_terminal(c.target)) << c.name;
      // The lease stays while the run is live and is gone once the run has ended.
      EXPECT_EQ(leases(before.id), is_live(c.target) ? 1 : 0) << c.name;
    }
  }
}

// The first two runs do exist, so their refusal comes from the owner kind and not from a missing
// link. The last case is the opposite: an accepted kind with no run behind it.
TEST_F(DomainProjectionTest, ProjectionRefusesOtherAuthoritiesAndUnknownOwners) {
  place("wf", S::kQueued, K::kWorkflow);
  place("wp", S::kQueued, K::kWorkPack);
  struct Case {
    std::string owner_kind;
    std::string owner_id;
    std::string error;
  };
  const Case cases[] = {
      {"workflow_run", "wf", "domain projection cannot mutate Workflow or Work Pack authority"},
      {"work_pack_instance_run", "wp",
       "domain projection cannot mutate Workflow or Work Pack authority"},
      {"chat_run", "nobody", "execution owner link is missing: chat_run:nobody"},
  };
  for (const auto& c : cases) {
    auto r = project_domain_lifecycle_to_execution(
        db_, {c.owner_kind, c.owner_id, S::kCancelled, "test.projected", std::nullopt});
    ASSERT_FALSE(r.has_value()) << c.owner_id;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Finishing a run needs a live lease. If the caller's own lease has merely run out, the projection
// renews it first; a lease under another worker's name is left alone even when it has run out.
TEST_F(DomainProjectionTest, OwnLapsedLeaseIsRenewedBeforeTheTerminalState) {
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  auto own = place("own", S::kRunning, K::kCapability, std::nullopt, 5);
  auto other = place("other", S::kRunning, K::kCapability, "someone-else", 5);
  // The leases were placed for 5 seconds, so after 6 seconds both have lapsed by one second.
  clock.advance(std::chrono::seconds(6));

  auto done = project("own", S::kCompleted, std::nullopt, K::kCapability);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->state, S::kCompleted);
  EXPECT_EQ(done->terminal_verdict, "completed");
  // The order matters: the renewal is logged while the run is still running, and the terminal
  // event follows it. There is no claim event because place() set the state directly.
  EXPECT_EQ(events(own.id),
            (std::vector<std::string>{"run.created/queued", "run.lease_renewed/running",
                                      "test.projected/completed"}));
  EXPECT_EQ(leases(own.id), 0);

  // Someone else's lapsed lease is not ours to renew.
  auto refused = project("other", S::kCompleted, std::nullopt, K::kCapability);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "worker does not own a live execution lease: " + other.id);
  // The refusal must leave the run as it was, not half finished.
  EXPECT_EQ(load(other.id).state, S::kRunning);
}

// Work packs use their own entry point, which takes the run id together with the work pack run id
// and checks that the two belong together. Its rules mirror those of the general projection but
// its messages differ.
TEST_F(DomainProjectionTest, WorkPackProjectionRules) {
  struct Case {
    std::string name;
    S current;
    S target;
    std::string run_id;  // empty: the placed run
    // The value "o" stands for the owner of the placed run; another value is sent as it is, to
    // provoke the ownership error.
    std::string work_pack_run_id;
    std::string error;
    bool moves;
  };
  const Case cases[] = {
      {"missing run", S::kQueued, S::kClaimed, "nowhere", "o",
       "Work Pack execution run missing: nowhere", false},
      {"other owner", S::kQueued, S::kCancelled, "", "someone",
       "Work Pack execution ownership is invalid", false},
      {"same state", S::kPaused, S::kPaused, "", "o", "", false},
      {"terminal again", S::kCompleted, S::kCompleted, "", "o", "", false},
      {"terminal other", S::kCompleted, S::kFailed, "", "o",
       "terminal Work Pack execution state disagrees with domain state", false},
      {"reconcile to terminal", S::kReconcileRequired, S::kCancelled, "", "o",
       "reconcile_required Work Pack execution requires a typed outcome", false},
      {"queued to running", S::kQueued, S::kRunning, "", "o",
       "Work Pack execution must use the claim owner before running", false},
      {"claimed to running", S::kClaimed, S::kRunning, "", "o", "", true},
      {"running to blocked", S::kRunning, S::kBlocked, "", "o", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string owner = fmt::format("wp-{}", n++);
    auto before = place(owner, c.current, K::kWorkPack);
    std::string wp = c.work_pack_run_id == "o" ? owner : c.work_pack_run_id;
    auto r = project_work_pack_lifecycle_to_execution(db_, c.run_id.empty() ? before.id : c.run_id,
                                                      wp, c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->state, c.target) << c.name;
    }
    // The placed run is checked even in the case that names an unknown run id, so a write to the
    // wrong row would show up.
    EXPECT_EQ(load(before.id).state_version, before.state_version + (c.moves ? 1 : 0)) << c.name;
    if (c.moves) {
      EXPECT_EQ(events(before.id).back(), fmt::format("work_pack.lifecycle_projected/{}",
                                                      execution_run_state_name(c.target)));
      EXPECT_EQ(last_event_payload(before.id), fmt::format(R"({{"workPackRunId":"{}"}})", owner));
    }
  }
}

// The repair ends a live chat run as failed and marks it with the stale code and summary. It obeys
// the same lease, transition and reconciliation rules as other moves, so it cannot force a run out
// of a state.
TEST_F(DomainProjectionTest, StaleChatRepair) {
  struct Case {
    std::string name;
    S current;
    std::optional<std::string> holder;  // lease holder of a live run; absent: ours
    std::string error;                  // empty: ends failed with the stale marks
  };
  // A run that has already ended passes just if it carries the stale marks. That is why a run that
  // failed for another reason is refused here, while the repeated repair further down succeeds.
  const Case cases[] = {
      {"running with our lease", S::kRunning, std::nullopt, ""},
      {"claimed", S::kClaimed, std::nullopt, ""},
      {"waiting approval", S::kWaitingApproval, std::nullopt, ""},
      {"paused", S::kPaused, std::nullopt, ""},
      {"running held by another worker", S::kRunning, "someone-else",
       "worker does not own a live execution lease: run-"},
      {"queued", S::kQueued, std::nullopt, "invalid execution transition: queued -> failed"},
      {"reconcile required", S::kReconcileRequired, std::nullopt,
       "reconcile_required execution must use a typed reconciliation outcome"},
      {"completed", S::kCompleted, std::nullopt,
       "terminal execution failure evidence disagrees with domain"},
      {"failed for another reason", S::kFailed, std::nullopt,
       "terminal execution failure evidence disagrees with domain"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string owner = fmt::format("chat-{}", n++);
    auto before = place(owner, c.current, K::kChat, c.holder);
    auto r = reconcile_stale_chat_execution(db_, owner);
    auto after = load(before.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The lease message names the run, whose id is "run-" plus the owner. The fifth case has
      // owner "chat-4", so the text ends in "run-chat-4".
      std::string expected = c.error.ends_with("run-") ? c.error + owner : c.error;
      EXPECT_EQ(r.error().text(), expected) << c.name;
      EXPECT_EQ(after.state_version, before.state_version) << c.name;
      EXPECT_EQ(after.state, c.current) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(after.state, S::kFailed) << c.name;
    EXPECT_EQ(after.state_version, before.state_version + 1) << c.name;
    EXPECT_EQ(after.terminal_verdict, "failed") << c.name;
    EXPECT_EQ(after.error_code, kStaleChatErrorCode) << c.name;
    EXPECT_EQ(after.error_summary, kStaleChatErrorSummary) << c.name;
    // Both times must come from one reading of the clock; two readings could differ.
    EXPECT_EQ(after.finished_at, after.updated_at) << c.name;
    EXPECT_EQ(leases(before.id), 0) << c.name;
    EXPECT_EQ(events(before.id).back(), "chat_run.stale_reconciled/failed") << c.name;
    EXPECT_EQ(last_event_payload(before.id),
              fmt::format(R"({{"ownerId":"{}","ownerKind":"chat_run"}})", owner));
    // A repeated repair is a no-op.
    auto again = reconcile_stale_chat_execution(db_, owner);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().text();
    // Compared with the version after the first repair, so the total stays at one step above the
    // placed run.
    EXPECT_EQ(load(before.id).state_version, after.state_version) << c.name;
  }
  auto missing = reconcile_stale_chat_execution(db_, "nobody");
  EXPECT_EQ(missing.error().text(), "execution owner link is missing: chat_run:nobody");
}

// Ten seconds pass on a lease of five, so the repair must renew it before it can fail the run.
// Without the renewal the lease check would refuse the caller's own run.
TEST_F(DomainProjectionTest, StaleRepairRenewsOurLapsedLeaseFirst) {
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  auto before = place("c1", S::kRunning, K::kChat, std::nullopt, 5);
  clock.advance(std::chrono::seconds(10));
  auto r = reconcile_stale_chat_execution(db_, "c1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(events(before.id),
            (std::vector<std::string>{"run.created/queued", "run.lease_renewed/running",
                                      "chat_run.stale_reconciled/failed"}));
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
