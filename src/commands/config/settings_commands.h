// The settings command family: the configuration document and environment values, the
// gateway token and dashboard address, identity settings, workspace and backup preferences,
// configuration backups, and the retired adapter chat command.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::config {

Status register_settings_commands(invoke::CommandTable& table);
// The family "settings"; it reads no managed state.
invoke::CommandFamily settings_command_family();

}  // namespace nuvra::commands::config
