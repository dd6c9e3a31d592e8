// Transitions, projection updates and the lease checks that guard writes to live runs.
#include "domain/execution_ledger/transitions.h"

#include <initializer_list>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

using S = ExecutionRunState;

// The move table for all kinds. A state without a case of its own, such as completed or failed,
// permits no move at all. Apart from claimed, no state lists itself, so repeating a state is
// refused too.
bool allowed(S current, S target) {
  auto in = [target](std::initializer_list<S> list) {
    for (S s : list) {
      if (s == target) return true;
    }
    return false;
  };
  switch (current) {
    case S::kCreated:
      return in({S::kQueued, S::kCancelled, S::kExpired});
    case S::kQueued:
      return in({S::kClaimed, S::kCancelled, S::kExpired});
    case S::kClaimed:
      // This is the one rule written as an exclusion. Claimed to claimed passes, and a state added
      // to the enum later would be reachable from here without an edit.
      return target != S::kCreated;
    case S::kRunning:
      return in({S::kWaitingApproval, S::kWaitingRetry, S::kPaused, S::kReconcileRequired,
                 S::kCompleted, S::kBlocked, S::kFailed, S::kCancelled, S::kExpired});
    // Approval waits may go back to queued, while retry waits and pauses can resume only through
    // claimed.
    case S::kWaitingApproval:
      return in({S::kQueued, S::kClaimed, S::kCompleted, S::kBlocked, S::kFailed, S::kCancelled,
                 S::kExpired});
    case S::kWaitingRetry:
    case S::kPaused:
      return in({S::kClaimed, S::kCompleted, S::kBlocked, S::kFailed, S::kCancelled, S::kExpired});
    // Cancelled and expired are left out on purpose of the table: a run awaiting reconciliation
    // can only be resumed or given one of the three outcomes listed.
    case S::kReconcileRequired:
      return in({S::kClaimed, S::kRunning, S::kCompleted, S::kBlocked, S::kFailed});
    default:
      return false;
  }
}

// Narrows the table by kind. Scheduled tasks have no waiting or paused states, capabilities also
// lack reconcile_required and blocked, and the other kinds accept every target.
bool representable(ExecutionRunKind kind, S target) {
  switch (kind) {
    case ExecutionRunKind::kScheduledTask:
      return target != S::kWaitingApproval && target != S::kWaitingRetry && target != S::kPaused;
    case ExecutionRunKind::kCapability:
      return target != S::kWaitingApproval && target != S::kWaitingRetry && target != S::kPaused &&
             target != S::kReconcileRequired && target != S::kBlocked;
    default:
      return true;
  }
}

// Shared body of the two public lease checks, which differ only in the message for a missing
// worker id. A query that fails and a lease that is not held stay separate errors, so a caller can
// tell a storage problem from a lost lease.
Status check_lease(storage::Connection& c, const ExecutionRunRecord& run,
                   const std::optional<std::string>& worker, std::string_view blank_message) {
  if (!worker || is_blank(*worker)) return fail(std::string(blank_message));
  // Liveness is judged at the current time. The `at` of a transition or projection request plays
  // no part, so backdating a write cannot bring a lapsed lease back.
  auto live = has_live_lease(c, run.id, *worker, now_rfc3339());
  if (!live) return fail(live.error().with_prefix("verify execution lease: "));
  if (!*live) return fail("worker does not own a live execution lease: {}", run.id);
  return ok();
}

}  // namespace

// The general table is asked first, so its message wins when both rules fail. For a capability,
// created to paused is an invalid transition, while running to paused passes the table and is
// refused as not representable.
Status check_execution_transition(ExecutionRunKind kind, ExecutionRunState current,
                                  ExecutionRunState target) {
  if (!allowed(current, target)) {
    return fail("invalid execution transition: {} -> {}", execution_run_state_name(current),
                execution_run_state_name(target));
  }
  if (!representable(kind, target)) {
    return fail("execution state is not representable by {} lifecycle: {}",
                execution_run_kind_name(kind), execution_run_state_name(target));
  }
  return ok();
}

