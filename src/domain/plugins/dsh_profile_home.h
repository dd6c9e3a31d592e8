// Where the DeepSeek Harness profiles live, which there are, and the name and description of one of its skills
// as the YAML front matter of its SKILL.md gives them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::domain::plugins {

// DSH_HOME as given when set and not empty, else ".dsh" in the user's profile folder; none
// without a profile folder. Whether it exists is the caller's to find out.
std::optional<std::filesystem::path> dsh_home_dir();

// The profiles of a harness home: the sub-folders of its "profiles" folder that are folders
// themselves (not links) and whose names are valid UTF-8 not starting with ".", in byte order.
// An unreadable folder has none.
std::vector<std::string> list_harness_profiles(const std::filesystem::path& home);

// Whether a plain (unquoted, untagged) YAML scalar is a string under the core schema: not
// empty, not null, a boolean or a number.
bool yaml_plain_scalar_is_string(std::string_view text);

// (name, description) of a text that opens with "---" and a line end and closes its front
// matter at the first "\n---": the front matter must be a YAML mapping whose "name" and
// "description" are strings that are not blank (trimmed); none otherwise.
std::optional<std::pair<std::string, std::string>> parse_dsh_skill_frontmatter(
    std::string_view text);

}  // namespace nuvra::domain::plugins
