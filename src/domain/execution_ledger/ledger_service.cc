// The ledger calls that open their own app.db connection.
#include "domain/execution_ledger/ledger_service.h"

#include <fmt/format.h>
#include "domain/execution_ledger/run_events.h"

#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/sqlite.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Opens app.db, runs `body` in one immediate transaction and commits.
template <class T, class Body>
Result<T> in_transaction(std::string_view start_prefix, std::string_view commit_prefix,
                         Body&& body) {
  // The connection is declared before the transaction and so is destroyed after it. The
  // transaction can still roll back on its connection when an early return unwinds both.
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // An immediate transaction takes the write lock at once. What the body reads then cannot be
  // changed by another writer before the body writes, as it could if the lock came with the first
  // write.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix(start_prefix));
  auto result = body(c);
  // Leaving without a commit rolls back whatever the body had written. The body's error goes out
  // without a prefix; only the start and commit failures get one.
  if (!result) return result;
  // A failed commit replaces the body's success, so a caller never receives a record that was not
  // stored.
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix(commit_prefix));
  return result;
}

}  // namespace

// The call in the body has the same name but takes the connection first, so overload resolution
// picks the ledger's own version and this one does not call itself.
Result<ExecutionRunRecord> create_execution_run(const NewExecutionRun& request) {
  return in_transaction<ExecutionRunRecord>(
      "start execution ledger create transaction: ", "commit execution run create: ",
      [&](storage::Connection& c) { return create_execution_run(c, request); });
}

// The version check and the write it protects happen under one write lock, so a second writer with
// the same expected version gets the conflict error rather than overwriting.
Result<ExecutionRunRecord> transition_execution_run(const ExecutionTransitionRequest& request) {
  return in_transaction<ExecutionRunRecord>(
      "start execution transition transaction: ", "commit execution transition: ",
      [&](storage::Connection& c) { return transition_execution_run(c, request); });
}

Result<ExecutionStepRecord> upsert_execution_step(const ExecutionStepWrite& step) {
  return in_transaction<ExecutionStepRecord>(
      "start execution step transaction: ", "commit execution step: ", [&](storage::Connection& c) {
        return upsert_execution_step(c, step);
      });
}

// The mode is fixed to kWorker, so a caller of this overload has to name a worker that holds a
// live lease on the run.
Result<ExecutionReceiptRecord> upsert_execution_receipt(const ExecutionReceiptWrite& receipt) {
  return in_transaction<ExecutionReceiptRecord>(
      "start execution receipt transaction: ", "commit execution receipt: ",
      [&](storage::Connection& c) {
        return record_execution_receipt(c, receipt, ReceiptWriteMode::kWorker);
      });
}

// With T as void the helper carries only success or failure, so the checkpoint's own error reaches
// the caller as it is.
Status write_execution_checkpoint(const ExecutionCheckpointWrite& checkpoint) {
  return in_transaction<void>(
      "start execution checkpoint transaction: ", "commit execution checkpoint: ",
      [&](storage::Connection& c) { return record_execution_checkpoint(c, checkpoint); });
}

Status record_attempt_preparation(const AttemptPreparation& preparation) {
  return in_transaction<void>(
      "start execution attempt transaction: ", "commit execution attempt: ",
      [&](storage::Connection& c) -> Status {
        // One transaction holds the write lock throughout: the run read and its worker's lease
        // checked once stand for every write of the attempt that names the same run and worker.
        const ExecutionStepWrite& step = preparation.step;
        // The head read leaves the run's context and definition snapshot at their defaults. That
        // is enough for the checks below, but this record must not be used to read those
        // documents.
        NUVRA_TRY_LET(auto loaded, load_execution_run_head(c, step.run_id));
        if (!loaded) return fail("execution run not found: {}", step.run_id);
        const ExecutionRunRecord& run = *loaded;
        // The lease is checked before the first write, so a worker that lost its run leaves no
        // step behind.
        NUVRA_TRY(require_active_execution_worker(c, run, step.worker_instance_id));
        NUVRA_TRY(write_execution_step(c, step));
        const ExecutionCheckpointWrite& checkpoint = preparation.checkpoint;
        if (checkpoint.run_id == run.id) {
          // The last argument is true only if the checkpoint names the worker whose lease was just
          // checked. A true value for another worker would vouch for a check that was not made.
          NUVRA_TRY(write_execution_checkpoint(
              c, run, checkpoint, checkpoint.worker_instance_id == step.worker_instance_id));
        } else {
          // A checkpoint for another run cannot lean on the run and lease read above, so it takes
          // the route that is given only the connection and the request.
          NUVRA_TRY(record_execution_checkpoint(c, checkpoint));
        }
        // The receipts are recorded under the step's worker. Their status is the body's result, so
        // one refused receipt also rolls back the step and the checkpoint written before it.
        return record_worker_receipts(c, run, step.worker_instance_id.value_or(""),
                                      preparation.receipts);
      });
}