Result<std::optional<std::string>> resolve_terminal_verdict(
    ExecutionRunState target, const std::optional<std::string>& verdict) {
  // A verdict sent along with a non-terminal target is dropped without an error, and the column is
  // written empty.
  if (!is_terminal(target)) return std::optional<std::string>();
  std::string chosen(execution_run_state_name(target));
  // A blank verdict counts as absent and leaves the state's own name as the default. For a
  // completed run, " success " is trimmed and accepted, while "error" is refused.
  if (verdict && !is_blank(*verdict)) chosen = std::string(trim(*verdict));
  auto accepts = [&chosen](std::initializer_list<std::string_view> list) {
    for (auto a : list) {
      if (a == chosen) return true;
    }
    return false;
  };
  bool ok_verdict = false;
  switch (target) {
    case S::kCompleted:
      ok_verdict = accepts({"completed", "succeeded", "success"});
      break;
    case S::kBlocked:
      ok_verdict = accepts({"blocked"});
      break;
    case S::kFailed:
      ok_verdict = accepts({"failed", "error"});
      break;
    case S::kCancelled:
      ok_verdict = accepts({"cancelled", "canceled"});
      break;
    // Terminal targets without a case above end up here and accept only "expired".
    default:
      ok_verdict = accepts({"expired"});
      break;
  }
  // The accepted word is kept as the caller spelled it, not reduced to one form, so readers of the
  // column must expect both "completed" and "success".
  if (ok_verdict) return std::optional<std::string>(chosen);
  return fail("terminal verdict disagrees with execution state: {} -> {}",
              execution_run_state_name(target), chosen);
}

Status verify_live_execution_lease(storage::Connection& c, const ExecutionRunRecord& run,
                                   const std::optional<std::string>& worker_instance_id) {
  return check_lease(c, run, worker_instance_id,
                     "worker instance id required for active execution write");
}

Status ensure_worker_owns_execution_lease(storage::Connection& c, const ExecutionRunRecord& run,
                                          const std::optional<std::string>& worker_instance_id) {
  return check_lease(c, run, worker_instance_id, "worker instance id required for execution write");
}

Status require_active_execution_worker(storage::Connection& c, const ExecutionRunRecord& run,
                                       const std::optional<std::string>& worker_instance_id) {
  // The state is tested before the lease, so a waiting or paused run is refused for its state,
  // whatever worker is named.
  if (!is_live(run.state)) {
    return fail("execution worker mutation requires an active claimed/running run: {}", run.id);
  }
  return ensure_worker_owns_execution_lease(c, run, worker_instance_id);
}

Status clear_inactive_execution_lease(storage::Connection& c, std::string_view run_id,
                                      ExecutionRunState new_state) {
  // Claimed and running runs keep their lease. For any other state the row is deleted whoever
  // holds it, and having no row to delete is not an error.
  if (is_live(new_state)) return ok();
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare("DELETE FROM execution_leases WHERE run_id = ?1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    return st.run();
  };
  if (auto s = run(); !s) return fail(s.error().with_prefix("clear inactive execution lease: "));
  return ok();
}

