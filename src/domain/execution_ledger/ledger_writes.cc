// Step and checkpoint writes, the recovery candidates and the recovery summary.
#include "domain/execution_ledger/ledger_writes.h"

#include <algorithm>

#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/ledger_rows.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
// Stores the steps and checkpoints of a run and reads back the runs that need recovery. A step
// goes from the run lookup and worker check through an upsert and is then re-read. A checkpoint is
// first matched against the run's version and state, then appended under the next sequence number.
// The recovery query yields the runs that the summary then sorts by state. No function here begins
// a transaction, so a check and the write that relies on it hold together only inside the
// caller's.
Result<std::string> write_execution_step(storage::Connection& c, const ExecutionStepWrite& w) {
  ExecutionStepRecord row;
  NUVRA_TRY_ASSIGN(row.step_key, require_non_empty_field("step key", w.step_key));
  row.id = "execution-step-" + new_uuid_v4();
  row.run_id = w.run_id;
  std::string now = now_rfc3339();
  NUVRA_TRY_ASSIGN(row.kind, require_non_empty_field("step kind", w.kind));
  NUVRA_TRY_ASSIGN(row.status, require_non_empty_field("step status", w.status));
  row.idempotency_key = clone_non_empty_string(w.idempotency_key);
  NUVRA_TRY(admit_ledger_json("step input_json", w.input));
  NUVRA_TRY(admit_ledger_json("step output_json", w.output));
  NUVRA_TRY(admit_ledger_json("step condition_json", w.condition));
  // Bound as the caller's values, whose compact texts are the admitted ones.
  row.input = w.input;
  row.output = w.output;
  row.condition = w.condition;
  row.error_code = clone_non_empty_string(w.error_code);
  NUVRA_TRY_ASSIGN(row.error_summary, check_summary_budget("step error summary", w.error_summary));
  row.attempt = std::max<std::int64_t>(w.attempt, 0);
  row.started_at = clone_non_empty_string(w.started_at);
  row.finished_at = clone_non_empty_string(w.finished_at);
  row.created_at = now;
  row.updated_at = now;
  auto write = [&]() -> Status {
    const auto& rows = execution_step_rows();
    // The update list leaves out id and created_at, so the ones built above count only for a first
    // insert. started_at takes the first non-null value: writes with none, 10:00 and 10:05 leave
    // 10:00. finished_at is overwritten even by null, so a step that starts again loses its old
    // end.
    NUVRA_TRY_LET(auto st,
                  c.prepare(rows.insert_sql(
                      "ON CONFLICT(run_id, step_key) DO UPDATE SET kind = excluded.kind, status = "
                      "excluded.status, attempt = excluded.attempt, idempotency_key = "
                      "excluded.idempotency_key, input_json = excluded.input_json, output_json = "
                      "excluded.output_json, condition_json = excluded.condition_json, "
                      "error_code = excluded.error_code, error_summary = excluded.error_summary, "
                      "started_at = COALESCE(execution_steps.started_at, excluded.started_at), "
                      "finished_at = excluded.finished_at, updated_at = excluded.updated_at")));
    NUVRA_TRY(rows.bind(st, row));
    return st.run();
  };
  if (auto s = write(); !s) return fail(s.error().with_prefix("upsert execution step: "));
  // The key as the field check returned it is the one stored, so callers look the row up by this
  // and not by their own input.
  return std::move(row.step_key);
}

Result<ExecutionStepRecord> upsert_execution_step(storage::Connection& c,
                                                  const ExecutionStepWrite& w) {
  NUVRA_TRY_LET(auto loaded, load_execution_run_head(c, w.run_id));
  if (!loaded) return fail("execution run not found: {}", w.run_id);
  // Runs before the write because write_execution_step checks neither the run nor the worker.
  NUVRA_TRY(require_active_execution_worker(c, *loaded, w.worker_instance_id));
  NUVRA_TRY_LET(auto step_key, write_execution_step(c, w));
  // Read back because on a conflict the stored id, creation time and start time can differ from
  // those just built.
  NUVRA_TRY_LET(auto stored, load_execution_step(c, w.run_id, step_key));
  if (!stored) return fail("execution step missing after upsert: {}", step_key);
  return std::move(*stored);
}

Result<std::int64_t> next_execution_checkpoint_sequence(storage::Connection& c,
                                                        std::string_view run_id) {
  // MAX over no rows is NULL, which COALESCE turns into 0. Sequences 1, 2 and 5 give 6.
  auto sequence = sql::query_int(
      c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_checkpoints WHERE run_id = ?1",
      run_id);
  if (!sequence) return fail(sequence.error().with_prefix("read execution checkpoint sequence: "));
  return *sequence;
}

Status record_execution_checkpoint(storage::Connection& c, const ExecutionCheckpointWrite& w) {
  NUVRA_TRY_LET(auto loaded, load_execution_run_head(c, w.run_id));
  if (!loaded) return fail("execution run not found: {}", w.run_id);
  // Passing false makes the writer check the lease, which this path has not done.
  return write_execution_checkpoint(c, *loaded, w, false);
}

