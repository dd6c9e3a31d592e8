// `nuvra skills`: the installed skills, the template catalogue, the hub tools, one skill's
// detail and its removal, on the desktop's skill store under its registry lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct SkillsArgs {
  std::string variant;
  std::uint32_t limit = 50;
  std::string template_id, skill_id;
  std::optional<std::string> custom_skill_id;
  bool dry_run = false, force = false, confirm = false;
};

void add_skills_command(CLI::App& root, SkillsArgs& args);
void read_skills_subcommand(const CLI::App& command, SkillsArgs& args);
int run_skills_command(const SkillsArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
