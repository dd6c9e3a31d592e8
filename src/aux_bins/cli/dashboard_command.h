// `nuvra dashboard summary|health`: the desktop's two read-only dashboard views, printed
// under their headings.
#pragma once

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

void add_dashboard_command(CLI::App& root);
// `command` is the parsed `dashboard` subcommand.
int run_dashboard_command(const CLI::App& command, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
