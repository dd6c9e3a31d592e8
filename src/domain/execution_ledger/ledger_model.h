// The execution ledger's vocabulary: run kinds, owner kinds and states with their stored
// names, and the typed records read back from the ledger tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

enum class ExecutionRunKind { kWorkflow, kWorkPack, kChat, kCapability, kScheduledTask };

// Order matters: every state at or after kCompleted is terminal.
enum class ExecutionRunState {
  kCreated,
  kQueued,
  kClaimed,
  kRunning,
  kWaitingApproval,
  kWaitingRetry,
  kPaused,
  kReconcileRequired,
  kCompleted,
  kBlocked,
  kFailed,
  kCancelled,
  kExpired,
};

std::string_view execution_run_kind_name(ExecutionRunKind kind);
// The text of an origin kind given by its stored code (0 "workflow" .. 4 "scheduled_task");
// nothing for any other code.
std::optional<std::string_view> execution_origin_kind_name(std::uint8_t code);
// The one owner kind each run kind has ("workflow_run", "work_pack_instance_run", ...).
std::string_view owner_kind_of(ExecutionRunKind kind);
// Exact, case-sensitive; "unknown execution run kind: <text>" otherwise.
Result<ExecutionRunKind> parse_execution_run_kind(std::string_view text);

// The state's own word ("created" .. "expired"); the one text form of a state, also known as
// write_execution_run_state_name where a text sink is written.
std::string_view execution_run_state_name(ExecutionRunState state);
// Exact, case-sensitive; "unknown execution run state: <text>" otherwise.
Result<ExecutionRunState> parse_execution_run_state(std::string_view text);

inline bool is_terminal(ExecutionRunState s) { return s >= ExecutionRunState::kCompleted; }
// claimed and running: the only states in which a run holds a lease.
inline bool is_live(ExecutionRunState s) {
  return s == ExecutionRunState::kClaimed || s == ExecutionRunState::kRunning;
}

// Receipt statuses as stored.
bool is_execution_receipt_status(std::string_view status);

struct ExecutionRunRecord {
  std::string id;
  std::int64_t schema_version = 1;
  ExecutionRunKind kind = ExecutionRunKind::kWorkflow;
  std::string owner_kind;
  std::string owner_id;
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  ExecutionRunState state = ExecutionRunState::kCreated;
  std::int64_t state_version = 1;
  boost::json::value execution_policy;
  boost::json::value context;
  std::optional<boost::json::value> definition_snapshot;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> next_eligible_at;
  std::optional<std::string> terminal_verdict;
  std::optional<std::string> error_code;
  std::optional<std::string> error_summary;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};

struct ExecutionStepRecord {
  std::string id;
  std::string run_id;
  std::string step_key;
  std::string kind;
  std::string status;
  std::int64_t attempt = 0;
  std::optional<std::string> idempotency_key;
  boost::json::value input;
  boost::json::value output;
  boost::json::value condition;
  std::optional<std::string> error_code;
  std::optional<std::string> error_summary;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string created_at;
  std::string updated_at;
};

struct ExecutionReceiptRecord {
  std::string id;
  std::string run_id;
  std::optional<std::string> step_key;
  std::string idempotency_key;
  std::string effect_kind;
  std::string status;
  std::optional<std::string> external_ref;
  std::optional<std::string> summary;
  boost::json::value payload;
  std::string created_at;
  std::string updated_at;
};

struct ExecutionLeaseRow {
  std::string worker_instance_id;
  std::optional<std::int64_t> pid;
  std::string expires_at;
};

// The scope of a parent run, as the lineage check reads it.
struct ExecutionParentScope {
  std::string root_run_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
};

// "<prefix>" followed by the 32 lower-case hex digits of a random UUID v4.
std::string new_ledger_id(std::string_view prefix);

// One row of the execution diagnostics: how many runs of a kind are in a stored state.
struct ExecutionStateCount {
  std::string kind;
  std::string state;
  std::uint64_t count = 0;
};
// The runs still under way: the counts of every row whose state is none of "failed",
// "expired", "blocked", "completed" and "cancelled".
std::uint64_t count_active_executions(std::span<const ExecutionStateCount> rows);

}  // namespace nuvra::domain::execution_ledger
