// The invoke commands of a sandbox desktop's mailbox: one exchange, the mailbox state, forgetting
// a mailbox, pairing the browser of a ready desktop, and whether the VM browser has paired.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

Status register_sandbox_desktop_commands(invoke::CommandTable& table);
invoke::CommandFamily sandbox_desktop_command_family();

}  // namespace nuvra::commands::sandbox
