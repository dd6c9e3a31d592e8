// The few facts the plugin package readers take from text files and package paths: a front
// matter value, a TOML line's value, a document's first heading and summary line, and names and
// formats from file names. None is a full parser; each reads lines and prefixes by fixed rules,
// so the same package always projects the same way. "Trimmed" is Unicode white space at both
// ends; endings and names compare exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

namespace nuvra::domain::plugins {

std::string trimmed_text(std::string_view text);
// The key's string value of an object, trimmed, when not empty.
std::optional<std::string> json_trimmed_string_field(const boost::json::value& value,
                                                     std::string_view key);

// The value of the first front matter line whose key is `key`: the text must begin "---" and
// the block ends at the first "\n---". An empty value or ">" is absent; no later line counts.
std::optional<std::string> parse_codex_frontmatter(std::string_view text, std::string_view key);
std::optional<std::string> parse_claude_frontmatter(std::string_view text, std::string_view key);

// The first line "<key> =" (one blank) with a non-empty value, quotes stripped.
std::optional<std::string> toml_string_value(std::string_view text, std::string_view key);
bool toml_has_key(std::string_view text, std::string_view key);

// The first "# " heading decides: its text, or absent when it is empty.
std::optional<std::string> markdown_first_heading(std::string_view text);
// The first line that is not blank and does not begin "#" or "---", cut to 240 characters.
std::optional<std::string> markdown_summary_line(std::string_view text);

std::optional<std::string> codex_command_name_from_path(std::string_view path);
std::optional<std::string> codex_agent_name_from_path(std::string_view path);
std::optional<std::string> template_name_from_path(std::string_view path);
std::string documentation_id_from_path(std::string_view path);
std::optional<std::string> parent_path_segment(std::string_view path);
std::string codex_command_source_format(std::string_view path);
std::string codex_agent_source_format(std::string_view path);
// "composer_icon", "logo", "icon", "logo" or "asset", by the package projection's
// "composerIcon" and "logo" first, then by what the path contains.
std::string brand_asset_kind(std::string_view path, const boost::json::object& package);
// "image/svg+xml", "image/jpeg", "image/webp" by the ending, otherwise "image/png".
std::string plugin_asset_media_type(std::string_view path);
// "sha256:" and the 64 lower-case hex digits of the bytes' SHA-256.
std::string sha256_hex(std::string_view bytes);

// Which package paths hold which contribution; bytes compare exactly, so case matters.
bool is_codex_agent_file(std::string_view path);
bool is_codex_skill_file(std::string_view path);  // skills/**/SKILL.md, skills/SKILL.md too
bool is_codex_command_file(std::string_view path);
bool is_claude_skill_file(std::string_view path);  // exactly skills/<folder>/SKILL.md
bool is_plugin_asset_file(std::string_view path);
bool is_plugin_documentation_file(std::string_view path);  // a ".md" at the package root

}  // namespace nuvra::domain::plugins
