// The forgiving, line-based readers every skills operation uses to turn a skill folder and its
// SKILL.md into an id, a name, a description, tags and flags. None of them fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::commands::skills {

inline constexpr std::string_view kSkillMdFileName = "SKILL.md";

struct SkillMdHeader {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> version;
};

struct SkillFrontMatter {
  std::string name;
  std::string description;
  std::string emoji;
  std::string category;
  std::vector<std::string> tags;
};

// Lower-case ASCII letters and digits joined by single "-"; everything else is dropped, so the
// result may be empty. Also the normalize_skill_id of the invoke handlers.
std::string skill_slug(std::string_view text);
inline std::string normalize_skill_id(std::string_view text) { return skill_slug(text); }

// The header between the first two "---" lines (wherever the first one is).
SkillMdHeader read_skill_md_header(std::string_view text);
// The first trimmed line that is not empty and starts with neither "#" nor "-".
std::optional<std::string> first_content_line(std::string_view text);
// The richer reader over front_matter_block (only a text that starts with "---").
SkillFrontMatter parse_skill_front_matter(std::string_view text);
std::optional<std::string_view> front_matter_block(std::string_view text);
std::optional<std::pair<std::string, std::string>> split_front_matter_line(std::string_view line);
std::string clean_front_matter_value(std::string_view value);
std::optional<std::string> clean_front_matter_value_opt(std::string_view value);
void push_unique_value(std::vector<std::string>& values, std::string_view value);
std::vector<std::string> dedupe_values(const std::vector<std::string>& values);
std::vector<std::string> parse_front_matter_list(std::string_view value);

// The folder's SKILL.md as text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_skill_md_text(const std::filesystem::path& folder);

// (name, description) of a skill folder: (fallback, "") when SKILL.md cannot be read.
std::pair<std::string, std::string> read_skill_name_and_description(
    const std::filesystem::path& folder, std::string_view fallback_name);
std::string read_skill_name(const std::filesystem::path& folder, std::string_view fallback_name);

bool skill_requires_python(const std::filesystem::path& folder);
// The same for a SKILL.md already read (its bytes as stored).
bool skill_md_requires_python(std::string_view skill_md);
std::string skill_starter_prompt(std::string_view name, std::string_view description);
// "<adapter>:<slug of the folder name>".
std::string external_skill_id(std::string_view adapter, std::string_view folder_name);

// Every leading and trailing occurrence of `c` removed.
std::string_view strip_char(std::string_view text, char c);

}  // namespace nuvra::commands::skills
