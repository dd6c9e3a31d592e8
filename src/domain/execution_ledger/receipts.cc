// Receipts, the step repair that precedes every claim, and typed reconciliation outcomes.
#include "domain/execution_ledger/receipts.h"

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/ledger_rows.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "domain/execution_ledger/run_receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Records the receipts of a run's outside effects and uses them as evidence when a run is
// recovered or reconciled. A receipt passes a check that depends on the writer and the run's
// state, is normalized, compared with what its key already holds, and then upserted. The recovery
// functions read those receipts to decide whether a step is done, may run again or must be left
// alone. Reconciliation ends a run only after a matching succeeded receipt has been stored. No
// function here begins a transaction, so sequences of statements rely on the caller's.
Status run_two(storage::Connection& c, std::string_view text, std::string_view a,
               std::string_view b, std::string_view prefix) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare(text));
    NUVRA_TRY(st.bind_text(1, a));
    NUVRA_TRY(st.bind_text(2, b));
    return st.run();
  };
  if (auto s = run(); !s) return fail(s.error().with_prefix(prefix));
  return ok();
}

// Runs a query whose single row holds 0 or 1. Parameters are bound from 1 in list order, so their
// order must match ?1, ?2 and so on in the text.
Result<bool> exists(storage::Connection& c, std::string_view text,
                    std::initializer_list<std::string_view> params, std::string_view prefix) {
  auto run = [&]() -> Result<bool> {
    NUVRA_TRY_LET(auto st, c.prepare(text));
    int i = 1;
    for (auto p : params) NUVRA_TRY(st.bind_text(i++, p));
    NUVRA_TRY(st.step());
    return st.column_int64(0) == 1;
  };
  auto r = run();
  if (!r) return fail(r.error().with_prefix(prefix));
  return r;
}

// json_extract gives 1 for a JSON true and NULL for a missing field, which COALESCE turns into 0.
// A receipt without the flag therefore counts as not retry-safe.
constexpr std::string_view kNotRetrySafe =
    "COALESCE(json_extract(payload_json, '$.retrySafeRead'), 0) != 1";

}  // namespace

