// The skills the installed OpenClaw gateway carries in its package and extensions: the scan,
// the copy of one or all of them into the gateway's skills folder, and the sync status refresh.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::blocking_commands {

struct OpenClawBuiltinSkill {
  std::string slug;
  std::string name;
  std::string description;
  std::string emoji;
  std::string source_path;
  bool deployed = false;
  std::string category;
  std::vector<std::string> tags;
};
NUVRA_RECORD(OpenClawBuiltinSkill, "OpenClawBuiltinSkill", field("slug", &T::slug),
             field("name", &T::name), field("description", &T::description),
             field("emoji", &T::emoji), field("sourcePath", &T::source_path),
             field("deployed", &T::deployed), field("category", &T::category),
             field("tags", &T::tags))

// <gateway runtime>/node_modules/openclaw.
std::filesystem::path openclaw_package_dir();
// "skills" in the OpenClaw state folder.
std::filesystem::path openclaw_skills_dir();

std::vector<OpenClawBuiltinSkill> scan_openclaw_skill_folder(const std::filesystem::path& folder,
                                                             const std::set<std::string>& deployed);
std::vector<OpenClawBuiltinSkill> scan_openclaw_builtin_skills();
Result<std::string> deploy_builtin_skill(std::string_view slug);
Result<std::string> deploy_all_builtin_skills();
Result<std::string> sync_skills_to_openclaw();

}  // namespace nuvra::commands::skills::blocking_commands
