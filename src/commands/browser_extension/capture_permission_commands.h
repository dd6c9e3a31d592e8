// The browser capture permission commands: status, the waiting request, and the user's
// confirm, dismiss and revoke (those three pass the read-only guard).
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::browser_extension {

Status register_capture_permission_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::browser_extension
