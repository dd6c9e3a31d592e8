// The receipt write's modes, status changes, binding and sealed evidence, and the owner-link check.
#include "domain/execution_ledger/run_receipts.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/run_test_fixture.h"

namespace nuvra::domain::execution_ledger {
namespace {

using S = ExecutionRunState;
using K = ExecutionRunKind;
using Mode = ReceiptWriteMode;

// Checks how effect receipts are written, repeated and refused, and how an existing run is matched
// to an owner link. The fixture places a run, write() builds a valid receipt request, and
// attempt() bundles a step, a checkpoint and several such receipts for the combined write. Tables
// of cases then depart from a valid request in one respect each. Results are read back through the
// receipt look-up or row counts, so a refusal is judged by what it leaves in the database as well
// as by its message.
constexpr std::string_view kWorker = "worker-1";

// Two requests from write() with the same key agree on step, effect kind, summary and payload, so
// they count as the same effect and differ only in status. A test that wants a binding conflict
// changes one of those fields afterwards. The worker id is the one the tests give to place() as
// lease holder.
class RunReceiptsTest : public RunFixture {
 protected:
  static ExecutionReceiptWrite write(const std::string& run_id, std::string status,
                                     std::string key = "k1") {
    ExecutionReceiptWrite w;
    w.run_id = run_id;
    w.idempotency_key = std::move(key);
    w.effect_kind = "connector.action";
    w.status = std::move(status);
    w.worker_instance_id = std::string(kWorker);
    w.step_key = "s1";
    w.summary = "sent";
    w.payload = boost::json::object{{"to", "a@example.com"}};
    return w;
  }
  // The trail of attempt 1 of step "s1" under the key "k1", with receipts of these statuses.
  AttemptPreparation attempt(const std::string& run_id, std::vector<std::string> statuses) {
    AttemptPreparation p;
    p.step.run_id = run_id;
    p.step.step_key = "s1";
    p.step.kind = "design";
    p.step.status = "running";
    p.step.worker_instance_id = std::string(kWorker);
    p.step.idempotency_key = "k1";
    p.step.attempt = 1;
    p.checkpoint.run_id = run_id;
    p.checkpoint.worker_instance_id = std::string(kWorker);
    p.checkpoint.checkpoint = boost::json::object{{"phase", "step.dispatch_prepared"}};
    // Read from the row when the preparation is built, so it is current at that moment; a test
    // that wants a version conflict has to alter it.
    p.checkpoint.expected_state_version = load(run_id).state_version;
    // All receipts take the default key "k1", which is also the step's key. A list of statuses
    // therefore describes successive changes of one stored row, not several receipts.
    for (auto& status : statuses) p.receipts.push_back(write(run_id, std::move(status)));
    return p;
  }
};

TEST(ReceiptTransitionTest, StatusChanges) {
  struct Case {
    std::string from;
    std::string to;
    bool allowed;
  };
  // The rows are samples of the allowed and refused changes, not the full table: dispatched to
  // failed, for one, is not among them.
  const Case cases[] = {
      {"prepared", "dispatched", true},    {"prepared", "succeeded", true},
      {"prepared", "failed", true},        {"prepared", "unknown", true},
      {"prepared", "reconciled", false},   {"dispatched", "succeeded", true},
      {"dispatched", "unknown", true},     {"dispatched", "prepared", false},
      {"dispatched", "reconciled", false}, {"unknown", "reconciled", true},
      {"unknown", "succeeded", false},     {"succeeded", "dispatched", false},
      {"succeeded", "failed", false},      {"failed", "succeeded", false},
      {"reconciled", "unknown", false},    {"succeeded", "succeeded", true},
      {"reconciled", "reconciled", true},
  };
  for (const auto& c : cases) {
    auto s = check_receipt_transition(c.from, c.to);
    EXPECT_EQ(s.has_value(), c.allowed) << c.from << " -> " << c.to;
    // EXPECT_EQ does not stop the test, so the error is read only if there is one; otherwise a
    // wrongly allowed change would end in reading the error of a success.
    if (!c.allowed && !s) {
      EXPECT_EQ(s.error().text(),
                fmt::format("invalid execution receipt transition: {} -> {}", c.from, c.to));
    }
  }
}

TEST_F(RunReceiptsTest, WriteModesFollowTheRunState) {
  struct Case {
    std::string name;
    S state;
    Mode mode;
    std::optional<std::string> worker;
    std::string error;  // empty: written; "<run>" stands for the run id
  };
  const std::string w(kWorker);
  // The worker column matters as much as the state. An owner settling a running run must come
  // through the lease, and a worker id of blanks counts as none; in the waiting states, queued,
  // paused and reconcile-required the owner needs no worker id.
  const Case cases[] = {
      {"worker on running", S::kRunning, Mode::kWorker, w, ""},
      {"worker on claimed", S::kClaimed, Mode::kWorker, w, ""},
      {"worker on queued", S::kQueued, Mode::kWorker, w,
       "execution worker mutation requires an active claimed/running run: <run>"},
      {"worker on completed", S::kCompleted, Mode::kWorker, w,
       "execution worker mutation requires an active claimed/running run: <run>"},
      {"worker without id", S::kRunning, Mode::kWorker, std::nullopt,
       "worker instance id required for execution write"},
      {"worker without the lease", S::kRunning, Mode::kWorker, "intruder",
       "worker does not own a live execution lease: <run>"},
      {"owner on running through the lease", S::kRunning, Mode::kOwnerFinalization, w, ""},
      {"owner on running without it", S::kRunning, Mode::kOwnerFinalization, "  ",
       "worker instance id required for execution write"},
      {"owner on queued", S::kQueued, Mode::kOwnerFinalization, std::nullopt, ""},
      {"owner on waiting approval", S::kWaitingApproval, Mode::kOwnerFinalization, std::nullopt,
       ""},
      {"owner on waiting retry", S::kWaitingRetry, Mode::kOwnerFinalization, std::nullopt, ""},
      {"owner on paused", S::kPaused, Mode::kOwnerFinalization, std::nullopt, ""},
      {"owner on reconcile required", S::kReconcileRequired, Mode::kOwnerFinalization, std::nullopt,
       ""},
      {"owner on created", S::kCreated, Mode::kOwnerFinalization, std::nullopt,
       "owner finalization receipt is not valid for execution state: created"},
      {"owner on completed, new key", S::kCompleted, Mode::kOwnerFinalization, std::nullopt,
       "terminal execution evidence is sealed; receipt cannot be created"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The lease, where the state has one, goes to worker-1 whatever the case sends, which is what
    // makes "intruder" a caller without it.
    auto run = place(fmt::format("o-{}", n++), c.state, K::kWorkflow, w);
    auto request = write(run.id, "succeeded");
    // Overwrites the default from write() even when the case has no worker, so that an absent id
    // really reaches the call.
    request.worker_instance_id = c.worker;
    auto r = record_execution_receipt(db_, request, c.mode);
    std::string expected = c.error;
    // The run id exists only after place(), so the table holds a five-character marker that is
    // swapped for the id here.
    if (auto at = expected.find("<run>"); at != std::string::npos) {
      expected.replace(at, 5, run.id);
    }
    if (expected.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->status, "succeeded") << c.name;
      EXPECT_TRUE(r->id.starts_with("execution-receipt-")) << c.name;
      // A newly inserted receipt has equal times; a difference would mean that an existing row was
      // updated instead.
      EXPECT_EQ(r->created_at, r->updated_at) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), expected) << c.name;
      // Counted per run, because the cases before this one may have left receipts of their own in
      // the table.
      EXPECT_EQ(scalar(fmt::format("SELECT COUNT(1) FROM execution_receipts WHERE run_id = '{}'",
                                   run.id)),
                0)
          << c.name;
    }
  }
  auto unknown = record_execution_receipt(db_, write("nowhere", "prepared"), Mode::kWorker);
  EXPECT_EQ(unknown.error().text(), "execution run not found: nowhere");
  // This run does not exist either, yet the status is what gets reported: the status name is
  // checked before the run is looked up, and it is case-sensitive.
  auto capital = record_execution_receipt(db_, write("nowhere", "Succeeded"), Mode::kWorker);
  EXPECT_EQ(capital.error().text(), "invalid execution receipt status: Succeeded");
}

