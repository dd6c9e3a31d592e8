// Work Pack run start and settlement, each one transaction over the run row and the ledger.
#include "domain/company/work_pack_execution.h"

#include "domain/company/text_binds.h"

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/receipts.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
namespace el = execution_ledger;
using S = el::ExecutionRunState;

// Together with the run id this names the owner in the ledger. Registration, claims, reclaims,
// worker ids and reconciliation must all use the same text, or they would address another owner.
// It differs from the "work_pack" passed when a status is classified.
constexpr std::string_view kOwnerKind = "work_pack_instance_run";

// An absent value stays absent and is bound as SQL NULL, which the settlement UPDATE takes as
// "leave this column alone". A value that is present but JSON null is still written out as text,
// so it does replace the stored one.
std::optional<std::string> json_text(const std::optional<bj::value>& value) {
  if (!value) return std::nullopt;
  return json::write(*value);
}

// Reads through the caller's connection and therefore sees the changes its open transaction has
// not committed yet. A missing row is an error, not an empty result. The prefix lets settlement
// tell its first read from the one after the update.
Result<WorkPackInstanceRun> read_run_in_transaction(
    storage::Connection& c, std::string_view run_id,
    std::string_view failure = "Failed to read Work Pack run: ") {
  auto read = [&]() -> Result<WorkPackInstanceRun> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT * FROM work_pack_instance_runs WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(storage::step_to_row(st));
    return read_work_pack_run_row(st);
  };
  auto run = read();
  if (!run) return fail(run.error().with_prefix(failure));
  return run;
}

// Either id may be NULL on the instance, and that absence is carried into the ledger scope.
struct ExecutionScopeOfInstance {
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
};

// Role and workflow come from the stored instance, not from the start request, and a start for an
// unknown instance fails here before anything is written.
Result<ExecutionScopeOfInstance> read_execution_scope(storage::Connection& c,
                                                      std::string_view instance_id) {
  auto read = [&]() -> Result<ExecutionScopeOfInstance> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT role_id, workflow_id FROM work_pack_instances WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, instance_id));
    NUVRA_TRY(storage::step_to_row(st));
    return ExecutionScopeOfInstance{storage::optional_text(st, 0), storage::optional_text(st, 1)};
  };
  auto scope = read();
  if (!scope) return fail("Failed to read Work Pack execution scope: {}", scope.error());
  return scope;
}

// Keeps two cases apart: a run that does not exist is an error, while a run without a link gives
// an empty optional, which the start then fills in.
Result<std::optional<std::string>> read_work_pack_execution_link(storage::Connection& c,
                                                                 std::string_view run_id) {
  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT execution_run_id FROM work_pack_instance_runs WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(storage::step_to_row(st));
    return storage::optional_text(st, 0);
  };
  auto link = read();
  if (!link) return fail("Failed to read Work Pack execution link: {}", link.error());
  return link;
}

// Requires a deliverable id with something other than whitespace in it. The failure reaches the
// caller before its commit, so a run cannot be committed as completed through here without a
// deliverable.
Status record_deliverable_receipt(storage::Connection& c, const el::ExecutionRunRecord& execution,
                                  const WorkPackInstanceRun& run) {
  if (!run.deliverable_id || trim(*run.deliverable_id).empty()) {
    return fail("completed Work Pack run requires a persisted deliverable");
  }
  el::ExecutionReceiptWrite receipt;
  receipt.run_id = execution.id;
  // The key depends only on the execution id, so run "e7" gives "e7:deliverable" each time,
  // however often the completion is projected.
  receipt.idempotency_key = execution.id + ":deliverable";
  receipt.effect_kind = "project.deliverable.upsert";
  receipt.status = "succeeded";
  // Built from the same owner kind and run id as the worker id used for claiming, so the receipt
  // names the worker that holds the claim.
  receipt.worker_instance_id = el::domain_projection_worker_id(kOwnerKind, run.id);
  receipt.external_ref = *run.deliverable_id;
  receipt.summary = "Work Pack deliverable persisted";
  receipt.payload = bj::object{{"deliverableId", *run.deliverable_id},
                               {"workflowRunId", run.workflow_run_id},
                               {"workPackRunId", run.id}};
  NUVRA_TRY(el::record_execution_receipt(c, receipt, el::ReceiptWriteMode::kOwnerFinalization));
  return ok();
}

