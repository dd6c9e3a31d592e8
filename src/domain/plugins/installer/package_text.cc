/*
 * Reads single facts out of package text and classifies package paths by fixed string rules,
 * keeping no state between calls. The text readers split their input with lines_of, clean each
 * line with trim or unquoted, and let the first deciding line settle the answer. The path
 * functions look at slashes, prefixes and endings, byte for byte. The internal helpers mostly pass
 * views into the caller's text, and the public functions copy what they return, so a result
 * outlives its input.
 */
#include "domain/plugins/installer/package_text.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The returned views point into text, which must stay alive while they are used.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The "<=" lets start equal the size once, so "a\n" gives "a" and then an empty line, and empty
  // text gives one empty line.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Each end is stripped on its own, so quotes need not be paired or equal in number.
std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Trimmed, every double quote then every single quote stripped at both ends, trimmed again.
std::string_view unquoted(std::string_view value) {
  // The order matters: "'x'" in double quotes loses both kinds, while "x" in single quotes keeps
  // its double ones, because the double pass has already run.
  return trim(strip_all(strip_all(trim(value), '"'), '\''));
}

std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key) {
  if (!text.starts_with("---")) return std::nullopt;
  const std::string_view rest = text.substr(3);
  // The search starts right after the opening dashes, so a block with no lines closes at once.
  // Whatever follows the dashes on the first line is read as a line of the block too.
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  for (std::string_view line : lines_of(rest.substr(0, close))) {
    // The first colon splits the line, so a value may hold further colons, as "a: b" does.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim(line.substr(0, colon)) != key) continue;
    const std::string_view value = unquoted(line.substr(colon + 1));
    // Returning here, not continuing, is what makes an empty first match hide a later line with
    // the same key. A "|" is handed back as it stands.
    if (value.empty() || value == ">") return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// A path that ends in a slash has an empty last segment.
std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last segment without the first of the endings it has; absent when it has none of them
// or nothing is left.
std::optional<std::string> name_without(std::string_view path,
                                        std::initializer_list<std::string_view> endings) {
  const std::string_view segment = last_segment(path);
  // No ending in the lists used here is itself the tail of another, so their order does not change
  // the result.
  for (std::string_view ending : endings) {
    if (!segment.ends_with(ending)) continue;
    const std::string_view name = segment.substr(0, segment.size() - ending.size());
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return path.ends_with(e); });
}

// A member that is missing or not a string counts as no match, not as an error.
bool equals_member(std::string_view path, const bj::object& package, std::string_view key) {
  const bj::value* member = package.if_contains(key);
  return member != nullptr && member->is_string() && member->get_string() == path;
}

}  // namespace

std::string trimmed_text(std::string_view text) { return std::string(trim(text)); }

