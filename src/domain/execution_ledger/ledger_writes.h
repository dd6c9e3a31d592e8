// Ledger writes of steps and checkpoints, the recovery candidates and the recovery summary, on
// the caller's connection and transaction. ledger_service.h has the calls that open their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

struct ExecutionStepWrite {
  std::string run_id;
  std::string step_key;
  std::string kind;
  std::string status;
  std::optional<std::string> worker_instance_id;
  std::optional<std::string> idempotency_key;
  boost::json::value input = boost::json::object();
  boost::json::value output = boost::json::object();
  boost::json::value condition = boost::json::object();
  std::optional<std::string> error_code;
  std::optional<std::string> error_summary;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::int64_t attempt = 0;  // below 0 is stored as 0
};

// One row per run and step key: a repeat keeps the first id, creation time and start time.
Result<ExecutionStepRecord> upsert_execution_step(storage::Connection& c,
                                                  const ExecutionStepWrite& step);
// The same write for a caller that has already checked the run and its worker in this
// transaction and needs no record back: the step key written.
Result<std::string> write_execution_step(storage::Connection& c, const ExecutionStepWrite& step);

struct ExecutionCheckpointWrite {
  std::string run_id;
  std::optional<std::string> worker_instance_id;
  boost::json::value checkpoint = boost::json::object();
  std::int64_t expected_state_version = 0;
  ExecutionRunState lifecycle_state = ExecutionRunState::kRunning;
};

Status record_execution_checkpoint(storage::Connection& c, const ExecutionCheckpointWrite& w);
// The same on `run` as this transaction loaded it; `lease_checked` when the writer's lease on it
// has been checked in this transaction already.
Status write_execution_checkpoint(storage::Connection& c, const ExecutionRunRecord& run,
                                  const ExecutionCheckpointWrite& w, bool lease_checked);

// One more than the run's highest checkpoint sequence (1 for none; gaps stay); on the caller's
// connection, so inside its transaction. "read execution checkpoint sequence: ..." on failure.
Result<std::int64_t> next_execution_checkpoint_sequence(storage::Connection& c,
                                                        std::string_view run_id);

struct ExecutionRecoverySummary {
  std::uint32_t inspected = 0;
  std::uint32_t expired_leases = 0;
  std::uint32_t retry_due = 0;
  std::uint32_t reconcile_required = 0;
  std::uint32_t inbox_handoffs = 0;
};

inline constexpr std::int64_t kRecoveryCandidateLimit = 500;

// Live runs whose lease is gone or over, every reconcile_required run and due retries,
// oldest update first.
Result<std::vector<ExecutionRunRecord>> list_execution_recovery_candidates(storage::Connection& c,
                                                                           std::string_view now,
                                                                           std::int64_t limit);

// Gives a reconcile_required run with a tenant its review task; true when one was created.
using ReconciliationHandoff = std::function<Result<bool>(const ExecutionRunRecord&)>;

// Counts what needs recovery among the candidates and changes no run; reconcile_required runs
// with a tenant go to the hand-off (none: no task is created).
Result<ExecutionRecoverySummary> summarize_execution_recovery(
    const std::vector<ExecutionRunRecord>& candidates, const ReconciliationHandoff& handoff);

}  // namespace nuvra::domain::execution_ledger