namespace {

// A receipt's fields after checking, in the form in which they are compared with a stored row. The
// payload is parsed back from its admitted text, so it has been through the same text form as one
// read from the table.
struct NormalizedReceipt {
  std::string key;
  std::optional<std::string> step_key;
  std::string effect_kind;
  std::optional<std::string> external_ref;
  std::optional<std::string> summary;
  std::string payload_text;
  boost::json::value payload;
};

// Checks everything but the status, run and worker, which the callers handle. It touches no row,
// so a rejected receipt leaves nothing behind.
Result<NormalizedReceipt> normalize_receipt(const ExecutionReceiptWrite& receipt) {
  NormalizedReceipt n;
  NUVRA_TRY_ASSIGN(n.key,
                   require_non_empty_field("receipt idempotency key", receipt.idempotency_key));
  n.step_key = clone_non_empty_string(receipt.step_key);
  NUVRA_TRY_ASSIGN(n.effect_kind, require_non_empty_field("effect kind", receipt.effect_kind));
  n.external_ref = clone_non_empty_string(receipt.external_ref);
  NUVRA_TRY_ASSIGN(n.summary, check_summary_budget("receipt summary", receipt.summary));
  NUVRA_TRY_ASSIGN(n.payload_text, admit_ledger_json("receipt payload_json", receipt.payload));
  NUVRA_TRY_ASSIGN(n.payload, parse_admitted_json(n.payload_text));
  return n;
}

// A terminal run's evidence is sealed: only an exact replay of a stored receipt is answered.
Result<ExecutionReceiptRecord> replay_sealed_receipt(storage::Connection& c,
                                                     const ExecutionRunRecord& run,
                                                     const ExecutionReceiptWrite& receipt) {
  NUVRA_TRY_LET(auto key,
                require_non_empty_field("receipt idempotency key", receipt.idempotency_key));
  // Looked up before the rest is normalized, so a new key on a finished run is reported as sealed
  // even if its other fields are also bad.
  NUVRA_TRY_LET(auto stored, find_execution_receipt(c, run.id, key));
  if (!stored) return fail("terminal execution evidence is sealed; receipt cannot be created");
  NUVRA_TRY_LET(auto n, normalize_receipt(receipt));
  // Stricter than the live path: status and external reference must be equal too. Adding a
  // reference to a receipt stored without one is refused here, though write_receipt would take it.
  if (stored->step_key != n.step_key || stored->effect_kind != n.effect_kind ||
      stored->status != receipt.status || stored->external_ref != n.external_ref ||
      stored->summary != n.summary || stored->payload != n.payload) {
    return fail("terminal execution evidence is immutable");
  }
  return std::move(*stored);
}

// The receipt written over what is stored under its key (`existing`): the row as the upsert
// leaves it, so that it need not be read back.
Result<ExecutionReceiptRecord> write_receipt(
    storage::Connection& c, const ExecutionRunRecord& run, const ExecutionReceiptWrite& receipt,
    NormalizedReceipt n, const std::optional<ExecutionReceiptRecord>& existing) {
  if (existing) {
    NUVRA_TRY(check_receipt_transition(existing->status, receipt.status));
    // A second write under the key must describe the same effect; only its outcome moves on,
    // and an outside reference may be added but never replaced.
    bool refs_compatible =
        !existing->external_ref || !n.external_ref || *existing->external_ref == *n.external_ref;
    // An absent reference on either side is compatible. Stored "a" with a new "b" is refused,
    // while stored "a" with none, or none with a new "a", passes.
    if (existing->step_key != n.step_key || existing->effect_kind != n.effect_kind ||
        existing->summary != n.summary || existing->payload != n.payload || !refs_compatible) {
      return fail("execution receipt idempotency binding changed: {}", n.key);
    }
    // A plain repeat returns the stored record without a write, so updated_at does not move. The
    // same status with a reference that was missing before is not a plain repeat and goes on to
    // the upsert.
    if (existing->status == receipt.status &&
        (!n.external_ref || n.external_ref == existing->external_ref)) {
      return *existing;
    }
  }
  std::string now = now_rfc3339();
  ExecutionReceiptRecord row{.id = new_ledger_id("execution-receipt-"),
                             .run_id = run.id,
                             .step_key = n.step_key,
                             .idempotency_key = n.key,
                             .effect_kind = n.effect_kind,
                             .status = receipt.status,
                             .external_ref = n.external_ref,
                             .summary = n.summary,
                             .payload = receipt.payload,
                             .created_at = now,
                             .updated_at = now};
  // On a conflict only status, external_ref and updated_at change. The other columns need no
  // update because the comparison above has proved the binding equal, and COALESCE keeps a stored
  // reference when the new one is null.
  auto write = [&]() -> Status {
    const auto& rows = execution_receipt_rows();
    NUVRA_TRY_LET(auto st,
                  c.prepare(rows.insert_sql(
                      "ON CONFLICT(run_id, idempotency_key) DO UPDATE SET status = "
                      "excluded.status, external_ref = COALESCE(excluded.external_ref, "
                      "execution_receipts.external_ref), updated_at = excluded.updated_at")));
    // The payload is the caller's value, whose compact text is the admitted one.
    NUVRA_TRY(rows.bind(st, row));
    return st.run();
  };
  if (auto s = write(); !s) return fail(s.error().with_prefix("record execution receipt: "));
  // A repeat keeps the stored id, creation time and binding; a reference once given stays.
  if (existing) {
    // These lines mirror the conflict clause above: a column added to or taken from it needs the
    // same change here, or the returned record will differ from the row.
    row.id = existing->id;
    row.created_at = existing->created_at;
    row.payload = existing->payload;
    if (!row.external_ref) row.external_ref = existing->external_ref;
  } else {
    // Returns the parsed form, as a later read would, and not the caller's own value.
    row.payload = std::move(n.payload);
  }
  return row;
}

}  // namespace

