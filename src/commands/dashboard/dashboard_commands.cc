/*
 * Ties command names in the invoke table to the functions that do the reading. Each entry is a
 * small lambda that forwards to one function and returns its Result, with json_arg descriptors
 * supplying the arguments of the two commands that take any. The family at the end hands the
 * registering function to whoever assembles the table.
 */
#include "commands/dashboard/dashboard_commands.h"

#include <optional>
#include <string>

#include "commands/dashboard/dashboard.h"
#include "commands/dashboard/operations_assets.h"
#include "commands/dashboard/workqueue.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::dashboard {

Status register_dashboard_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "get_dashboard_summary", "get_dashboard_summary",
                                         [] { return run_dashboard_summary(); }));
  // No locale (or null) reads as English.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_dashboard_trends", "get_dashboard_trends",
      [](std::optional<std::string> locale) {
        // value_or builds a temporary string that lives until the call returns, which the
        // string_view parameter relies on.
        return run_dashboard_trends(locale.value_or("en"));
      },
      invoke::json_arg<std::optional<std::string>>("locale")));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_dashboard_workqueue", "get_dashboard_workqueue",
                                         [] { return run_dashboard_workqueue(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_dashboard_system_health",
                                         "get_dashboard_system_health",
                                         [] { return run_dashboard_system_health(); }));
  // The operations page's assets, inspected afresh on the blocking pool at every call.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "operations_discover_assets", "operations_asset_discovery",
      [] { return Result<std::vector<OperationsAsset>>(discover_operations_assets()); }));
  // Shares its third argument with the discovery command above, where the dashboard commands
  // repeat their own name.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "operations_get_asset_detail", "operations_asset_discovery",
      [](std::string asset_id) { return get_operations_asset_detail(asset_id); },
      invoke::json_arg<std::string>("assetId")));
  return ok();
}

// The states list is empty because the commands keep nothing between calls.
invoke::CommandFamily dashboard_command_family() {
  return invoke::CommandFamily{
      .name = "dashboard", .register_commands = register_dashboard_commands, .states = {}};
}

}  // namespace nuvra::commands::dashboard
