// The two refusing gates of changing and interactive commands, and the dry-run preview.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"

namespace nuvra::aux_bins::cli {

// "confirm_required"; returns 1.
int require_confirm(const OutputContext& ctx, std::string_view command, std::string_view example);
// "interactive_command_blocked"; returns 1.
int block_interactive_command(const OutputContext& ctx, std::string_view command,
                              std::string_view example);
// {"dryRun": true, "input": input, "operation": operation, "wouldChange": true}.
boost::json::value dry_run_preview(std::string_view operation, boost::json::value input);

}  // namespace nuvra::aux_bins::cli
