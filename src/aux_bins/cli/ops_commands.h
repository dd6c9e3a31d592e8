// `nuvra ops`: the operations view without the desktop: audit events, the system mode (the
// read-only switch), metadata-only database diagnostics, backups and event retention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct OpsArgs {
  std::string variant;  // the subcommand's name; "usage-export" and "usage export" alike
  std::uint32_t limit = 50;
  std::optional<std::string> source, level, read_only, output, archive_dir;
  bool dry_run = false, confirm = false;
  std::string keep_recent_per_group = "10000", max_rows_per_table = "20000";
  std::string format = "json";
};

void add_ops_command(CLI::App& root, OpsArgs& args);
void read_ops_subcommand(const CLI::App& command, OpsArgs& args);
int run_ops_command(const OpsArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