// Writes one receipt for a worker or for the run's owner. The mode decides which check applies;
// everything that passes is then normalized and merged with the receipt already under its key.
Result<ExecutionReceiptRecord> record_execution_receipt(storage::Connection& c,
                                                        const ExecutionReceiptWrite& receipt,
                                                        ReceiptWriteMode mode) {
  // Tested before any query, so a bad status fails the same way whether or not the run exists.
  if (!is_execution_receipt_status(receipt.status)) {
    return fail("invalid execution receipt status: {}", receipt.status);
  }
  NUVRA_TRY_LET(auto loaded, load_execution_run_head(c, receipt.run_id));
  if (!loaded) return fail("execution run not found: {}", receipt.run_id);
  const ExecutionRunRecord& run = *loaded;
  // A worker must hold the run in every case. An owner needs the worker's lease only while the run
  // is live, is refused on a created run, and gets only a replay on a terminal one. In any other
  // state the owner's receipt goes on to the normal write.
  if (mode == ReceiptWriteMode::kWorker) {
    NUVRA_TRY(require_active_execution_worker(c, run, receipt.worker_instance_id));
  } else if (is_live(run.state)) {
    // The owner writes through the lease of the worker that holds the run.
    NUVRA_TRY(ensure_worker_owns_execution_lease(c, run, receipt.worker_instance_id));
  } else if (run.state == ExecutionRunState::kCreated) {
    return fail("owner finalization receipt is not valid for execution state: {}",
                execution_run_state_name(run.state));
  } else if (is_terminal(run.state)) {
    return replay_sealed_receipt(c, run, receipt);
  }
  NUVRA_TRY_LET(auto n, normalize_receipt(receipt));
  NUVRA_TRY_LET(auto existing, find_execution_receipt(c, run.id, n.key));
  return write_receipt(c, run, receipt, std::move(n), existing);
}

// Writes a batch in order while sparing repeated run loads, worker checks and row reads. The
// caller must already have checked `checked_worker` on this run, because receipts naming that
// worker are not checked again. The first failure stops the batch, and earlier receipts stay
// written unless the caller rolls back.
Status record_worker_receipts(storage::Connection& c, const ExecutionRunRecord& run,
                              std::string_view checked_worker,
                              std::span<const ExecutionReceiptWrite> receipts) {
  // What the last write left under its key: the next receipt under the same key follows from
  // it rather than from reading the row again.
  std::optional<ExecutionReceiptRecord> last;
  for (const ExecutionReceiptWrite& receipt : receipts) {
    // A receipt for another run cannot use the loaded run or the checked worker, so it takes the
    // full path. The remembered record is dropped, and the next receipt reads the table.
    if (receipt.run_id != run.id) {
      NUVRA_TRY(record_execution_receipt(c, receipt, ReceiptWriteMode::kWorker));
      last.reset();
      continue;
    }
    if (!is_execution_receipt_status(receipt.status)) {
      return fail("invalid execution receipt status: {}", receipt.status);
    }
    // A missing worker id also differs from the checked one, so it goes through the check too.
    if (receipt.worker_instance_id != std::optional<std::string>(checked_worker)) {
      NUVRA_TRY(require_active_execution_worker(c, run, receipt.worker_instance_id));
    }
    NUVRA_TRY_LET(auto n, normalize_receipt(receipt));
    std::optional<ExecutionReceiptRecord> existing;
    // Only neighbours share the remembered row. For keys A, A, B, A, the second A uses it, while B
    // and the last A are read from the table.
    if (last && last->idempotency_key == n.key) {
      // The moved-from record is not read again: the write below either replaces it or ends the
      // batch.
      existing = std::move(last);
    } else {
      NUVRA_TRY_ASSIGN(existing, find_execution_receipt(c, run.id, n.key));
    }
    NUVRA_TRY_ASSIGN(last, write_receipt(c, run, receipt, std::move(n), existing));
  }
  return ok();
}

// Tells whether an effect succeeded without its result having reached a finished step. Receipts
// flagged retrySafeRead or reattachableHandoff do not count. For a workflow, a receipt is settled
// by a successful step with the same step key and idempotency key, where that key is run, step and
// attempt joined by colons: run r1, step s, attempt 2 needs "r1:s:2". A null or blank finished_at
// does not settle it. For other kinds, each unflagged succeeded receipt counts.
Result<bool> has_incomplete_effect_projection(storage::Connection& c, std::string_view run_id,
                                              std::string_view run_kind) {
  return exists(
      c,
      "SELECT EXISTS(SELECT 1 FROM execution_receipts receipt WHERE receipt.run_id = ?1 "
      "AND receipt.status = 'succeeded' "
      "AND COALESCE(json_extract(receipt.payload_json, '$.retrySafeRead'), 0) != 1 "
      "AND COALESCE(json_extract(receipt.payload_json, '$.reattachableHandoff'), 0) != 1 "
      "AND NOT (?2 = 'workflow' AND EXISTS(SELECT 1 FROM execution_steps step "
      "WHERE step.run_id = receipt.run_id AND step.step_key = receipt.step_key "
      "AND step.idempotency_key = receipt.idempotency_key "
      "AND step.idempotency_key = step.run_id || ':' || step.step_key || ':' || step.attempt "
      "AND step.attempt > 0 AND step.status = 'success' "
      "AND length(trim(step.finished_at)) > 0)))",
      {run_id, run_kind}, "inspect completed execution effect before claim: ");
}

