/*
 * Answers small questions about texts, paths and records with stateless functions; apart from
 * plugin_manifest_present, which asks the disk, each works on its arguments alone. The path
 * classes are case-sensitive prefix and suffix tests, and the stricter ones build on the wider: a
 * skill entry is a skill document at one fixed depth, and a new agent or command document must
 * also pass a narrower ending test and path_not_in_list. Two of the record tests likewise extend
 * same_key_open, while role_reference_matches stands on its own.
 */
#include "domain/shared_helpers/package_paths.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <system_error>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return path.ends_with(e); });
}

bool markdown_or_template(std::string_view path) {
  return ends_with_any(path, {".md", ".md.tmpl"});
}

}  // namespace

std::string plugin_manifest_error(std::string_view detail) {
  return "plugin_nuvra_manifest_invalid:" + std::string(detail);
}

std::vector<double> normalize_scores_to_top(const std::vector<double>& scores, double top) {
  std::vector<double> out;
  out.reserve(scores.size());
  // Scaling by 100 before rounding keeps two decimals: a score of 1 with a top of 3 becomes 33.33,
  // then 33, then 0.33. The top must not be zero, as it divides each score.
  for (double score : scores) out.push_back(std::round(score / top * 100.0) / 100.0);
  return out;
}

std::vector<std::pair<std::string, std::string>> tag_memory_reason(
    const std::vector<std::string>& mentioned, const std::vector<std::string>& readings) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(mentioned.size() + readings.size());
  for (const std::string& item : mentioned) out.emplace_back(item, "mentioned_in_message");
  for (const std::string& item : readings) out.emplace_back(item, "reading_of_the_user");
  return out;
}

std::optional<std::string_view> strip_data_prefix(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  // The result is a view into the caller's text and must not outlive it; "data:" alone gives an
  // empty view, which is not the same as none.
  return text.substr(5);
}

std::optional<std::string> parse_url_field(std::string_view text) {
  // The absolute-URI grammar demands a scheme and has no place for a fragment, so a relative path
  // or a text with a "#" part gives none; an accepted text is returned unchanged, not normalised.
  if (!boost::urls::parse_absolute_uri(text)) return std::nullopt;
  return std::string(text);
}

bool is_agent_document_path(std::string_view path) {
  return path.size() > 6 && path.starts_with("agents/") &&
         ends_with_any(path, {".md", ".md.tmpl", ".yaml"});
}

bool is_asset_image_path(std::string_view path) {
  return path.size() > 6 && path.starts_with("assets/") &&
         ends_with_any(path, {".png", ".svg", ".jpg", ".jpeg", ".webp"});
}

bool is_skill_document_path(std::string_view path) {
  return path.size() > 8 && path.starts_with("skills/") && path.ends_with("/SKILL.md");
}

bool is_command_document_path(std::string_view path) {
  return path.size() > 8 && path.starts_with("commands/") &&
         ends_with_any(path, {".toml", ".md", ".md.tmpl"});
}

bool is_top_level_document_path(std::string_view path) {
  return path.size() > 2 && path.ends_with(".md") && !path.starts_with("skills/") &&
         !path.starts_with("commands/") && !path.starts_with("agents/") &&
         path.find('/') == std::string_view::npos;
}

bool is_skill_entry_path(std::string_view path) {
  // Two slashes mean one folder in between: "skills/a/SKILL.md" passes, while "skills/SKILL.md"
  // has one slash and "skills/a/b/SKILL.md" three.
  return is_skill_document_path(path) && std::count(path.begin(), path.end(), '/') == 2;
}

bool path_not_in_list(const std::vector<std::string>& listed, std::string_view path) {
  // A path that is not a template is accepted even when it is listed itself; the list matters for
  // templates alone.
  if (path.size() <= 4 || !path.ends_with(".tmpl") || listed.empty()) return true;
  // Dropping the five characters of ".tmpl" turns "agents/a.md.tmpl" into "agents/a.md", and the
  // template is rejected when that document is listed.
  const std::string_view bare = path.substr(0, path.size() - 5);
  return std::none_of(listed.begin(), listed.end(),
                      [&](const std::string& p) { return p == bare; });
}

bool is_new_agent_document_path(const std::vector<std::string>& listed, std::string_view path) {
  // The second test leaves out ".yaml", which the first accepts.
  return is_agent_document_path(path) && markdown_or_template(path) &&
         path_not_in_list(listed, path);
}

bool is_new_command_document_path(const std::vector<std::string>& listed, std::string_view path) {
  return is_command_document_path(path) && markdown_or_template(path) &&
         path_not_in_list(listed, path);
}

bool is_brand_asset(std::string_view path, std::string_view name, std::string_view media_type) {
  return path.size() > 6 && path.starts_with("assets/") &&
         (name == "logo" || name == "icon" || name == "composer_icon") &&
         (media_type == "image/png" || media_type == "image/svg+xml");
}

bool plugin_manifest_present(const std::filesystem::path& folder) {
  std::error_code ec;
  // With an error_code, exists() gives false on a failure instead of throwing, so a folder that
  // cannot be read counts as having no manifest.
  return std::filesystem::exists(folder / ".codex-plugin" / "plugin.json", ec) ||
         std::filesystem::exists(folder / "plugin.json", ec);
}

bool is_confirmed_or_active(std::string_view state) {
  return state == "confirmed" || state == "active";
}

bool is_not_export_of(std::string_view line, std::string_view name) {
  if (!line.starts_with("export ")) return true;
  line.remove_prefix(7);
  // The "=" must follow the name directly, so "export KEY_2=x" is not an export of "KEY".
  return !(line.starts_with(name) && line.substr(name.size()).starts_with('='));
}

bool same_text_set(const std::set<std::string>& a, const std::set<std::string>& b) {
  return a == b;
}

std::optional<std::string> copy_unless_taken(std::string_view text,
                                             const std::optional<std::string>& taken) {
  if (taken) return std::nullopt;
  return std::string(text);
}

bool same_key_open(std::string_view record_key, std::string_view target_key, bool closing_present) {
  return record_key == target_key && !closing_present;
}

bool same_key_and_text_open(std::string_view record_key, std::string_view record_text,
                            std::string_view target_key, std::string_view target_text,
                            bool closing_present) {
  return same_key_open(record_key, target_key, closing_present) && record_text == target_text;
}

bool same_key_and_reference_open(std::string_view record_key,
                                 const std::optional<std::string>& record_reference,
                                 std::string_view target_key, std::string_view target_text,
                                 bool closing_present) {
  // An absent reference matches nothing, not even an empty target text.
  return same_key_open(record_key, target_key, closing_present) && record_reference &&
         *record_reference == target_text;
}

bool role_reference_matches(std::string_view record_reference,
                            const std::optional<std::string>& record_secondary,
                            const boost::json::value& record_details, std::string_view key,
                            std::string_view reference,
                            const std::optional<std::string>& secondary) {
  std::string_view own = trim(record_reference);
  if (own.empty() || own != trim(reference)) return false;
  // A wanted secondary that is absent or blank puts no condition on the record, whatever the
  // record holds; once one is wanted, a record without it fails.
  if (secondary && !trim(*secondary).empty()) {
    if (!record_secondary || trim(*record_secondary) != trim(*secondary)) return false;
  }
  const boost::json::object* details = record_details.if_object();
  if (!details) return false;
  const boost::json::value* role = details->if_contains("companyRoleId");
  // The key is compared as given, without trimming, so a key with outer blanks cannot match.
  return role && role->is_string() && trim(std::string_view(role->as_string())) == key;
}

}  // namespace nuvra::domain::shared_helpers