// Expects a query that yields one row with an integer first column, as SELECT EXISTS does with 0
// or 1. No row at all is therefore an error, not false. The params fill ?1, ?2 and so on in list
// order.
Result<bool> exists(storage::Connection& c, std::string_view sql,
                    std::initializer_list<std::string_view> params) {
  NUVRA_TRY_LET(storage::Statement st, c.prepare(sql));
  int i = 0;
  // The increment comes first because SQLite numbers parameters from 1.
  for (std::string_view p : params) NUVRA_TRY(st.bind_text(++i, p));
  NUVRA_TRY(storage::step_to_row(st));
  return st.column_int64(0) != 0;
}

// Whether the workflow run is a cancelled workflow child of the execution run whose read-only
// reconciliation recorded its cancellation.
Result<bool> read_only_child_cancellation_verified(storage::Connection& c,
                                                   std::string_view workflow_run_id,
                                                   std::string_view execution_run_id) {
  // The workflow run id is matched against execution_runs.id itself, so the child's ledger row
  // must carry that same id. Parent, kind, state and event all have to fit: a cancelled child
  // without the reconciliation event gives false.
  return exists(
      c,
      "SELECT EXISTS(SELECT 1 FROM execution_runs child JOIN execution_events event ON "
      "event.run_id = child.id WHERE child.id = ?1 AND child.parent_run_id = ?2 AND child.kind = "
      "'workflow' AND child.state = 'cancelled' AND event.event_type = "
      "'workflow.read_only_reconciliation_canceled')",
      {workflow_run_id, execution_run_id});
}

// Any receipt counts, whatever its kind or status, so even one that records a failed effect stands
// in the way of the automatic cancellation.
Result<bool> execution_run_has_receipts(storage::Connection& c, std::string_view execution_run_id) {
  return exists(c, "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1)",
                {execution_run_id});
}

// A run whose effects are in doubt ends cancelled only when its workflow run is a cancelled
// child verified by the read-only reconciliation and nothing else took effect.
Status reconcile_read_only_cancellation(storage::Connection& c,
                                        const el::ExecutionRunRecord& execution,
                                        const WorkPackInstanceRun& run) {
  auto verified = read_only_child_cancellation_verified(c, run.workflow_run_id, execution.id);
  if (!verified) return fail("verify read-only Work Pack child outcome: {}", verified.error());
  auto receipts = execution_run_has_receipts(c, execution.id);
  if (!receipts) return fail("inspect Work Pack receipts: {}", receipts.error());
  // Each of the three blocks on its own. A verified child does not help if the run already has a
  // deliverable, for instance, because then something did take effect.
  if (!*verified || *receipts || run.deliverable_id) {
    return fail("Work Pack execution requires manual effect reconciliation");
  }
  // This receipt may only be written after the check above; written earlier, it would itself count
  // as an effect and block the cancellation.
  el::ExecutionReceiptWrite receipt;
  receipt.run_id = execution.id;
  receipt.idempotency_key = execution.id + ":read-only-cancellation";
  receipt.effect_kind = "workflow.read_only_reconciliation_canceled";
  receipt.status = "succeeded";
  receipt.worker_instance_id = el::domain_projection_worker_id(kOwnerKind, run.id);
  receipt.external_ref = run.workflow_run_id;
  receipt.summary = "Read-only Workflow cancellation verified";
  receipt.payload = bj::object{{"workflowRunId", run.workflow_run_id}};
  NUVRA_TRY(el::record_execution_receipt(c, receipt, el::ReceiptWriteMode::kOwnerFinalization));
  // Leaving the reconcile-required state as cancelled goes through this call with its reason, not
  // through the lifecycle projection that the other moves use.
  NUVRA_TRY(el::apply_typed_reconciliation_outcome(
      c, kOwnerKind, run.id, S::kCancelled, "workflow.read_only_reconciliation_canceled",
      "work_pack.read_only_reconciliation_canceled"));
  return ok();
}

}  // namespace

