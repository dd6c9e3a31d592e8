#include "commands/dashboard/dashboard_commands.h"

#include <optional>
#include <string>

#include "commands/dashboard/dashboard.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::dashboard {

Status register_dashboard_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "get_dashboard_summary", "get_dashboard_summary",
                                         [] { return run_dashboard_summary(); }));
  // No locale (or null) reads as English.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_dashboard_trends", "get_dashboard_trends",
      [](std::optional<std::string> locale) {
        return run_dashboard_trends(locale.value_or("en"));
      },
      invoke::json_arg<std::optional<std::string>>("locale")));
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
