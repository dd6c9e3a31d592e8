// The lifecycle words each domain owner stores and the execution state each one stands for,
// and back: the word a kind shows for a lifecycle state.
#pragma once

#include <string_view>

#include "domain/execution_ledger/ledger_model.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// "workflow", "work_pack", "chat", "capability" or "scheduled_task" and a lifecycle word, matched
// exactly; "unsupported {kind} domain lifecycle state: {word}" otherwise.
Result<ExecutionRunState> classify_execution_owner(std::string_view kind, std::string_view word);

// The state word of `kind` for `state` ("canceled" for a workflow, "in_progress" for a running
// chat, ...); capability and scheduled-task runs refuse the states they never hold:
// "unsupported execution lifecycle state for <kind> domain: <state>".
Result<std::string_view> execution_state_label(ExecutionRunKind kind, ExecutionRunState state);

}  // namespace nuvra::domain::execution_ledger