TEST_F(RunReceiptsTest, RepeatsUnderOneKey) {
  // A clock moved by hand makes the times exact. The row is created at second 0, moved to
  // dispatched at second 1 and repeated at second 2, where the answer must still carry the time of
  // second 1.
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  auto run = place("r1", S::kRunning, K::kWorkflow, std::string(kWorker), 3600);
  auto prepared = record_execution_receipt(db_, write(run.id, "prepared"), Mode::kWorker);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  clock.advance(std::chrono::seconds(1));

  auto dispatched = write(run.id, "dispatched");
  // The padding is deliberate: the reference is trimmed before it is stored, so the later repeat
  // with plain "ref-A" counts as unchanged.
  dispatched.external_ref = " ref-A ";
  auto moved = record_execution_receipt(db_, dispatched, Mode::kWorker);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->id, prepared->id);
  EXPECT_EQ(moved->created_at, prepared->created_at);
  // Greater, not merely different, and this needs the clock step above; the id and creation time
  // stay, which shows that the row was updated rather than replaced.
  EXPECT_GT(moved->updated_at, prepared->updated_at);
  EXPECT_EQ(moved->external_ref, "ref-A");
  clock.advance(std::chrono::seconds(1));

  // An unchanged repeat, with or without its reference, writes nothing.
  for (std::optional<std::string> ref :
       {std::optional<std::string>(), std::optional<std::string>("ref-A")}) {
    auto repeat = write(run.id, "dispatched");
    repeat.external_ref = ref;
    auto same = record_execution_receipt(db_, repeat, Mode::kWorker);
    ASSERT_TRUE(same.has_value()) << same.error().text();
    EXPECT_EQ(same->updated_at, moved->updated_at);
  }

  struct Case {
    std::string name;
    ExecutionReceiptWrite request;
    std::string error;
  };
  // One message covers every changed field, so the case name is what tells which part of the
  // binding was at fault.
  const std::string binding = "execution receipt idempotency binding changed: k1";
  // The status stays at dispatched here, which shows that an equal status alone does not make a
  // repeat: the payload is compared as well.
  auto other_payload = write(run.id, "dispatched");
  other_payload.payload = boost::json::object{{"to", "b@example.com"}};
  // Succeeded may follow dispatched, so in this case and the next three the status gives no reason
  // to refuse and the error must come from the changed field.
  auto other_ref = write(run.id, "succeeded");
  other_ref.external_ref = "ref-B";
  auto other_step = write(run.id, "succeeded");
  // Leaving out the step key is a change of binding, unlike leaving out the reference, which keeps
  // the stored one.
  other_step.step_key.reset();
  auto other_summary = write(run.id, "succeeded");
  other_summary.summary = "sent twice";
  auto other_kind = write(run.id, "succeeded");
  other_kind.effect_kind = "connector.other";
  // Nothing but the status differs here, so the refusal comes from the status rule and carries its
  // message.
  auto backwards = write(run.id, "prepared");
  const Case refused[] = {
      {"payload changed, same status", other_payload, binding},
      {"reference replaced", other_ref, binding},
      {"step dropped", other_step, binding},
      {"summary changed", other_summary, binding},
      {"effect kind changed", other_kind, binding},
      {"status backwards", backwards,
       "invalid execution receipt transition: dispatched -> prepared"},
  };
  // These refusals must also leave the row at dispatched with its reference, because the
  // successful write after the loop continues from there.
  for (const auto& c : refused) {
    auto r = record_execution_receipt(db_, c.request, Mode::kWorker);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }

  // Succeeded without a reference keeps the one given before.
  auto done = record_execution_receipt(db_, write(run.id, "succeeded"), Mode::kWorker);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(done->external_ref, "ref-A");
  auto again = record_execution_receipt(db_, write(run.id, "dispatched"), Mode::kWorker);
  EXPECT_EQ(again.error().text(), "invalid execution receipt transition: succeeded -> dispatched");
  // Run and key together identify the receipt, so all the writes of this test end up in a single
  // row.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_receipts"), 1);
  auto found = find_execution_receipt(db_, run.id, "k1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->status, "succeeded");
  EXPECT_FALSE(find_execution_receipt(db_, run.id, "k2")->has_value());
}