// Compares the state the run row implies (domain) with the one the ledger holds, does the claim or
// evidence step that the move needs, then projects. It neither opens nor commits a transaction, so
// the caller must hold one and must drop it on error, or the row and the ledger drift apart.
Status project_work_pack_run_to_ledger(storage::Connection& c, const WorkPackInstanceRun& run) {
  if (!run.execution_run_id) {
    return fail("Work Pack run is missing an execution ledger link: {}", run.id);
  }
  NUVRA_TRY_LET(S domain, el::classify_execution_owner("work_pack", trim(run.status)));
  // This copy is not reloaded after a claim or takeover, so its state is that from before the
  // call. The steps below rely on nothing but its id once the switch has chosen.
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> execution,
                el::load_execution_run(c, *run.execution_run_id));
  if (!execution) return fail("Work Pack execution run is missing: {}", *run.execution_run_id);
  const auto claim = [&]() -> Status {
    NUVRA_TRY(el::claim_domain_execution(c, kOwnerKind, run.id,
                                         el::domain_projection_worker_id(kOwnerKind, run.id)));
    return ok();
  };
  const auto take_over = [&]() -> Status {
    NUVRA_TRY(el::reclaim_domain_execution(c, kOwnerKind, run.id));
    return ok();
  };
  // Completion always carries its deliverable receipt; its key keeps a repeat to one receipt.
  const auto move_to_domain = [&]() -> Status {
    // The receipt goes in before the move, so a completion lacking a deliverable stops here and
    // the ledger state is not touched.
    if (domain == S::kCompleted) NUVRA_TRY(record_deliverable_receipt(c, *execution, run));
    NUVRA_TRY(
        el::project_work_pack_lifecycle_to_execution(c, execution->id, run.id, domain));
    return ok();
  };
  switch (execution->state) {
    case S::kQueued:
      // A queued execution must be claimed before it can go anywhere else. With the ledger queued
      // and the run "completed", the order is claim, receipt, then the move to completed; queued
      // to queued needs no claim.
      if (domain != S::kQueued) NUVRA_TRY(claim());
      return move_to_domain();
    case S::kRunning:
      // Leaving the running state first takes the execution over from whoever holds it; a run that
      // simply stays running keeps its holder.
      if (domain != S::kRunning) NUVRA_TRY(take_over());
      return move_to_domain();
    case S::kWaitingApproval:
    case S::kWaitingRetry:
    case S::kPaused:
      // Only resuming needs a new claim. A waiting or paused execution that is cancelled, for
      // example, moves directly.
      if (domain == S::kRunning) NUVRA_TRY(claim());
      return move_to_domain();
    case S::kReconcileRequired:
      // Cancelling while effects are in doubt needs proof, so it takes its own path, which fails
      // when the proof is lacking. Other outcomes are projected as usual.
      if (domain == S::kCancelled) return reconcile_read_only_cancellation(c, *execution, run);
      return move_to_domain();
    default:
      return move_to_domain();
  }
}

// Merges the request into the stored row, brings the ledger in line and commits both together. A
// failure on the way returns before the commit, so neither change is kept.
Result<WorkPackInstanceRun> settle_work_pack_run(const WorkPackRunSettlement& settlement) {
  {
    // The inner block ends the transaction and closes this connection before the final read, which
    // does not use them.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // An immediate transaction takes SQLite's write lock at once, so no other writer can change
    // the row between the read and the merged update.
    auto tx = storage::Transaction::immediate(c);
    if (!tx) return fail("Failed to start Work Pack lifecycle transaction: {}", tx.error());
    NUVRA_TRY_LET(WorkPackInstanceRun row, read_run_in_transaction(c, settlement.run_id));
    const std::string now = now_rfc3339();
    // A field absent from the request falls back to the stored value. Settling with just status
    // "completed" on a row whose deliverable is "d1" keeps "d1", and the receipt then uses it. It
    // also means that a settlement can replace these fields but not set them back to NULL.
    const std::string status = settlement.status.value_or(row.status);
    const std::optional<std::string> inbox =
        settlement.inbox_task_id ? settlement.inbox_task_id : row.inbox_task_id;
    const std::optional<std::string> deliverable =
        settlement.deliverable_id ? settlement.deliverable_id : row.deliverable_id;
    const std::optional<std::string> error_summary =
        settlement.error_summary ? settlement.error_summary : row.error_summary;
    // A JSON column the request leaves alone keeps its stored text: rewriting it from the
    // lenient read would turn unreadable evidence into NULL.
    const std::optional<std::string> manifest = json_text(settlement.artifact_manifest);
    const std::optional<std::string> review = json_text(settlement.review);
    auto update = [&]() -> Status {
      NUVRA_TRY_LET(
          storage::Statement st,
          c.prepare("UPDATE work_pack_instance_runs SET status = ?2, artifact_manifest_json = "
                    "CASE WHEN ?3 IS NULL THEN artifact_manifest_json ELSE ?3 END, "
                    "inbox_task_id = ?4, deliverable_id = ?5, review_json = CASE WHEN ?6 IS NULL "
                    "THEN review_json ELSE ?6 END, error_summary = ?7, updated_at = ?8 WHERE id = "
                    "?1"));
      // The order of the list is the numbering of the statement: the run id is ?1, the manifest ?3
      // and the review ?6.
      NUVRA_TRY(bind_texts(st, {settlement.run_id, status, manifest, inbox, deliverable, review,
                                error_summary, now}));
      return st.run();
    };
    if (Status s = update(); !s) return fail("Failed to update work pack run: {}", s.error());
    // The ledger is projected from the row as stored after the merge, not from the request, which
    // may name only some of the fields.
    NUVRA_TRY_LET(
        WorkPackInstanceRun settled,
        read_run_in_transaction(c, settlement.run_id, "Failed to read updated Work Pack run: "));
    // Runs before the commit on purpose: if the ledger refuses the move, the updated status must
    // not remain.
    NUVRA_TRY(project_work_pack_run_to_ledger(c, settled));
    if (Status s = tx->commit(); !s) {
      return fail("Failed to commit Work Pack lifecycle transaction: {}", s.error());
    }
  }
  NUVRA_TRY_LET(std::optional<WorkPackInstanceRun> run, get_work_pack_run(settlement.run_id));
  if (!run) return fail("Work Pack instance run not found: {}", settlement.run_id);
  return std::move(*run);
}