// Checks and field validation come first, then the UPDATE, the event, the lease cleanup and a
// reload. No transaction is opened here, so when a step after the UPDATE fails the caller must
// roll back, or the new state stays without its event.
Result<ExecutionRunRecord> transition_execution_run(storage::Connection& c,
                                                    const ExecutionTransitionRequest& request) {
  NUVRA_TRY_LET(auto loaded, load_execution_run(c, request.run_id));
  if (!loaded) return fail("execution run not found: {}", request.run_id);
  const ExecutionRunRecord& run = *loaded;
  // Comparing here gives an error that names both versions. The UPDATE tests the version again,
  // because this read alone does not stop another writer from getting in between.
  if (run.state_version != request.expected_state_version) {
    return fail("execution state version conflict: expected {}, actual {}",
                request.expected_state_version, run.state_version);
  }
  if (is_terminal(run.state)) {
    return fail("terminal execution run cannot transition: {} ({})", run.id,
                execution_run_state_name(run.state));
  }
  const S target = request.target_state;
  // The table does allow moves to claimed, such as queued to claimed, but this method writes no
  // lease row, so a run claimed here would have no owner.
  if (target == S::kClaimed) return fail("execution claim transitions must use the claim API");
  NUVRA_TRY(check_execution_transition(run.kind, run.state, target));
  // The table lists completed, blocked and failed for this state, but this path refuses them. With
  // claimed refused above as well, running is the only target left from reconcile_required.
  if (run.state == S::kReconcileRequired && is_terminal(target)) {
    return fail(
        "reconcile_required execution requires typed reconciliation before terminal transition");
  }
  // The lease is needed both to leave claimed or running and to enter running from elsewhere.
  // Cancelling a paused run, by contrast, needs no worker.
  if (is_live(run.state) || target == S::kRunning) {
    NUVRA_TRY(verify_live_execution_lease(c, run, request.worker_instance_id));
  }
  NUVRA_TRY_LET(auto payload, admit_ledger_json("event_payload_json", request.event_payload));
  NUVRA_TRY_LET(auto event_type, require_non_empty_field("event type", request.event_type));
  NUVRA_TRY_LET(auto event_summary, check_summary_budget("event summary", request.event_summary));
  NUVRA_TRY_LET(auto error_summary, check_summary_budget("error summary", request.error_summary));
  std::optional<std::string> next_eligible = clone_non_empty_string(request.next_eligible_at);
  // The time is required only for this target, but it is stored for every one. A request without
  // it clears the column, so a retry time does not outlive the wait it belonged to.
  if (target == S::kWaitingRetry && !next_eligible) {
    return fail("waiting_retry requires next_eligible_at");
  }
  // Taken once, so the updated, started and finished columns and the event all hold the same text.
  std::string now = format_rfc3339(request.at.value_or(nuvra::now()));
  std::optional<std::string> started_at = run.started_at;
  // Only the first entry into running sets the start. A run that pauses, is claimed again and
  // resumes keeps its original time.
  if (target == S::kRunning && !started_at) started_at = now;
  std::optional<std::string> finished_at;
  if (is_terminal(target)) finished_at = now;
  NUVRA_TRY_LET(auto verdict, resolve_terminal_verdict(target, request.terminal_verdict));
  std::optional<std::string> error_code = clone_non_empty_string(request.error_code);

  auto update = [&]() -> Result<std::int64_t> {
    // The version in the WHERE clause makes this a compare-and-swap. Of two writers that both read
    // version 7, the first moves the row to 8 and the second matches no row.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state = ?3, state_version = "
                                     "state_version + 1, next_eligible_at = ?4, "
                                     "terminal_verdict = ?5, error_code = ?6, error_summary = "
                                     "?7, updated_at = ?8, started_at = ?9, finished_at = ?10 "
                                     "WHERE id = ?1 AND state_version = ?2"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_int64(2, request.expected_state_version));
    NUVRA_TRY(st.bind_text(3, execution_run_state_name(target)));
    NUVRA_TRY(storage::bind_optional_text(st, 4, next_eligible));
    NUVRA_TRY(storage::bind_optional_text(st, 5, verdict));
    NUVRA_TRY(storage::bind_optional_text(st, 6, error_code));
    NUVRA_TRY(storage::bind_optional_text(st, 7, error_summary));
    NUVRA_TRY(st.bind_text(8, now));
    NUVRA_TRY(storage::bind_optional_text(st, 9, started_at));
    NUVRA_TRY(storage::bind_optional_text(st, 10, finished_at));
    NUVRA_TRY(st.run());
    // The count belongs to the latest statement on the connection, so it has to be read before
    // anything else writes.
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("transition execution run: "));
  if (*changed != 1) return fail("execution state version conflict");

  // The event is written with the target state, because `run` still holds the state from before
  // the UPDATE.
  NUVRA_TRY_LET(auto admitted, parse_admitted_json(payload));
  NUVRA_TRY(append_execution_event(c, {.run_id = run.id,
                                       .event_type = event_type,
                                       .state = target,
                                       .summary = event_summary,
                                       .payload = &admitted,
                                       .occurred_at = now}));
  // Moving from running to paused drops the lease here, which is why the way back to work leads
  // through a new claim.
  NUVRA_TRY(clear_inactive_execution_lease(c, run.id, target));
  // `run` is stale by now, so the record is read again to give the caller the new version for its
  // next write.
  NUVRA_TRY_LET(auto after, load_execution_run(c, run.id));
  if (!after) return fail("execution run missing after transition: {}", run.id);
  return std::move(*after);
}

