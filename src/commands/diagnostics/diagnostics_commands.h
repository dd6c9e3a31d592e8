// The diagnostics page's commands: run_doctor and the runtime status commands.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::diagnostics {

Status register_diagnostics_commands(invoke::CommandTable& table);
invoke::CommandFamily diagnostics_command_family();

}  // namespace nuvra::commands::diagnostics
