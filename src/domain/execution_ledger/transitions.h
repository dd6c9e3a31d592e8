// State changes of a run under optimistic concurrency: the transition table, terminal
// verdicts, live-lease checks, projection updates and the unresolved-receipt query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {

struct ExecutionTransitionRequest {
  std::string run_id;
  std::string event_type;
  std::optional<std::string> worker_instance_id;
  std::optional<std::string> next_eligible_at;
  std::optional<std::string> terminal_verdict;
  std::optional<std::string> error_code;
  std::optional<std::string> error_summary;
  std::optional<std::string> event_summary;
  boost::json::value event_payload = boost::json::object();
  std::int64_t expected_state_version = 0;
  ExecutionRunState target_state = ExecutionRunState::kQueued;
  // The time of the move (its updated, started or finished time and its event); the current
  // time when absent.
  std::optional<Timestamp> at;
};

struct ExecutionProjectionUpdate {
  std::int64_t expected_state_version = 0;
  std::optional<std::string> worker_instance_id;
  std::string event_type;
  boost::json::value event_payload = boost::json::object();
  // The time of the touch; the current time when absent.
  std::optional<Timestamp> at;
};

// All of these run on the caller's connection or transaction and begin nothing.
Result<ExecutionRunRecord> transition_execution_run(storage::Connection& c,
                                                    const ExecutionTransitionRequest& request);

Status check_execution_transition(ExecutionRunKind kind, ExecutionRunState current,
                                  ExecutionRunState target);

Result<std::optional<std::string>> resolve_terminal_verdict(
    ExecutionRunState target, const std::optional<std::string>& verdict);

Status verify_live_execution_lease(storage::Connection& c, const ExecutionRunRecord& run,
                                   const std::optional<std::string>& worker_instance_id);
Status ensure_worker_owns_execution_lease(storage::Connection& c, const ExecutionRunRecord& run,
                                          const std::optional<std::string>& worker_instance_id);
// Refuses runs that are not claimed or running, then ensure_worker_owns_execution_lease.
Status require_active_execution_worker(storage::Connection& c, const ExecutionRunRecord& run,
                                       const std::optional<std::string>& worker_instance_id);

Status clear_inactive_execution_lease(storage::Connection& c, std::string_view run_id,
                                      ExecutionRunState new_state);

// Answers the run's head after the touch (documents not read, as load_execution_run_head).
Result<ExecutionRunRecord> update_execution_projection(storage::Connection& c,
                                                       std::string_view run_id,
                                                       const ExecutionProjectionUpdate& update);
// The touch and its event alone, on `run` as this transaction loaded it, for a caller that has
// already checked its version, that it is not terminal and, when live, the worker's lease: the
// run's state version is then the expected one plus one.
Status touch_execution_projection(storage::Connection& c, const ExecutionRunRecord& run,
                                  const ExecutionProjectionUpdate& update);

Result<bool> has_unresolved_execution_receipts(storage::Connection& c, std::string_view run_id);

}  // namespace nuvra::domain::execution_ledger
