#include "aux_bins/cli/dashboard_command.h"

#include <CLI/CLI.hpp>

#include "commands/dashboard/dashboard.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::aux_bins::cli {
namespace {

// The records keep their declared key order in JSON; the text form renders the same value.
template <class Record>
int print_record(const OutputContext& ctx, std::string_view heading, const Result<Record>& record) {
  if (!record) return report_cli_error(ctx, "command_failed", record.error().text());
  if (ctx.json) {
    *ctx.out << to_json_text(*record, json::Style::kPretty) << "\n" << std::flush;
    return 0;
  }
  return emit_command_result(ctx, heading, to_json_value(*record));
}

}  // namespace

void add_dashboard_command(CLI::App& root) {
  CLI::App* dashboard = root.add_subcommand("dashboard", "Dashboard queries");
  dashboard->add_subcommand("summary", "Show dashboard summary");
  dashboard->add_subcommand("health", "Show system health");
  dashboard->require_subcommand(1);
}

int run_dashboard_command(const CLI::App& command, const OutputContext& ctx) {
  namespace db = commands::dashboard;
  if (command.get_subcommands().front()->get_name() == "summary") {
    return print_record(ctx, "Dashboard Summary", db::run_dashboard_summary());
  }
  return print_record(ctx, "System Health", db::run_dashboard_system_health());
}

}  // namespace nuvra::aux_bins::cli
