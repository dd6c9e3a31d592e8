// The operations commands: system mode, audit events, document bindings and index, home
// manifest, run workspaces, and the usage reads and export (these on the blocking pool).
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::operations {

// Registers the commands above and installs the timeline's workflow release and template
// import sources.
Status register_operations_commands(invoke::CommandTable& table);

// The family "operations": the commands above and their one managed state,
// domain::operations::OperationsState.
invoke::CommandFamily operations_command_family();

}  // namespace nuvra::commands::operations
