// Finding skill folders on disk: the skill-folder test, the bounded walk that skips version
// control, build output and hidden folders, the lookup of a folder among the application's
// resources, and the path helpers the repository scan and the folder installs share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr int kSkillScanDepthLimit = 5;

// A folder that directly holds a SKILL.md that is neither a folder nor a link.
bool is_skill_folder(const std::filesystem::path& folder);

// Skill folders under `root` (the root included), at most 5 levels down, links not followed,
// sorted by their text. Error: "读取技能仓库目录失败: {}" for a folder that cannot be listed.
Result<std::vector<std::filesystem::path>> find_skill_folders(const std::filesystem::path& root);
Status scan_skill_folders(const std::filesystem::path& folder, int depth,
                          std::vector<std::filesystem::path>& found);

// <base>/<rel>, then <base>/resources/<rel>; "未找到内置资源目录: {}" with the second.
Result<std::filesystem::path> resolve_resource_subdir(const std::filesystem::path& base,
                                                      std::string_view relative);

// The folder relative to the root with "/" separators; none when it is not below the root or
// is the root itself.
std::optional<std::string> repo_relative_subdir(const std::filesystem::path& root,
                                                const std::filesystem::path& folder);

// The path as text, invalid UTF-8 replaced: the form paths are sorted and stored by.
std::string path_display(const std::filesystem::path& path);

}  // namespace nuvra::commands::skills
