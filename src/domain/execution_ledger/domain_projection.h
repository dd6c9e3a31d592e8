// Domain owners' side of the ledger: registering the one execution run of a chat, capability,
// scheduled-task or work-pack run, projecting the owner's lifecycle into it, and failing a
// historical chat run that stopped without a terminal event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {

inline constexpr std::string_view kStaleChatErrorCode = "stale_in_progress_reconciled";
inline constexpr std::string_view kStaleChatErrorSummary =
    "Historical Chat run stopped without a durable terminal event";

// "<kind>-execution-" and 24 hex digits of sha256("<owner kind>:<owner id>"): one owner, one id.
std::string domain_execution_run_id(ExecutionRunKind kind, std::string_view owner_kind,
                                    std::string_view owner_id);

struct DomainExecutionRegistration {
  ExecutionRunKind kind = ExecutionRunKind::kChat;
  std::string owner_kind;
  std::string owner_id;
  ExecutionScope scope;
  std::optional<std::string> parent_run_id;
  // created or queued, or running for a run this process claims and starts at once.
  ExecutionRunState desired_state = ExecutionRunState::kQueued;
  // The owner's one instant for the creation and any claim and start; now when absent.
  std::optional<Timestamp> at;
};

struct DomainLifecycleProjection {
  std::string owner_kind;
  std::string owner_id;
  ExecutionRunState target_state = ExecutionRunState::kQueued;
  std::string event_type;
  std::optional<std::string> worker_instance_id;
  // The time of the move; now when absent.
  std::optional<Timestamp> at;
};

// Every call runs inside the owner's BEGIN IMMEDIATE transaction and begins or commits nothing;
// on a failure the owner rolls back its domain write together with the ledger's.

// The owner's run: an existing compatible one unchanged, else a new one.
Result<ExecutionRunRecord> register_domain_execution(storage::Connection& c,
                                                     const DomainExecutionRegistration& request);

// Chat, capability and scheduled-task runs only; the run unchanged when nothing had to change.
Result<ExecutionRunRecord> project_domain_lifecycle_to_execution(
    storage::Connection& c, const DomainLifecycleProjection& request);

Result<ExecutionRunRecord> project_work_pack_lifecycle_to_execution(
    storage::Connection& c, std::string_view execution_run_id, std::string_view work_pack_run_id,
    ExecutionRunState target_state, std::optional<Timestamp> at = std::nullopt);

// Ends a non-terminal chat execution in failed with the stale marks; a repeat is a no-op.
Result<ExecutionRunRecord> reconcile_stale_chat_execution(storage::Connection& c,
                                                          std::string_view chat_run_id);

}  // namespace nuvra::domain::execution_ledger
