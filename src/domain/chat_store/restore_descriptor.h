// What became of the chat run behind a turn, for the interface to rebuild the turn after a
// reload, a restart or a switch of sessions: the run, its execution state, its latest run-truth
// events and which permission requests were answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_store/records.h"
#include "domain/chat_store/run_events.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

inline constexpr std::uint32_t kRestoreDescriptorEvents = 500;

struct ChatRunRestoreDescriptor {
  ChatRunRecord run;
  std::optional<std::string> execution_state;
  std::vector<ChatRunEventRecord> events;
  // Distinct, ascending.
  std::vector<std::string> resolved_permission_ids;
};

// The turn id names the run itself or its transport meta's "$.nuvra.turnId" (the latest start
// wins); runs without their execution link are not found. Blank ids are refused with
// "chat restore threadId cannot be empty" / "chat restore turnId cannot be empty".
Result<std::optional<ChatRunRestoreDescriptor>> read_chat_run_restore_descriptor(
    storage::Connection& c, std::string_view thread_id, std::string_view turn_id);

// The permission id an event names: its payload's "permissionId", or the canonical form's
// "permission"."permissionId".
std::optional<std::string> event_permission_id(const ChatRunEventRecord& event);

// The answer of get_chat_run_restore_descriptor.
struct ChatRunRestoreAnswer {
  ChatRunRecord run;
  std::optional<std::string> execution_state;
  std::vector<ChatRunEventRecord> events;
  std::vector<ChatRunEventRecord> pending_approvals;
};
NUVRA_RECORD(ChatRunRestoreAnswer, "ChatRunRestoreDescriptor", field("run", &T::run),
             field("executionState", &T::execution_state), field("events", &T::events),
             field("pendingApprovals", &T::pending_approvals))

// The "permission.requested" events whose permission no "permission.resolved" event names.
ChatRunRestoreAnswer restore_answer(ChatRunRestoreDescriptor descriptor);

}  // namespace nuvra::domain::chat_store
