// The plugin store's commands: package validation and install, the runtime effect
// reconciliation, the workflow capability projections, resource grants, frozen update recovery
// and the reference plugin enable.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::plugins {

Status register_plugin_commands(invoke::CommandTable& table);
// The family "plugins"; no managed state.
invoke::CommandFamily plugin_command_family();

}  // namespace nuvra::commands::plugins