// A write answers the row it leaves; the stored row is what a later read finds.
TEST_F(RunReceiptsTest, AWriteAnswersTheStoredRow) {
  ManualClock clock(*parse_rfc3339("2030-01-01T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  auto run = place("r-answer", S::kRunning, K::kWorkflow, std::string(kWorker), 3600);
  // The requests share one key, so the order of the steps below matters: each one starts from the
  // row that the one before it left.
  auto with_ref = [&](std::string status, std::optional<std::string> ref) {
    auto w = write(run.id, std::move(status));
    w.external_ref = std::move(ref);
    return w;
  };
  const struct {
    const char* name;
    ExecutionReceiptWrite request;
  } steps[] = {
      {"new", with_ref("prepared", std::nullopt)},
      {"moved, reference added", with_ref("dispatched", " ref-A ")},
      {"moved, reference kept", with_ref("succeeded", std::nullopt)},
      {"unchanged repeat", with_ref("succeeded", "ref-A")},
  };
  for (const auto& s : steps) {
    // The clock moves before every write so that a wrong time would show. The writes fall on
    // seconds 1, 2, 3 and 4, and the last one changes nothing, so it must answer with the update
    // time of second 3.
    clock.advance(std::chrono::seconds(1));
    auto answered = record_execution_receipt(db_, s.request, Mode::kWorker);
    ASSERT_TRUE(answered.has_value()) << s.name << ": " << answered.error().text();
    auto stored = find_execution_receipt(db_, run.id, "k1");
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << s.name;
    // Field by field, because a write could store one value and answer another, for example the
    // untrimmed reference or an absent one where the stored one was kept.
    const ExecutionReceiptRecord& row = **stored;
    EXPECT_EQ(answered->id, row.id) << s.name;
    EXPECT_EQ(answered->run_id, row.run_id) << s.name;
    EXPECT_EQ(answered->step_key, row.step_key) << s.name;
    EXPECT_EQ(answered->idempotency_key, row.idempotency_key) << s.name;
    EXPECT_EQ(answered->effect_kind, row.effect_kind) << s.name;
    EXPECT_EQ(answered->status, row.status) << s.name;
    EXPECT_EQ(answered->external_ref, row.external_ref) << s.name;
    EXPECT_EQ(answered->summary, row.summary) << s.name;
    EXPECT_EQ(answered->payload, row.payload) << s.name;
    EXPECT_EQ(answered->created_at, row.created_at) << s.name;
    EXPECT_EQ(answered->updated_at, row.updated_at) << s.name;
  }
}

TEST_F(RunReceiptsTest, FieldChecks) {
  // An owner may write on a queued run without a lease, so the field checks are the only thing
  // that can refuse a request here.
  auto run = place("r1", S::kQueued, K::kWorkflow);
  struct Case {
    std::string name;
    std::function<void(ExecutionReceiptWrite&)> change;
    std::string error;  // empty: written
  };
  // The summary limit is inclusive: 4096 bytes are written and 4097 are refused. Blank text has
  // two meanings: in the key or the effect kind it is an error, in the step key or the reference
  // it counts as absent.
  const Case cases[] = {
      {"blank key", [](auto& w) { w.idempotency_key = "  "; },
       "receipt idempotency key is required"},
      {"blank effect kind", [](auto& w) { w.effect_kind = ""; }, "effect kind is required"},
      {"summary at the budget", [](auto& w) { w.summary = std::string(4096, 's'); }, ""},
      {"summary over the budget", [](auto& w) { w.summary = std::string(4097, 's'); },
       "receipt summary exceeds the 4096 byte execution ledger summary budget"},
      {"secret in the payload",
       [](auto& w) {
         w.payload = boost::json::object{{"password", "hunter2-hunter2"}};
       },
       "receipt payload_json contains a forbidden secret-looking key; persist a redacted summary "
       "or credential reference"},
      {"blank step and reference are absent",
       [](auto& w) {
         w.step_key = " ";
         w.external_ref = "";
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own key, so the accepted ones create separate rows and cannot run into
    // each other's binding.
    auto w = write(run.id, "prepared", fmt::format("key-{}", n++));
    c.change(w);
    auto r = record_execution_receipt(db_, w, Mode::kOwnerFinalization);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // The number is the position of the last case in the table, counted from 0; adding or moving
  // cases above it means changing this key.
  auto blank = find_execution_receipt(db_, run.id, "key-5");
  ASSERT_TRUE(blank.has_value() && blank->has_value());
  EXPECT_FALSE((*blank)->step_key.has_value());
  EXPECT_FALSE((*blank)->external_ref.has_value());
}

TEST_F(RunReceiptsTest, TerminalEvidenceReplaysExactlyOrNotAtAll) {
  // Paused lets the owner write the first receipt without a lease, and the run is completed by
  // plain SQL afterwards, so the same row is tested under the terminal rules.
  auto run = place("r1", S::kPaused, K::kWorkflow);
  auto stored = write(run.id, "succeeded");
  stored.external_ref = "ref-A";
  auto first = record_execution_receipt(db_, stored, Mode::kOwnerFinalization);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  exec("UPDATE execution_runs SET state = 'completed' WHERE id = '" + run.id + "'");

  struct Case {
    std::string name;
    std::function<void(ExecutionReceiptWrite&)> change;
    std::string error;  // empty: the stored receipt comes back
  };
  const std::string immutable = "terminal execution evidence is immutable";
  // Terminal runs are stricter than live ones. Leaving out the reference is a harmless repeat
  // while the run is live, but here it differs from the stored evidence and is refused. Padding
  // around the key still passes, as it is trimmed before the comparison.
  const Case cases[] = {
      {"exact replay", [](auto&) {}, ""},
      {"padded replay", [](auto& w) { w.idempotency_key = " k1 "; }, ""},
      {"reference left out", [](auto& w) { w.external_ref.reset(); }, immutable},
      {"other status", [](auto& w) { w.status = "failed"; }, immutable},
      {"other payload", [](auto& w) { w.payload = boost::json::object(); }, immutable},
      {"new key", [](auto& w) { w.idempotency_key = "k2"; },
       "terminal execution evidence is sealed; receipt cannot be created"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy of the stored request each time, so no case inherits the change
    // made by an earlier one.
    auto w = stored;
    c.change(w);
    auto r = record_execution_receipt(db_, w, Mode::kOwnerFinalization);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      // The time of the first write comes back, so the replay answered from the stored row without
      // touching it.
      EXPECT_EQ(r->updated_at, first->updated_at) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // Neither the replays nor the refused new key may add a row to the finished run.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_receipts"), 1);
}

TEST_F(RunReceiptsTest, ParentLinkCheck) {
  auto parent = place("parent", S::kQueued, K::kWorkflow);
  NewExecutionRun child_request;
  child_request.id = "child";
  child_request.kind = K::kWorkPack;
  child_request.owner_kind = "work_pack_instance_run";
  child_request.owner_id = "wp1";
  child_request.parent_run_id = parent.id;
  // The parent is itself a root run, so its id serves as both parent and root of the child.
  child_request.root_run_id = parent.id;
  child_request.tenant_id = "t1";
  auto child = create_execution_run(db_, child_request);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // This row names the right parent but a root that is not the parent's. Kind and scope fit the
  // request made below, so only the comparison of roots can refuse it.
  exec(
      "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, parent_run_id, "
      "state, created_at, updated_at) VALUES ('stray', 'work_pack', 'work_pack_instance_run', "
      "'wp2', 'elsewhere', 'run-parent', 'queued', 'x', 'x')");
  auto stray = load("stray");

  struct Case {
    std::string name;
    ExecutionRunRecord existing;
    K kind;
    ExecutionScope scope;
    std::optional<std::string> parent;
    std::string error;  // empty: matches
  };
  const std::string incompatible_child =
      "execution owner link is incompatible: "
      "work_pack_instance_run:wp1";
  // Absent and given values never match each other: the child has tenant t1 and no project, so it
  // is refused both when the tenant is left out and when project p1 is added. The missing parent
  // has its own message, because the parent is looked up before any field is compared.
  const Case cases[] = {
      {"root run, no parent", parent, K::kWorkflow, {}, std::nullopt, ""},
      {"root run, other kind",
       parent,
       K::kChat,
       {},
       std::nullopt,
       "execution owner link is incompatible: workflow_run:parent"},
      {"child with its parent", *child, K::kWorkPack, {.tenant_id = "t1"}, parent.id, ""},
      {"child asked without a parent",
       *child,
       K::kWorkPack,
       {.tenant_id = "t1"},
       std::nullopt,
       incompatible_child},
      {"child without its tenant", *child, K::kWorkPack, {}, parent.id, incompatible_child},
      {"child with an extra project",
       *child,
       K::kWorkPack,
       {.tenant_id = "t1", .project_id = "p1"},
       parent.id,
       incompatible_child},
      {"parent missing",
       *child,
       K::kWorkPack,
       {.tenant_id = "t1"},
       "nowhere",
       "parent execution run does not exist: nowhere"},
      {"root is not the parent's",
       stray,
       K::kWorkPack,
       {},
       parent.id,
       "execution owner link is incompatible: work_pack_instance_run:wp2"},
  };
  for (const auto& c : cases) {
    auto r = check_parent_execution_link(db_, c.existing, c.kind, c.scope, c.parent);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      // The check hands back the run it was given, so a caller can go on with the result.
      EXPECT_EQ(r->id, c.existing.id) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(RunReceiptsTest, AnAttemptsPreparationIsWrittenWholeOrNotAtAll) {
  const ExecutionRunRecord run = place("prep", S::kRunning, K::kWorkflow, std::string(kWorker));
  // Builds the request anew for each call, so the second attempt reads the run's version again
  // after the first was refused.
  auto preparation = [&](std::vector<std::string> statuses) {
    return attempt(run.id, std::move(statuses));
  };
  // A receipt that may not follow the one before it refuses the whole attempt.
  auto refused = record_attempt_preparation(preparation({"dispatched", "prepared"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid execution receipt transition: dispatched -> prepared");
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_steps WHERE run_id = '" + run.id + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_checkpoints WHERE run_id = '" + run.id + "'"),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_receipts WHERE run_id = '" + run.id + "'"), 0);

  // The same attempt number and key are used again, which works because the refused attempt left
  // no step or receipt to collide with.
  auto written = record_attempt_preparation(preparation({"prepared", "dispatched"}));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_steps WHERE run_id = '" + run.id + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_checkpoints WHERE run_id = '" + run.id + "'"),
            1);
  auto receipt = find_execution_receipt(db_, run.id, "k1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->status, "dispatched");
}

// The run and the worker's lease are checked once for the whole attempt: whatever part of it
// would fail its own check refuses all of it.
TEST_F(RunReceiptsTest, AnAttemptsPreparationIsCheckedAsAWhole) {
  const ExecutionRunRecord run =
      place("prep-checks", S::kRunning, K::kWorkflow, std::string(kWorker));
  // Each case begins as a complete, valid preparation that would be written as it stands; the
  // assignments after the table spoil one part of each.
  auto preparation = [&] { return attempt(run.id, {"prepared", "dispatched"}); };
  struct Case {
    const char* name;
    AttemptPreparation request;
    std::string error;
  };
  Case cases[] = {
      {"another worker's step", preparation(),
       "worker does not own a live execution lease: " + run.id},
      {"stale checkpoint version", preparation(), ""},
      {"receipt of another worker", preparation(),
       "worker does not own a live execution lease: " + run.id},
      {"checkpoint of another worker", preparation(),
       "worker does not own a live execution lease: " + run.id},
  };
  cases[0].request.step.worker_instance_id = "worker-2";
  // One below the current version. For a run at version 1 the request expects 0, and the message
  // reads "expected 0, actual 1".
  cases[1].request.checkpoint.expected_state_version -= 1;
  cases[1].error =
      fmt::format("execution checkpoint state version conflict: expected {}, actual {}",
                  cases[1].request.checkpoint.expected_state_version, load(run.id).state_version);
  // Only the second receipt names the other worker. A check of the first receipt alone would miss
  // it, so this case shows that the worker is compared for each receipt.
  cases[2].request.receipts[1].worker_instance_id = "worker-2";
  cases[3].request.checkpoint.worker_instance_id = "worker-2";
  for (const auto& c : cases) {
    auto r = record_attempt_preparation(c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    // All cases use the same run, so a row that an earlier refusal left behind would also show up
    // here; the tables must stay empty until the valid attempt after the loop.
    for (const char* table : {"execution_steps", "execution_checkpoints", "execution_receipts"}) {
      EXPECT_EQ(scalar(fmt::format("SELECT COUNT(1) FROM {} WHERE run_id = '{}'", table, run.id)),
                0)
          << c.name << ": " << table;
    }
  }
  // Whole, the two receipts under one key leave one row that was created "prepared".
  auto written = record_attempt_preparation(preparation());
  ASSERT_TRUE(written) << written.error().text();
  auto receipt = find_execution_receipt(db_, run.id, "k1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->status, "dispatched");
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM execution_receipts WHERE run_id = '" + run.id + "'"), 1);
  // The step carries the same key as the receipt, which ties the attempt to its effect. It stays
  // "running", because preparing an attempt does not finish it.
  auto step = load_execution_step(db_, run.id, "s1");
  ASSERT_TRUE(step && *step);
  EXPECT_EQ((*step)->status, "running");
  EXPECT_EQ((*step)->idempotency_key, "k1");
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