// No transaction is opened here, unlike in the calls built on in_transaction; the overload below
// gets a bare connection. An empty result means that no run was claimed, which is not an error.
Result<std::optional<ExecutionRunRecord>> claim_next_execution_run(
    const ExecutionClaimRequest& request, std::string_view now,
    std::optional<ExecutionRunKind> kind, std::optional<std::string_view> run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return claim_next_execution_run(c, request, now, kind, run_id);
}

Result<bool> renew_execution_lease(std::string_view run_id, std::string_view worker_instance_id,
                                   std::string_view expires_at) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return renew_execution_lease(c, run_id, worker_instance_id, expires_at);
}

// Adds an event without changing the run row: the event repeats the state just read, and the state
// version stays as it was. No lease is checked, so a caller need not be the run's worker.
Status append_execution_projection_event(std::string_view run_id, std::string_view event_type,
                                         std::string_view summary,
                                         const boost::json::value& payload) {
  return in_transaction<void>(
      "start execution projection event transaction: ", "commit execution projection event: ",
      [&](storage::Connection& c) -> Status {
        NUVRA_TRY_LET(auto run, load_execution_run(c, run_id));
        if (!run) return fail("execution run not found: {}", run_id);
        // The state is read under the write lock, so the run cannot become terminal between this
        // check and the append.
        if (is_terminal(run->state)) {
          return fail("terminal execution evidence is sealed: {} ({})", run_id,
                      execution_run_state_name(run->state));
        }
        // The payload goes by pointer and refers to the caller's value, which outlives this call.
        return append_execution_event(c, {.run_id = run_id,
                                          .event_type = event_type,
                                          .state = run->state,
                                          .summary = std::string(summary),
                                          .payload = &payload,
                                          .occurred_at = now_rfc3339()});
      });
}

Result<std::vector<ExecutionRunRecord>> list_child_execution_runs(std::string_view run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return list_child_execution_runs(c, run_id);
}

Result<std::optional<std::string>> find_reattachable_execution_receipt(
    std::string_view run_id, std::string_view idempotency_key) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return find_reattachable_execution_receipt(c, run_id, idempotency_key);
}

Result<bool> request_execution_cancel(std::string_view run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return request_execution_cancel(c, run_id);
}

Result<bool> is_execution_cancel_requested(std::string_view run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return is_execution_cancel_requested(c, run_id);
}

// One instant is taken up front for the whole scan. The audit line is written only after the
// summary succeeds, so a failed hand-off returns its error and leaves no scan entry.
Result<ExecutionRecoverySummary> scan_execution_recovery(const ReconciliationHandoff& handoff) {
  std::string now = now_rfc3339();
  std::vector<ExecutionRunRecord> candidates;
  {
    // The inner block closes the connection before the hand-off runs. The candidates are held in
    // memory by then, so they may be slightly behind the database when they are summarized.
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(candidates,
                     list_execution_recovery_candidates(c, now, kRecoveryCandidateLimit));
  }
  NUVRA_TRY_LET(auto summary, summarize_execution_recovery(candidates, handoff));
  storage::append_manager_audit_line(
      "execution.recovery.scan",
      fmt::format("inspected={}, expired_leases={}, retry_due={}, reconcile_required={}, "
                  "inbox_handoffs={}",
                  summary.inspected, summary.expired_leases, summary.retry_due,
                  summary.reconcile_required, summary.inbox_handoffs));
  return summary;
}

}  // namespace nuvra::domain::execution_ledger
