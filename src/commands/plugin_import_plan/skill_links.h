// The files a staged skill's SKILL.md names above its own folder, brought along: each link that
// climbs out of the skill's folder to a small file of the package gets a copy of that file
// under the staged folder's "package" folder and points at it; a bare "../" path of the package
// becomes a "${PLUGIN_ROOT}/" path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::plugin_import_plan {

// The largest file a link brings along, and how many links of one file are rewritten.
inline constexpr std::uintmax_t kSkillLinkedFileMaxBytes = 1048576;
inline constexpr int kSkillLinksRewrittenMax = 64;

// `link` joined onto `base` with "." dropped and ".." taking back one component; none when it
// climbs above the package or names a root.
std::optional<std::filesystem::path> normalize_package_relative_path(
    const std::filesystem::path& base, std::string_view link);

// Rewrites `staged_dir`/SKILL.md of the skill (or command) at `relative_path` inside the
// package `package_root`, copying the files its links name. A link that cannot be followed
// stays as written; only reading or writing SKILL.md and resolving the package root fail.
Status import_plugin_skill_files(const std::filesystem::path& package_root,
                                 const std::filesystem::path& relative_path,
                                 const std::filesystem::path& staged_dir);

}  // namespace nuvra::commands::plugin_import_plan
