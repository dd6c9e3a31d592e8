// The controlled command invoke commands: run a command under its policy (with the approval
// request the interface needs when approval is missing), the same for the Computer Use
// surface, cancel a running command by its request id, and the scope audit of app.db.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_command {

Status register_nuvra_command_commands(invoke::CommandTable& table);
invoke::CommandFamily nuvra_command_command_family();

}  // namespace nuvra::commands::nuvra_command
