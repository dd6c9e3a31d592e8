// The skill install commands, each run on the blocking pool under its own name: discovery and
// installs from git, npx, the skill hubs and local folders, and the update from source.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::skills::blocking_commands {

Status register_skill_install_commands(invoke::CommandTable& table);
invoke::CommandFamily skill_install_command_family();

}  // namespace nuvra::commands::skills::blocking_commands
