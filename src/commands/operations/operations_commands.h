// The operations system mode and audit event commands, all synchronous.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::operations {

// Registers operations_get_system_mode, operations_set_system_mode and
// operations_list_audit_events. Their managed state is domain::operations::OperationsState.
Status register_operations_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::operations
