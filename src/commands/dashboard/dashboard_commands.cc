#include "commands/dashboard/dashboard_commands.h"

#include "commands/dashboard/dashboard.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::dashboard {

Status register_dashboard_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "get_dashboard_summary", "get_dashboard_summary",
                                         [] { return run_dashboard_summary(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_dashboard_system_health",
                                         "get_dashboard_system_health",
                                         [] { return run_dashboard_system_health(); }));
  return ok();
}

invoke::CommandFamily dashboard_command_family() {
  return invoke::CommandFamily{
      .name = "dashboard", .register_commands = register_dashboard_commands, .states = {}};
}

}  // namespace nuvra::commands::dashboard
