// The ledger's self-contained store calls and the recovery scan.
#include "domain/execution_ledger/ledger_writes.h"

#include <algorithm>

#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Opens app.db, runs `body` in one immediate transaction and commits.
template <class T, class Body>
Result<T> in_transaction(std::string_view start_prefix, std::string_view commit_prefix,
                         Body&& body) {
  LEDGER_LET(c, open_ledger_database());
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix(start_prefix));
  auto result = body(c);
  if (!result) return result;
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix(commit_prefix));
  return result;
}

}  // namespace

Result<ExecutionRunRecord> create_execution_run(const NewExecutionRun& request) {
  return in_transaction<ExecutionRunRecord>(
      "start execution ledger create transaction: ", "commit execution run create: ",
      [&](storage::Connection& c) { return create_execution_run(c, request); });
}

Result<ExecutionRunRecord> transition_execution_run(const ExecutionTransitionRequest& request) {
  return in_transaction<ExecutionRunRecord>(
      "start execution transition transaction: ", "commit execution transition: ",
      [&](storage::Connection& c) { return transition_execution_run(c, request); });
}

Result<ExecutionStepRecord> upsert_execution_step(const ExecutionStepWrite& w) {
  return in_transaction<ExecutionStepRecord>(
      "start execution step transaction: ", "commit execution step: ",
      [&](storage::Connection& c) -> Result<ExecutionStepRecord> {
        LEDGER_LET(loaded, load_execution_run(c, w.run_id));
        if (!loaded) return fail("execution run not found: {}", w.run_id);
        NUVRA_TRY(require_active_execution_worker(c, *loaded, w.worker_instance_id));
        LEDGER_LET(step_key, require_non_empty_field("step key", w.step_key));
        std::string id = "execution-step-" + new_uuid_v4();
        std::string now = now_rfc3339();
        LEDGER_LET(kind, require_non_empty_field("step kind", w.kind));
        LEDGER_LET(status, require_non_empty_field("step status", w.status));
        std::optional<std::string> key = clone_non_empty_string(w.idempotency_key);
        LEDGER_LET(input, admit_ledger_json("step input_json", w.input));
        LEDGER_LET(output, admit_ledger_json("step output_json", w.output));
        LEDGER_LET(condition, admit_ledger_json("step condition_json", w.condition));
        std::optional<std::string> error_code = clone_non_empty_string(w.error_code);
        LEDGER_LET(error_summary, check_summary_budget("step error summary", w.error_summary));
        std::int64_t attempt = std::max<std::int64_t>(w.attempt, 0);
        auto write = [&]() -> Status {
          LEDGER_LET(
              st,
              c.prepare("INSERT INTO execution_steps (id, run_id, step_key, kind, status, "
                        "attempt, idempotency_key, input_json, output_json, condition_json, "
                        "error_code, error_summary, started_at, finished_at, created_at, "
                        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                        "?13, ?14, ?15, ?15) ON CONFLICT(run_id, step_key) DO UPDATE SET kind = "
                        "excluded.kind, status = excluded.status, attempt = excluded.attempt, "
                        "idempotency_key = excluded.idempotency_key, input_json = "
                        "excluded.input_json, output_json = excluded.output_json, "
                        "condition_json = excluded.condition_json, error_code = "
                        "excluded.error_code, error_summary = excluded.error_summary, "
                        "started_at = COALESCE(execution_steps.started_at, excluded.started_at), "
                        "finished_at = excluded.finished_at, updated_at = excluded.updated_at"));
          NUVRA_TRY(st.bind_text(1, id));
          NUVRA_TRY(st.bind_text(2, w.run_id));
          NUVRA_TRY(st.bind_text(3, step_key));
          NUVRA_TRY(st.bind_text(4, kind));
          NUVRA_TRY(st.bind_text(5, status));
          NUVRA_TRY(st.bind_int64(6, attempt));
          NUVRA_TRY(sql::bind_opt(st, 7, key));
          NUVRA_TRY(st.bind_text(8, input));
          NUVRA_TRY(st.bind_text(9, output));
          NUVRA_TRY(st.bind_text(10, condition));
          NUVRA_TRY(sql::bind_opt(st, 11, error_code));
          NUVRA_TRY(sql::bind_opt(st, 12, error_summary));
          NUVRA_TRY(sql::bind_opt(st, 13, clone_non_empty_string(w.started_at)));
          NUVRA_TRY(sql::bind_opt(st, 14, clone_non_empty_string(w.finished_at)));
          NUVRA_TRY(st.bind_text(15, now));
          return st.run();
        };
        if (auto s = write(); !s) return fail(s.error().with_prefix("upsert execution step: "));
        LEDGER_LET(stored, load_execution_step(c, w.run_id, step_key));
        if (!stored) return fail("execution step missing after upsert: {}", step_key);
        return std::move(*stored);
      });
}

