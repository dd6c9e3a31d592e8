// The commands of the chat page's saved state and turn queue: snapshots, the turn mailbox,
// direct admission and the turn's credit receipt.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

Status register_chat_state_commands(invoke::CommandTable& table);
invoke::CommandFamily chat_state_command_family();

}  // namespace nuvra::commands::chat
