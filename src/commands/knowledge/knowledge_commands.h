// The knowledge command family: every knowledge command the interface calls.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::knowledge {

// Embedding keys and answer routes come from the configuration document: installed with the
// program's services, since a chat or a channel reply reaches them without a knowledge command.
void install_knowledge_config_reader();

Status register_knowledge_commands(invoke::CommandTable& table);
invoke::CommandFamily knowledge_command_family();

}  // namespace nuvra::commands::knowledge
