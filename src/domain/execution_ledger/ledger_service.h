// The ledger's edge for callers that hold no connection: each call opens app.db, and the
// writes run in one BEGIN IMMEDIATE transaction of their own. Everything else of the ledger
// takes the caller's storage::Connection.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "domain/execution_ledger/ledger_writes.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

Result<ExecutionRunRecord> create_execution_run(const NewExecutionRun& request);
Result<ExecutionRunRecord> transition_execution_run(const ExecutionTransitionRequest& request);
Result<ExecutionStepRecord> upsert_execution_step(const ExecutionStepWrite& step);
// record_execution_receipt in worker mode.
Result<ExecutionReceiptRecord> upsert_execution_receipt(const ExecutionReceiptWrite& receipt);
Status write_execution_checkpoint(const ExecutionCheckpointWrite& checkpoint);

// What an attempt records before its executor runs: the step, its checkpoint and its receipts
// (prepared, dispatched), written in this order in one immediate transaction. Each record keeps
// its own sequence, so the trail is the list the separate writes leave; only the instant between
// them is gone, and nothing ran before the commit.
struct AttemptPreparation {
  ExecutionStepWrite step;
  ExecutionCheckpointWrite checkpoint;
  std::vector<ExecutionReceiptWrite> receipts;
};
Status record_attempt_preparation(const AttemptPreparation& preparation);

// claim_next_execution_run on a connection of its own.
Result<std::optional<ExecutionRunRecord>> claim_next_execution_run(
    const ExecutionClaimRequest& request, std::string_view now,
    std::optional<ExecutionRunKind> kind, std::optional<std::string_view> run_id);

Result<bool> renew_execution_lease(std::string_view run_id, std::string_view worker_instance_id,
                                   std::string_view expires_at);
// Progress of a run the caller does not lease: refused only once the run is terminal.
Status append_execution_projection_event(std::string_view run_id, std::string_view event_type,
                                         std::string_view summary,
                                         const boost::json::value& payload);

Result<std::vector<ExecutionRunRecord>> list_child_execution_runs(std::string_view run_id);
Result<std::optional<std::string>> find_reattachable_execution_receipt(
    std::string_view run_id, std::string_view idempotency_key);
Result<bool> request_execution_cancel(std::string_view run_id);
Result<bool> is_execution_cancel_requested(std::string_view run_id);

// Lists the candidates, lets the connection go, then summarizes them (the hand-off may open
// connections of its own). Changes no run.
Result<ExecutionRecoverySummary> scan_execution_recovery(
    const ReconciliationHandoff& handoff = nullptr);

}  // namespace nuvra::domain::execution_ledger