// Creates the run row and its ledger execution, or picks up an existing run with the same id, and
// brings the ledger to the stored status in one transaction. A repeated start succeeds if
// instance, workflow run, execution link and lifecycle state all agree; otherwise it fails and
// commits nothing.
Result<WorkPackExecutionStart> start_work_pack_execution(
    const WorkPackRunStart& start, const std::optional<std::string>& tenant_id,
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    const std::optional<std::string>& parent_execution_run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Holding the write lock from here on keeps two starts from both finding no active run and then
  // both inserting one.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("Failed to start Work Pack execution transaction: {}", tx.error());
  const std::string now = now_rfc3339();
  // Only a caller that passes its own run id can repeat a start. Without one, each call gets a new
  // id and so a new run.
  const std::string run_id = start.run_id.value_or("work-pack-run-" + new_uuid_v4());
  // Classified before any write, so a status that cannot be classified fails early. The value is
  // kept for the comparison with the stored state at the end.
  NUVRA_TRY_LET(S requested, el::classify_execution_owner("work_pack", trim(start.status)));
  NUVRA_TRY_LET(ExecutionScopeOfInstance scope, read_execution_scope(c, start.instance_id));
  if (start.refuse_other_active_run) {
    auto active = [&]() -> Result<std::optional<std::string>> {
      // The run's own id is left out, so repeating a start is not refused because of itself. If
      // several others are active, the message names the most recently updated one.
      NUVRA_TRY_LET(storage::Statement st,
                    c.prepare("SELECT workflow_run_id FROM work_pack_instance_runs WHERE "
                              "instance_id = ?1 AND id != ?2 AND status IN ('queued', 'paused', "
                              "'claimed', 'running', 'waiting_retry', 'waiting_approval', "
                              "'reconcile_required') ORDER BY updated_at DESC LIMIT 1"));
      NUVRA_TRY(bind_texts(st, {start.instance_id, run_id}));
      NUVRA_TRY_LET(storage::StepResult step, st.step());
      if (step != storage::StepResult::kRow) return std::optional<std::string>();
      return std::optional<std::string>(st.column_text(0));
    }();
    if (!active) return fail("Failed to read Work Pack execution scope: {}", active.error());
    if (*active) {
      return fail(
          "Work Pack already has an active run ({}); finish or cancel it before starting "
          "another.",
          **active);
    }
  }

  el::DomainExecutionRegistration registration;
  registration.kind = el::ExecutionRunKind::kWorkPack;
  registration.owner_kind = std::string(kOwnerKind);
  registration.owner_id = run_id;
  // Tenant, company and project are the caller's, while role and workflow are the instance's. The
  // fields are filled by position, so their order matters.
  registration.scope = {tenant_id, company_id, project_id, scope.role_id, scope.workflow_id};
  registration.parent_run_id = parent_execution_run_id;
  // Registered as queued whatever status was asked for; the steps after the insert move it on from
  // there.
  registration.desired_state = S::kQueued;
  NUVRA_TRY_LET(el::ExecutionRunRecord execution, el::register_domain_execution(c, registration));

  const std::optional<std::string> manifest = json_text(start.artifact_manifest);
  const std::optional<std::string> review = json_text(start.review);
  auto insert = [&]() -> Status {
    // An existing id leaves the old row as it is, and the checks below decide whether it fits. OR
    // IGNORE also passes over other uniqueness and NOT NULL conflicts; then no row has this id and
    // the next read reports the failure.
    NUVRA_TRY_LET(
        storage::Statement st,
        c.prepare("INSERT OR IGNORE INTO work_pack_instance_runs (id, schema_version, "
                  "instance_id, workflow_run_id, status, artifact_manifest_json, inbox_task_id, "
                  "deliverable_id, review_json, error_summary, created_at, updated_at, "
                  "execution_run_id) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                  "?12)"));
    NUVRA_TRY(bind_texts(st, {run_id, start.instance_id, start.workflow_run_id, start.status,
                              manifest, start.inbox_task_id, start.deliverable_id, review,
                              start.error_summary, now, now, execution.id}));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("Failed to create Work Pack run: {}", s.error());

  NUVRA_TRY_LET(WorkPackInstanceRun run, read_run_in_transaction(c, run_id));
  // The row may come from an earlier start, so its instance and workflow run are compared before
  // it is accepted as this one.
  if (run.instance_id != start.instance_id || run.workflow_run_id != start.workflow_run_id) {
    return fail("Work Pack run id already belongs to a different execution owner");
  }
  NUVRA_TRY_LET(std::optional<std::string> link, read_work_pack_execution_link(c, run_id));
  // A row inserted just now already carries its link, so an empty one means that the run existed
  // before without a ledger execution.
  if (!link) {
    auto persist = [&]() -> Result<std::int64_t> {
      NUVRA_TRY_LET(storage::Statement st,
                    c.prepare("UPDATE work_pack_instance_runs SET execution_run_id = ?2 WHERE id "
                              "= ?1 AND execution_run_id IS NULL"));
      NUVRA_TRY(st.bind_text(1, run_id));
      NUVRA_TRY(st.bind_text(2, execution.id));
      NUVRA_TRY(st.run());
      return c.changes();
    };
    auto changed = persist();
    if (!changed) return fail("Failed to persist Work Pack execution link: {}", changed.error());
    // The UPDATE touches only a row whose link is still NULL, so any count but one means that the
    // link was not set by this call.
    if (*changed != 1) return fail("Work Pack execution link was not persisted");
  } else if (*link != execution.id) {
    return fail("Work Pack run is linked to a different execution run");
  }
  // The run was read before the link could be added, so the copy to be returned is brought up to
  // date by hand.
  run.execution_run_id = execution.id;
  // From here on the stored status leads, which for an existing run may differ from the requested
  // one.
  NUVRA_TRY_LET(S stored, el::classify_execution_owner("work_pack", trim(run.status)));
  // The execution run follows the stored status: a queued one is claimed and set running
  // first, a completion records its deliverable receipt, then the stored state is taken.
  if (stored != S::kQueued && execution.state == S::kQueued) {
    NUVRA_TRY(el::claim_domain_execution(c, kOwnerKind, run.id,
                                         el::domain_projection_worker_id(kOwnerKind, run.id)));
    NUVRA_TRY_ASSIGN(execution, el::project_work_pack_lifecycle_to_execution(c, execution.id,
                                                                             run.id, S::kRunning));
  }
  // Skipped when the ledger already shows the completion, as on a repeated start of a completed
  // run.
  if (stored == S::kCompleted && execution.state != S::kCompleted) {
    NUVRA_TRY(record_deliverable_receipt(c, execution, run));
  }
  // For a new run stored as "running" the step above has already arrived, so nothing is left to
  // do. One stored as "completed" goes from queued to running, gets its receipt and moves to
  // completed here.
  if (execution.state != stored) {
    NUVRA_TRY_ASSIGN(execution,
                     el::project_work_pack_lifecycle_to_execution(c, execution.id, run.id, stored));
  }
  // Read again so that the caller gets the record as it stands after the last ledger write.
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> current,
                el::load_execution_run(c, execution.id));
  if (!current) return fail("Work Pack execution run is missing: {}", execution.id);
  execution = std::move(*current);
  // Only an existing run can differ here, since a new row stores the requested status. Asking for
  // queued when the run is already running fails, and because this comes before the commit, the
  // ledger moves made above are dropped too.
  if (requested != stored) {
    return fail(
        "Work Pack run id already exists with a different lifecycle: requested={}, "
        "actual={}",
        el::execution_run_state_name(requested), el::execution_run_state_name(stored));
  }
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit Work Pack execution transaction: {}", s.error());
  }
  // Handed out only once the commit has succeeded. Unlike settlement, it returns the values read
  // inside the transaction and does not read the run again.
  return WorkPackExecutionStart{std::move(run), std::move(execution)};
}

}  // namespace nuvra::domain::company