// Brings steps into line with their receipts in three updates whose order matters. A running step
// that none of them matches, such as one with only a dispatched receipt that is not retry-safe,
// stays running.
Status recover_execution_steps(storage::Connection& c, std::string_view run_id,
                               std::string_view now) {
  // A prepared receipt sends the running step back to pending. If the step also has a succeeded
  // receipt, the next update still finds it, because that one accepts pending steps.
  NUVRA_TRY(run_two(c,
                    "UPDATE execution_steps SET status = 'pending', finished_at = NULL, "
                    "updated_at = ?2 WHERE run_id = ?1 AND status = 'running' AND EXISTS("
                    "SELECT 1 FROM execution_receipts r WHERE r.run_id = execution_steps.run_id "
                    "AND r.step_key = execution_steps.step_key AND r.status = 'prepared')",
                    run_id, now, "recover prepared execution steps: "));
  // Completes the step from its succeeded receipt and clears old errors. An existing finish time
  // is kept; a step just reset above has none and gets `now`. Reattachable hand-offs are left out,
  // so their success does not complete the step.
  NUVRA_TRY(run_two(c,
                    "UPDATE execution_steps SET status = 'success', error_code = NULL, "
                    "error_summary = NULL, finished_at = COALESCE(finished_at, ?2), updated_at = "
                    "?2 WHERE run_id = ?1 AND status IN ('running', 'pending') AND EXISTS("
                    "SELECT 1 FROM execution_receipts r WHERE r.run_id = execution_steps.run_id "
                    "AND r.step_key = execution_steps.step_key AND r.status = 'succeeded' AND "
                    "COALESCE(json_extract(r.payload_json, '$.reattachableHandoff'), 0) != 1)",
                    run_id, now, "recover succeeded execution steps: "));
  // Runs last and touches only steps still running, so it cannot undo a success set above. It
  // frees steps whose dispatched or unknown effect is flagged as a read that may be repeated.
  NUVRA_TRY(run_two(c,
                    "UPDATE execution_steps SET status = 'pending', finished_at = NULL, "
                    "updated_at = ?2 WHERE run_id = ?1 AND status = 'running' AND EXISTS("
                    "SELECT 1 FROM execution_receipts r WHERE r.run_id = execution_steps.run_id "
                    "AND r.step_key = execution_steps.step_key AND r.status IN ('prepared', "
                    "'dispatched', 'unknown') AND json_extract(r.payload_json, "
                    "'$.retrySafeRead') = 1)",
                    run_id, now, "recover retry-safe execution steps: "));
  return ok();
}

// Matches on the idempotency key and not on the step key as the recovery above does, so a receipt
// stored under a different key does not release the step. A step with a null key never matches.
Status release_reattachable_execution_steps(storage::Connection& c, std::string_view run_id,
                                            std::string_view now) {
  return run_two(c,
                 "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = "
                 "?2 WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM "
                 "execution_receipts r WHERE r.run_id = execution_steps.run_id AND "
                 "r.idempotency_key = execution_steps.idempotency_key AND r.status IN "
                 "('dispatched', 'succeeded') AND json_extract(r.payload_json, "
                 "'$.reattachableHandoff') = 1)",
                 run_id, now, "release reattachable execution steps: ");
}

// Gives the receipt's status, or an empty value when no receipt matches, so callers can tell
// "none" from a failed query. One step is enough, since the upsert's conflict target makes run and
// key unique.
Result<std::optional<std::string>> find_reattachable_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key) {
  auto run = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT status FROM execution_receipts WHERE run_id = ?1 "
                                     "AND idempotency_key = ?2 AND status IN ('dispatched', "
                                     "'succeeded') AND json_extract(payload_json, "
                                     "'$.reattachableHandoff') = 1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, idempotency_key));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  };
  auto r = run();
  if (!r) return fail(r.error().with_prefix("inspect reattachable execution receipt: "));
  return r;
}

// All three values must match exactly. A receipt stored without an external reference is never
// found, because NULL equals nothing in SQL.
Result<bool> has_succeeded_execution_receipt(storage::Connection& c, std::string_view run_id,
                                             std::string_view effect_kind,
                                             std::string_view external_ref) {
  return exists(c,
                "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 AND "
                "effect_kind = ?2 AND external_ref = ?3 AND status = 'succeeded')",
                {run_id, effect_kind, external_ref}, "inspect succeeded execution receipt: ");
}

