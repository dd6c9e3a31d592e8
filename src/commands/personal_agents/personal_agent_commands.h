// The personal agent commands: open, new conversation, and the job queue's enqueue, claim,
// bind, finish, list and executor result.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::personal_agents {

Status register_personal_agent_commands(invoke::CommandTable& table);
// The family "personal_agents"; no managed state.
invoke::CommandFamily personal_agent_command_family();

}  // namespace nuvra::commands::personal_agents
