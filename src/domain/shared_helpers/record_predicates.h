// Predicates and lookups that other areas pass to their list searches and filters (video
// delivery evidence and web media, workflow agent steps, the operations view, spreadsheet cell
// styles, browser automation), so each rule has one definition. A JSON member that is missing
// compares as JSON null.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::video_editor::web_media {
struct WebMediaType;
}  // namespace nuvra::domain::video_editor::web_media

namespace nuvra::domain::shared_helpers {

// The item's file under "Artifacts/web" of the project, only when its "hash" is "sha256:" and 64
// hex digits, its "mimeType" and "kind" name a web media type, its "uri" is exactly that file's
// path, nothing on the way is a link or a parent step, and the content hashes to those digits.
std::optional<std::filesystem::path> resolve_web_media_file(
    const std::filesystem::path& project_folder, const boost::json::value& item);

// The item's "mimeType" and "kind" are the row's.
bool web_media_type_row_matches(const boost::json::value& item,
                                const video_editor::web_media::WebMediaType& row);

// The candidate's "id" equals the target's "assetRef" (both missing counts as equal).
bool item_id_matches_asset_ref(const boost::json::value& candidate,
                               const boost::json::value& target);

// The candidate's "metadata" has "referenceOnly" true, and its "inputRole", "sourceJobId" and
// "sourceArtifactId" equal the target's "role", "sourceJobId" and "sourceArtifactId".
bool reference_input_matches(const boost::json::value& candidate, const boost::json::value& target);

// The two records' "id" values are equal JSON values: numbers by value, strings by bytes, arrays
// and objects member by member; a record that is no object, or has no "id", has null.
bool record_ids_match(const boost::json::value& a, const boost::json::value& b);
// The artifact's text "id" and the text "title" of its "metadata", when both are there.
std::optional<std::pair<std::string, std::string>> artifact_title_pair(
    const boost::json::value& artifact);

// The text of "beatId", viewed in the value; none when missing or not text.
std::optional<std::string_view> beat_id_of(const boost::json::value& value);
// A copy of the text of "workflowId"; none when missing or not text.
std::optional<std::string> workflow_id_of(const boost::json::value& value);

// The trimmed text of the primary member, or of the fallback member only when the primary one
// is missing; none when the value is no object, the member is no text or it is blank.
std::optional<std::string> nonblank_string_field(const boost::json::value& value,
                                                 std::string_view primary_key,
                                                 std::string_view fallback_key);
// The caller's two values carried along with that text.
template <class A, class B>
std::optional<std::tuple<A, B, std::string>> first_nonblank_string_field(
    const boost::json::value& value, std::string_view primary_key, std::string_view fallback_key,
    A first, B second) {
  std::optional<std::string> text = nonblank_string_field(value, primary_key, fallback_key);
  if (!text) return std::nullopt;
  return std::tuple<A, B, std::string>(std::move(first), std::move(second), std::move(*text));
}

// False when the markup attribute text begins with a listed name, "=" and a double quote.
bool attribute_name_not_listed(std::span<const std::string_view> names, std::string_view attribute);

// True unless the status is "completed", "success", "waiting_approval" or "running".
bool status_is_not_success_or_active(std::string_view status);

// A record without an end marker, with the status "active", whose id is in the set.
bool is_listed_active_record(const std::set<std::string, std::less<>>& ids, std::string_view id,
                             std::string_view status, bool has_end_marker);

}  // namespace nuvra::domain::shared_helpers
