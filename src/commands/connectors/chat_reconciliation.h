// The command that settles a chat run's connection actions left in progress by a stop.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

Status register_chat_reconciliation_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
