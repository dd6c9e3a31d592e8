// The home dashboard's commands: the summary and the system health, each one record folded
// from reads of the stores made side by side.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::dashboard {

// get_dashboard_summary and get_dashboard_system_health, no arguments.
Status register_dashboard_commands(invoke::CommandTable& table);

invoke::CommandFamily dashboard_command_family();

}  // namespace nuvra::commands::dashboard