Result<bool> has_succeeded_receipt_of_effect_kind(storage::Connection& c, std::string_view run_id,
                                                  std::string_view effect_kind) {
  return exists(c,
                "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 AND "
                "effect_kind = ?2 AND status = 'succeeded')",
                {run_id, effect_kind}, "verify typed reconciliation receipt: ");
}

// A prepared receipt is not counted as evidence; the other listed states are, unless the payload
// carries the retry-safe flag.
Result<bool> has_non_retry_safe_effect_evidence(storage::Connection& c, std::string_view run_id) {
  return exists(c,
                fmt::format("SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 "
                            "AND status IN ('dispatched', 'unknown', 'reconciled', 'succeeded') "
                            "AND {})",
                            kNotRetrySafe),
                {run_id}, "inspect non-retry-safe execution effect evidence: ");
}

// Moves a run from reconcile_required to a terminal state on the strength of a stored receipt. The
// succeeded receipt of this effect kind must be recorded first. The update, the event and the
// lease clean-up are separate steps, so the caller's transaction is what keeps them together.
Result<ExecutionRunRecord> apply_typed_reconciliation_outcome(
    storage::Connection& c, std::string_view owner_kind, std::string_view owner_id,
    ExecutionRunState outcome, std::string_view effect_kind, std::string_view event_type) {
  if (!is_terminal(outcome)) return fail("typed reconciliation outcome must be terminal");
  NUVRA_TRY_LET(auto loaded, load_execution_run_by_owner(c, owner_kind, owner_id));
  if (!loaded) return fail("execution owner link is missing: {}:{}", owner_kind, owner_id);
  const ExecutionRunRecord& run = *loaded;
  // A repeat with the same outcome returns the run as it is, with no second event and no version
  // change. A different outcome is refused, so a terminal verdict is not rewritten.
  if (is_terminal(run.state)) {
    if (run.state == outcome) return run;
    return fail("terminal reconciliation outcome disagrees with ledger");
  }
  if (run.state != ExecutionRunState::kReconcileRequired) {
    return fail("typed reconciliation requires reconcile_required state: {}",
                execution_run_state_name(run.state));
  }
  NUVRA_TRY_LET(auto kind, require_non_empty_field("reconciliation effect kind", effect_kind));
  NUVRA_TRY_LET(auto has_receipt, has_succeeded_receipt_of_effect_kind(c, run.id, kind));
  if (!has_receipt) return fail("typed reconciliation receipt is missing");
  std::string now = now_rfc3339();
  // The version and state are tested again in the update itself. If the run moved from version 4
  // to 5 after it was loaded, no row matches and the change count is 0, which is reported below as
  // a conflict. The outcome fills both state and terminal_verdict.
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state = ?3, state_version = "
                                     "state_version + 1, terminal_verdict = ?3, updated_at = "
                                     "?4, finished_at = ?4 WHERE id = ?1 AND state_version = "
                                     "?2 AND state = 'reconcile_required'"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_int64(2, run.state_version));
    NUVRA_TRY(st.bind_text(3, execution_run_state_name(outcome)));
    NUVRA_TRY(st.bind_text(4, now));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("commit typed reconciliation outcome: "));
  if (*changed != 1) return fail("typed reconciliation state version conflict");
  // Passed to the event by pointer, so it must stay alive until the append has returned.
  boost::json::value payload =
      boost::json::object{{"ownerKind", owner_kind}, {"ownerId", owner_id}, {"effectKind", kind}};
  // Uses the same `now` as the update, so the event time equals the run's finished_at.
  NUVRA_TRY(
      append_execution_event(c, {.run_id = run.id,
                                 .event_type = event_type,
                                 .state = outcome,
                                 .summary = std::string("Typed reconciliation outcome committed"),
                                 .payload = &payload,
                                 .occurred_at = now}));
  NUVRA_TRY(clear_inactive_execution_lease(c, run.id, outcome));
  // `run` still holds the state and version from before the update, so the result is loaded
  // afresh.
  NUVRA_TRY_LET(auto after, load_execution_run(c, run.id));
  if (!after) return fail("execution run missing after typed reconciliation");
  return std::move(*after);
}

}  // namespace nuvra::domain::execution_ledger