Result<ExecutionReceiptRecord> upsert_execution_receipt(const ExecutionReceiptWrite& receipt) {
  return in_transaction<ExecutionReceiptRecord>(
      "start execution receipt transaction: ", "commit execution receipt: ",
      [&](storage::Connection& c) {
        return record_execution_receipt(c, receipt, ReceiptWriteMode::kWorker);
      });
}

Status record_execution_checkpoint(storage::Connection& c, const ExecutionCheckpointWrite& w) {
  LEDGER_LET(loaded, load_execution_run(c, w.run_id));
  if (!loaded) return fail("execution run not found: {}", w.run_id);
  const ExecutionRunRecord& run = *loaded;
  if (run.state_version != w.expected_state_version) {
    return fail("execution checkpoint state version conflict: expected {}, actual {}",
                w.expected_state_version, run.state_version);
  }
  if (run.state != w.lifecycle_state) {
    return fail("execution checkpoint lifecycle mismatch: expected {}, actual {}",
                execution_run_state_name(w.lifecycle_state), execution_run_state_name(run.state));
  }
  NUVRA_TRY(require_active_execution_worker(c, run, w.worker_instance_id));
  LEDGER_LET(text, admit_ledger_json("checkpoint_json", w.checkpoint));
  auto sequence = sql::query_int(
      c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_checkpoints WHERE run_id = ?1",
      run.id);
  if (!sequence) return fail(sequence.error().with_prefix("read execution checkpoint sequence: "));
  auto insert = [&]() -> Status {
    LEDGER_LET(st, c.prepare("INSERT INTO execution_checkpoints (id, run_id, sequence, "
                             "state_version, lifecycle_state, checkpoint_json, digest, "
                             "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    NUVRA_TRY(st.bind_text(1, new_ledger_id("execution-checkpoint-")));
    NUVRA_TRY(st.bind_text(2, run.id));
    NUVRA_TRY(st.bind_int64(3, *sequence));
    NUVRA_TRY(st.bind_int64(4, w.expected_state_version));
    NUVRA_TRY(st.bind_text(5, execution_run_state_name(w.lifecycle_state)));
    NUVRA_TRY(st.bind_text(6, text));
    NUVRA_TRY(st.bind_text(7, "sha256:" + sha256_hex_of_bytes(text)));
    NUVRA_TRY(st.bind_text(8, now_rfc3339()));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("write execution checkpoint: "));
  return ok();
}

Status write_execution_checkpoint(const ExecutionCheckpointWrite& checkpoint) {
  return in_transaction<void>(
      "start execution checkpoint transaction: ", "commit execution checkpoint: ",
      [&](storage::Connection& c) { return record_execution_checkpoint(c, checkpoint); });
}

Result<std::vector<ExecutionRunRecord>> list_execution_recovery_candidates(storage::Connection& c,
                                                                           std::string_view now,
                                                                           std::int64_t limit) {
  auto run = [&]() -> Result<std::vector<ExecutionRunRecord>> {
    LEDGER_LET(
        st,
        c.prepare(fmt::format(
            "SELECT {} FROM execution_runs r LEFT JOIN execution_leases l ON l.run_id = r.id "
            "WHERE (r.state IN ('claimed', 'running') AND (l.run_id IS NULL OR l.expires_at <= "
            "?1)) OR r.state = 'reconcile_required' OR (r.state = 'waiting_retry' AND "
            "r.next_eligible_at IS NOT NULL AND r.next_eligible_at <= ?1) ORDER BY r.updated_at "
            "ASC LIMIT ?2",
            kExecutionRunColumns)));
    NUVRA_TRY(st.bind_text(1, now));
    NUVRA_TRY(st.bind_int64(2, limit));
    std::vector<ExecutionRunRecord> out;
    while (true) {
      LEDGER_LET(step, st.step());
      if (step != storage::StepResult::kRow) break;
      LEDGER_LET(record, read_execution_run_row(st));
      out.push_back(std::move(record));
    }
    return out;
  };
  auto r = run();
  if (!r) return fail(r.error().with_prefix("list execution recovery candidates: "));
  return r;
}

Result<ExecutionRecoverySummary> scan_execution_recovery(const ReconciliationHandoff& handoff) {
  std::string now = now_rfc3339();
  std::vector<ExecutionRunRecord> candidates;
  {
    LEDGER_LET(c, open_ledger_database());
    NUVRA_TRY_ASSIGN(candidates,
                     list_execution_recovery_candidates(c, now, kRecoveryCandidateLimit));
  }
  ExecutionRecoverySummary summary;
  for (const auto& run : candidates) {
    ++summary.inspected;
    switch (run.state) {
      case ExecutionRunState::kClaimed:
      case ExecutionRunState::kRunning:
        ++summary.expired_leases;
        break;
      case ExecutionRunState::kWaitingRetry:
        ++summary.retry_due;
        break;
      case ExecutionRunState::kReconcileRequired:
        ++summary.reconcile_required;
        if (run.tenant_id && handoff) {
          LEDGER_LET(created, handoff(run));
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
