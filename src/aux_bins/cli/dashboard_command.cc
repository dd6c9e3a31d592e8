/*
 * Registers the dashboard command with its two views and, after parsing, runs the chosen one
 * through the shared record printer under its own heading.
 */
#include "aux_bins/cli/dashboard_command.h"

#include <CLI/CLI.hpp>

#include "aux_bins/cli/record_output.h"
#include "commands/dashboard/dashboard.h"

namespace nuvra::aux_bins::cli {
void add_dashboard_command(CLI::App& root) {
  CLI::App* dashboard = root.add_subcommand("dashboard", "Dashboard queries");
  dashboard->add_subcommand("summary", "Show dashboard summary");
  dashboard->add_subcommand("health", "Show system health");
  dashboard->require_subcommand(1);
}

int run_dashboard_command(const CLI::App& command, const OutputContext& ctx) {
  namespace db = commands::dashboard;
  // Exactly one subcommand is required at parse time, so front() has an element and a name other
  // than summary means health.
  if (command.get_subcommands().front()->get_name() == "summary") {
    return emit_declared_record(ctx, "Dashboard Summary", db::run_dashboard_summary());
  }
  return emit_declared_record(ctx, "System Health", db::run_dashboard_system_health());
}

}  // namespace nuvra::aux_bins::cli
