// The operations system mode and audit event commands, all synchronous.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::operations {

// Registers operations_get_system_mode, operations_set_system_mode and
// operations_list_audit_events.
Status register_operations_commands(invoke::CommandTable& table);

// The family "operations": the commands above and their one managed state,
// domain::operations::OperationsState.
invoke::CommandFamily operations_command_family();

}  // namespace nuvra::commands::operations
