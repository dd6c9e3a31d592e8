// The team commands: the ledger's create, get, list, read, upsert, note and delete.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::teams {

Status register_team_commands(invoke::CommandTable& table);
// The family "teams"; no managed state.
invoke::CommandFamily team_command_family();

}  // namespace nuvra::commands::teams