std::optional<std::string> json_trimmed_string_field(const bj::value& value,
                                                     std::string_view key) {
  // A value that is no object takes the same way out as a missing key.
  const bj::object* object = value.if_object();
  const bj::value* member = object != nullptr ? object->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const std::string_view text = trim(std::string_view(member->get_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> parse_codex_frontmatter(std::string_view text, std::string_view key) {
  return frontmatter_value(text, key);
}

std::optional<std::string> parse_claude_frontmatter(std::string_view text, std::string_view key) {
  return frontmatter_value(text, key);
}

std::optional<std::string> toml_string_value(std::string_view text, std::string_view key) {
  // The blank and "=" belong to the prefix, so "desc" does not match "description =". Table
  // headers are not tracked.
  const std::string prefix = std::string(key) + " =";
  for (std::string_view line : lines_of(text)) {
    line = trim_start(line);
    if (!line.starts_with(prefix)) continue;
    const std::string_view value = unquoted(line.substr(prefix.size()));
    // An empty value lets the search go on to later lines, unlike in frontmatter_value.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// True for a key with an empty value too, where toml_string_value finds nothing.
bool toml_has_key(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + " =";
  const auto lines = lines_of(text);
  return std::any_of(lines.begin(), lines.end(),
                     [&](std::string_view line) { return trim_start(line).starts_with(prefix); });
}

std::optional<std::string> markdown_first_heading(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    // The line is trimmed first, so a bare "#  " has become "#" and is passed over.
    if (!line.starts_with("# ")) continue;
    const std::string_view heading = trim(line.substr(2));
    if (heading.empty()) return std::nullopt;
    return std::string(heading);
  }
  return std::nullopt;
}

std::optional<std::string> markdown_summary_line(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    // Just the "---" lines of a front matter block are skipped; a line between them, such as
    // "name: x", can become the summary.
    if (line.empty() || line.starts_with("#") || line.starts_with("---")) continue;
    // Trimmed again because the cut may leave a blank at the end.
    const std::string_view summary = trim(truncate_chars(line, 240));
    if (summary.empty()) return std::nullopt;
    return std::string(summary);
  }
  return std::nullopt;
}

std::optional<std::string> codex_command_name_from_path(std::string_view path) {
  return name_without(path, {".md.tmpl", ".md", ".toml"});
}

std::optional<std::string> codex_agent_name_from_path(std::string_view path) {
  return name_without(path, {".md.tmpl", ".md", ".yaml", ".yml"});
}

std::optional<std::string> template_name_from_path(std::string_view path) {
  return name_without(path, {".md.tmpl", ".md"});
}

// Always gives a string: "review.md.tmpl" stays whole and ".md" gives an empty id.
std::string documentation_id_from_path(std::string_view path) {
  std::string_view segment = last_segment(path);
  if (segment.ends_with(".md")) segment.remove_suffix(3);
  return std::string(segment);
}

std::optional<std::string> parent_path_segment(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view head = path.substr(0, last);
  const std::size_t before = head.rfind('/');
  const std::string_view parent = before == std::string_view::npos ? head : head.substr(before + 1);
  // Empty for "a//b" and for "/b", where nothing stands between or before the slashes.
  if (parent.empty()) return std::nullopt;
  return std::string(parent);
}

// Any other ending counts as "toml", so the answer is meaningful for paths is_codex_command_file
// accepts.
std::string codex_command_source_format(std::string_view path) {
  if (path.ends_with(".md.tmpl")) return "markdown_template";
  if (path.ends_with(".md")) return "markdown";
  return "toml";
}

std::string codex_agent_source_format(std::string_view path) {
  if (path.ends_with(".md.tmpl")) return "markdown_template";
  if (path.ends_with(".md")) return "markdown";
  return "yaml";
}

// A path declared under both members is a "composer_icon". The later searches cover folder names
// as well, and "icon" wins over "logo" when a path holds both.
std::string brand_asset_kind(std::string_view path, const bj::object& package) {
  if (equals_member(path, package, "composerIcon")) return "composer_icon";
  if (equals_member(path, package, "logo")) return "logo";
  if (path.find("icon") != std::string_view::npos) return "icon";
  if (path.find("logo") != std::string_view::npos) return "logo";
  return "asset";
}

std::string plugin_asset_media_type(std::string_view path) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".webp")) return "image/webp";
  return "image/png";
}

std::string sha256_hex(std::string_view bytes) { return "sha256:" + sha256_hex_of_bytes(bytes); }

bool is_codex_agent_file(std::string_view path) {
  return path.starts_with("agents/") && ends_with_any(path, {".md", ".md.tmpl", ".yaml", ".yml"});
}

bool is_codex_skill_file(std::string_view path) {
  // The two tests may share one slash, which is how "skills/SKILL.md" passes.
  return path.starts_with("skills/") && path.ends_with("/SKILL.md");
}

bool is_codex_command_file(std::string_view path) {
  return path.starts_with("commands/") && ends_with_any(path, {".toml", ".md", ".md.tmpl"});
}

bool is_claude_skill_file(std::string_view path) {
  // Two slashes mean one folder level: "skills/pdf/SKILL.md" has two, "skills/SKILL.md" one and
  // "skills/pdf/tools/SKILL.md" three.
  return is_codex_skill_file(path) && std::count(path.begin(), path.end(), '/') == 2;
}

bool is_plugin_asset_file(std::string_view path) {
  return path.starts_with("assets/") &&
         ends_with_any(path, {".png", ".svg", ".jpg", ".jpeg", ".webp"});
}

bool is_plugin_documentation_file(std::string_view path) {
  return path.ends_with(".md") && path.find('/') == std::string_view::npos;
}

}  // namespace nuvra::domain::plugins
