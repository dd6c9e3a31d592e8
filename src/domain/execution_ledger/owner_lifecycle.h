// The lifecycle words each domain owner stores and the execution state each one stands for.
#pragma once

#include <string_view>

#include "domain/execution_ledger/ledger_model.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// "workflow", "work_pack", "chat", "capability" or "scheduled_task" and a lifecycle word, matched
// exactly; "unsupported {kind} domain lifecycle state: {word}" otherwise.
Result<ExecutionRunState> classify_execution_owner(std::string_view kind, std::string_view word);

}  // namespace nuvra::domain::execution_ledger