Result<ExecutionRunRecord> update_execution_projection(storage::Connection& c,
                                                       std::string_view run_id,
                                                       const ExecutionProjectionUpdate& update) {
  // Only identity, state, version and lease are checked: the documents are not parsed.
  NUVRA_TRY_LET(auto loaded, load_execution_run_head(c, run_id));
  if (!loaded) return fail("execution run not found: {}", run_id);
  const ExecutionRunRecord& run = *loaded;
  if (run.state_version != update.expected_state_version) {
    return fail("execution state version conflict: expected {}, actual {}",
                update.expected_state_version, run.state_version);
  }
  if (is_terminal(run.state)) return fail("terminal execution run is immutable");
  // Only claimed and running runs need a worker. A run that is waiting, paused or queued can be
  // touched by any caller that knows its version.
  if (is_live(run.state)) NUVRA_TRY(verify_live_execution_lease(c, run, update.worker_instance_id));
  NUVRA_TRY(touch_execution_projection(c, run, update));
  NUVRA_TRY_LET(auto after, load_execution_run_head(c, run.id));
  if (!after) return fail("execution run missing after touch: {}", run.id);
  return std::move(*after);
}

Status touch_execution_projection(storage::Connection& c, const ExecutionRunRecord& run,
                                  const ExecutionProjectionUpdate& update) {
  // Both fields are validated before the UPDATE, so a bad event type or payload leaves the version
  // as it was.
  NUVRA_TRY_LET(auto event_type, require_non_empty_field("event type", update.event_type));
  NUVRA_TRY_LET(auto payload, admit_ledger_json("event_payload_json", update.event_payload));
  std::string now = format_rfc3339(update.at.value_or(nuvra::now()));
  auto touch = [&]() -> Result<std::int64_t> {
    // Raising the version without changing the state makes every version read earlier stale, so a
    // concurrent transition has to reload first.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state_version = state_version "
                                     "+ 1, updated_at = ?3 WHERE id = ?1 AND state_version = "
                                     "?2"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_int64(2, update.expected_state_version));
    NUVRA_TRY(st.bind_text(3, now));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = touch();
  if (!changed) return fail(changed.error().with_prefix("touch execution run: "));
  // The version is the only precondition tested again here. A terminal state or a lost lease would
  // go unnoticed, so callers must have checked both.
  if (*changed != 1) return fail("execution state version conflict");
  NUVRA_TRY_LET(auto admitted, parse_admitted_json(payload));
  NUVRA_TRY(append_execution_event(c, {.run_id = run.id,
                                       .event_type = event_type,
                                       .state = run.state,
                                       .summary = std::string("Execution projection updated"),
                                       .payload = &admitted,
                                       .occurred_at = now}));
  return ok();
}

// A dispatched, unknown or reconciled receipt counts as unresolved unless its payload marks it as
// a retry-safe read. A reattachable handoff is excused only while dispatched, so the same receipt
// in status unknown still counts. COALESCE turns a missing flag into 0; without it the comparison
// with NULL would not be true and receipts lacking the flag would be left out.
Result<bool> has_unresolved_execution_receipts(storage::Connection& c, std::string_view run_id) {
  auto n = sql::query_int(
      c,
      "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 AND status IN "
      "('dispatched', 'unknown', 'reconciled') AND COALESCE(json_extract(payload_json, "
      "'$.retrySafeRead'), 0) != 1 AND NOT (status = 'dispatched' AND "
      "COALESCE(json_extract(payload_json, '$.reattachableHandoff'), 0) = 1))",
      run_id);
  if (!n) return fail(n.error().with_prefix("inspect unresolved execution effect receipts: "));
  return *n == 1;
}

}  // namespace nuvra::domain::execution_ledger
