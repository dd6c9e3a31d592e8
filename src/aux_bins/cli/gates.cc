// Gate refusals go through report_cli_error; a preview is a plain record.
#include "aux_bins/cli/gates.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

namespace nuvra::aux_bins::cli {

// Builds the answers a command gives instead of acting. The two refusals only word an error and
// pass on the exit code of report_cli_error; they test no flag themselves, so the caller decides
// when a refusal is due and must return that code. The preview reports no error and leaves
// printing to its caller.
int require_confirm(const OutputContext& ctx, std::string_view command, std::string_view example) {
  return report_cli_error(
      ctx, "confirm_required", fmt::format("{} requires --confirm", command),
      "Destructive or account-changing commands must be explicit so Agent retries are safe.",
      example);
}

int block_interactive_command(const OutputContext& ctx, std::string_view command,
                              std::string_view example) {
  return report_cli_error(
      ctx, "interactive_command_blocked",
      fmt::format("{} requires an interactive browser/callback flow", command),
      "Remove --no-input and run it from a terminal session, or use a read-only status command.",
      example);
}

// The input is moved into the record, and wouldChange is true whatever the input holds.
boost::json::value dry_run_preview(std::string_view operation, boost::json::value input) {
  boost::json::object preview;
  preview["dryRun"] = true;
  preview["input"] = std::move(input);
  preview["operation"] = operation;
  preview["wouldChange"] = true;
  return preview;
}

}  // namespace nuvra::aux_bins::cli
