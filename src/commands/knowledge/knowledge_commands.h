// The knowledge command family: every knowledge command the interface calls.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::knowledge {

Status register_knowledge_commands(invoke::CommandTable& table);
invoke::CommandFamily knowledge_command_family();

}  // namespace nuvra::commands::knowledge
