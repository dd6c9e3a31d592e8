// `nuvra opc` (also `organization`, `org`): the local company data (organizations, roles,
// delivery records), project registration through the company domain, and the built-in
// template import's gates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct OpcArgs {
  std::string variant;
  std::string company_id, name, workspace_root, instance_id;
  std::optional<std::string> filter_company_id, project_id, resource_dir, locale;
  std::uint32_t limit = 50;
  bool dry_run = false;
};

void add_opc_command(CLI::App& root, OpcArgs& args);
void read_opc_subcommand(const CLI::App& command, OpcArgs& args);
int run_opc_command(const OpcArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
