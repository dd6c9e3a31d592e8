// One-line helpers and predicates of neighbouring features: the plugin store's manifest error
// and package path classes, score normalisation of the video editor's web media search,
// memory reason tags, the data URL prefix, URL fields of update and notice records, and the
// record predicates of the role runtime, memory readings, channel configuration and assets.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::shared_helpers {

// "plugin_nuvra_manifest_invalid:" directly followed by the detail.
std::string plugin_manifest_error(std::string_view detail);
// Each score over the top score, as a fraction rounded to two decimals (the top one 1.0).
std::vector<double> normalize_scores_to_top(const std::vector<double>& scores, double top);
// The first list's items with "mentioned_in_message", then the second's with
// "reading_of_the_user", each in order.
std::vector<std::pair<std::string, std::string>> tag_memory_reason(
    const std::vector<std::string>& mentioned, const std::vector<std::string>& readings);
// The text after a leading "data:" (exactly those five characters), else none.
std::optional<std::string_view> strip_data_prefix(std::string_view text);
// The text when it parses as an absolute URL, else none.
std::optional<std::string> parse_url_field(std::string_view text);

// Package paths of a plugin import, relative, "/"-separated.
bool is_agent_document_path(std::string_view path);
bool is_asset_image_path(std::string_view path);
bool is_skill_document_path(std::string_view path);
bool is_command_document_path(std::string_view path);
bool is_top_level_document_path(std::string_view path);
// skills/<name>/SKILL.md exactly.
bool is_skill_entry_path(std::string_view path);
// True unless the path is a ".tmpl" (longer than 4 characters) whose name without ".tmpl" is
// listed; an empty list accepts everything.
bool path_not_in_list(const std::vector<std::string>& listed, std::string_view path);
// An agent (or command) document in ".md" or ".md.tmpl" that path_not_in_list accepts.
bool is_new_agent_document_path(const std::vector<std::string>& listed, std::string_view path);
bool is_new_command_document_path(const std::vector<std::string>& listed, std::string_view path);

// "assets/" then more, named "logo", "icon" or "composer_icon", in PNG or SVG.
bool is_brand_asset(std::string_view path, std::string_view name, std::string_view media_type);
// ".codex-plugin/plugin.json" or "plugin.json" in the folder.
bool plugin_manifest_present(const std::filesystem::path& folder);
// State exactly "confirmed" or "active".
bool is_confirmed_or_active(std::string_view state);
// The line does not begin with "export <name>=".
bool is_not_export_of(std::string_view line, std::string_view name);
// The same texts in the same order.
bool same_text_set(const std::set<std::string>& a, const std::set<std::string>& b);
// A copy of the text when nothing is taken yet.
std::optional<std::string> copy_unless_taken(std::string_view text,
                                             const std::optional<std::string>& taken);

// The role runtime's record tests, over the fields the record gives. "Open" means the record's
// closing field (a different one per record kind) is absent.
// Same key, and open.
bool same_key_open(std::string_view record_key, std::string_view target_key, bool closing_present);
// Same key, a second text equal to the target's first text, and open.
bool same_key_and_text_open(std::string_view record_key, std::string_view record_text,
                            std::string_view target_key, std::string_view target_text,
                            bool closing_present);
// Same key, an optional reference present and equal to the target's first text, and open.
bool same_key_and_reference_open(std::string_view record_key,
                                 const std::optional<std::string>& record_reference,
                                 std::string_view target_key, std::string_view target_text,
                                 bool closing_present);
// The record's trimmed reference is not blank and equals the wanted one (trimmed); a wanted
// secondary reference that is not blank must equal the record's, both trimmed; and the
// details are an object whose "companyRoleId" text, trimmed, is the key.
bool role_reference_matches(std::string_view record_reference,
                            const std::optional<std::string>& record_secondary,
                            const boost::json::value& record_details, std::string_view key,
                            std::string_view reference,
                            const std::optional<std::string>& secondary);

}  // namespace nuvra::domain::shared_helpers