Status write_execution_checkpoint(storage::Connection& c, const ExecutionRunRecord& run,
                                  const ExecutionCheckpointWrite& w, bool lease_checked) {
  // Optimistic guard: a writer that last saw version 6 is refused once the run is at 7, so a
  // checkpoint never describes a run that has moved on.
  if (run.state_version != w.expected_state_version) {
    return fail("execution checkpoint state version conflict: expected {}, actual {}",
                w.expected_state_version, run.state_version);
  }
  if (run.state != w.lifecycle_state) {
    return fail("execution checkpoint lifecycle mismatch: expected {}, actual {}",
                execution_run_state_name(w.lifecycle_state), execution_run_state_name(run.state));
  }
  if (!lease_checked) NUVRA_TRY(require_active_execution_worker(c, run, w.worker_instance_id));
  NUVRA_TRY_LET(auto text, admit_ledger_json("checkpoint_json", w.checkpoint));
  // The number is read here and used by a later statement, so both must share a transaction or
  // another writer could take the same one.
  NUVRA_TRY_LET(auto sequence, next_execution_checkpoint_sequence(c, run.id));
  auto insert = [&]() -> Status {
    const auto& rows = execution_checkpoint_rows();
    NUVRA_TRY_LET(auto st, c.prepare(rows.insert_sql()));
    // Hashes the very text that is stored in checkpoint_json, so the digest can be recomputed from
    // the row.
    std::string digest = "sha256:" + sha256_hex_of_bytes(text);
    NUVRA_TRY(rows.bind(st, ExecutionCheckpointRow{.id = new_ledger_id("execution-checkpoint-"),
                                                   .run_id = run.id,
                                                   .sequence = sequence,
                                                   .state_version = w.expected_state_version,
                                                   .lifecycle_state = std::string(
                                                       execution_run_state_name(w.lifecycle_state)),
                                                   .checkpoint_json = text,
                                                   .digest = std::move(digest),
                                                   .created_at = now_rfc3339()}));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("write execution checkpoint: "));
  return ok();
}

Result<std::vector<ExecutionRunRecord>> list_execution_recovery_candidates(storage::Connection& c,
                                                                           std::string_view now,
                                                                           std::int64_t limit) {
  // The left join keeps runs without a lease row. A lease that ends exactly at `now` counts as
  // over, and a waiting_retry run with no next_eligible_at is left out. Times are compared as
  // text, so `now` must have the form of the stored ones. SQLite reads a negative limit as no
  // limit.
  auto run = [&]() -> Result<std::vector<ExecutionRunRecord>> {
    NUVRA_TRY_LET(
        auto st,
        c.prepare(fmt::format(
            "SELECT {} FROM execution_runs r LEFT JOIN execution_leases l ON l.run_id = r.id "
            "WHERE (r.state IN ('claimed', 'running') AND (l.run_id IS NULL OR l.expires_at <= "
            "?1)) OR r.state = 'reconcile_required' OR (r.state = 'waiting_retry' AND "
            "r.next_eligible_at IS NOT NULL AND r.next_eligible_at <= ?1) ORDER BY r.updated_at "
            "ASC LIMIT ?2",
            execution_run_columns())));
    NUVRA_TRY(st.bind_text(1, now));
    NUVRA_TRY(st.bind_int64(2, limit));
    std::vector<ExecutionRunRecord> out;
    while (true) {
      NUVRA_TRY_LET(auto step, st.step());
      if (step != storage::StepResult::kRow) break;
      NUVRA_TRY_LET(auto record, read_execution_run_row(st));
      out.push_back(std::move(record));
    }
    return out;
  };
  auto r = run();
  if (!r) return fail(r.error().with_prefix("list execution recovery candidates: "));
  return r;
}

Result<ExecutionRecoverySummary> summarize_execution_recovery(
    const std::vector<ExecutionRunRecord>& candidates, const ReconciliationHandoff& handoff) {
  ExecutionRecoverySummary summary;
  for (const auto& run : candidates) {
    ++summary.inspected;
    switch (run.state) {
      case ExecutionRunState::kClaimed:
      case ExecutionRunState::kRunning:
        // The lease is not looked at again: the count is right only for candidates that the
        // recovery query has chosen.
        ++summary.expired_leases;
        break;
      case ExecutionRunState::kWaitingRetry:
        ++summary.retry_due;
        break;
      case ExecutionRunState::kReconcileRequired:
        ++summary.reconcile_required;
        // An empty hand-off function tests false and is not called. If the hand-off fails, its
        // error is returned and the counts so far are dropped. Of three such runs, one without a
        // tenant and one answered with false, reconcile_required is 3 and inbox_handoffs 1.
        if (run.tenant_id && handoff) {
          NUVRA_TRY_LET(auto created, handoff(run));
          if (created) ++summary.inbox_handoffs;
        }
        break;
      default:
        break;
    }
  }
  return summary;
}

}  // namespace nuvra::domain::execution_ledger
