// Reading an installed skill's folder for the interface: the sorted file list (hidden names
// skipped, links neither followed nor listed, bounded depth and count) and one file as UTF-8
// text, never anything outside the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::size_t kMaxListedSkillFiles = 300;
inline constexpr std::uintmax_t kMaxSkillFileBytes = 262'144;

// The files under `root` (a canonical folder) as "/"-separated relative paths, sorted byte by
// byte; at most 300, the first the depth-first walk met; sub-folders entered to four levels.
void collect_skill_files(const std::filesystem::path& root, std::vector<std::string>& out);

// The folder of an installed, valid skill: the package inspection's failure or first issue.
Result<std::filesystem::path> inspected_skill_folder(std::string_view skill_id);

// "skill_directory_unavailable" when the folder does not resolve.
Result<std::vector<std::string>> list_skill_folder_files(const std::filesystem::path& folder);
Result<std::vector<std::string>> list_skill_files(std::string_view skill_id);

// One file of `skill_folder` by its relative path: "skill_file_path_invalid" (empty, rooted,
// ".." or resolving outside), "skill_directory_unavailable", "skill_file_not_found" (missing,
// not a plain file, or a link met on the way), "skill_file_too_large", "skill_file_not_text".
// The bytes come through descriptors opened one name at a time without following links, so a
// link swapped in after the path was checked cannot lead the read outside the folder.
Result<std::string> read_skill_folder_file(const std::filesystem::path& skill_folder,
                                           std::string_view path);
Result<std::string> read_skill_file(std::string_view skill_id, std::string_view path);

}  // namespace nuvra::commands::skills
