// GET "/live-artifacts…": a local client reads live artifacts without the desktop program —
// the recent list, one artifact, its versions, its current and version files and a finished
// event stream of the artifact, its refresh budget and its latest refreshes. Reads only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {
struct LiveArtifactRecord;
struct LiveArtifactVersion;
}  // namespace nuvra::domain::live_artifacts

namespace nuvra::tavrel {

// A refusal of these routes: answered as plain text with its status.
struct ApiError {
  int status = 500;
  std::string message;
};
template <class T>
using ApiResult = std::expected<T, ApiError>;

// The path without its leading and trailing "/", and its segments split at every "/" (empty
// pieces count).
std::string_view trimmed_route_path(std::string_view path);
std::vector<std::string_view> route_segments(std::string_view trimmed);

// The whole file; `missing` (404) when neither the file nor its metadata can be read, else
// `failed` (500) followed by the system's text.
ApiResult<std::string> read_route_file(const std::filesystem::path& path, std::string_view missing,
                                       std::string_view failed);

// Percent-decoding of one path segment; the result must be UTF-8.
ApiResult<std::string> decode_path_segment(std::string_view segment);

boost::json::value live_artifact_json(const domain::live_artifacts::LiveArtifactRecord& record);
boost::json::value live_artifact_version_json(
    const domain::live_artifacts::LiveArtifactVersion& version);
// {"keys": the top-level member names sorted, "redacted": true}; no value is copied.
boost::json::value redacted_json_summary(const boost::json::value& value);

std::string handle_live_artifact_get(std::string_view path,
                                     const std::optional<std::string>& allowed_origin);

// The permission check of a refresh: every source read_auto and none writing; else the 403
// answer body's details, {"blockedSources": [...]}.
std::optional<boost::json::value> blocked_refresh_sources(const boost::json::value& sources,
                                                          bool& not_an_array);

// POST "/live-artifacts/<id>/refresh": a dry run, or a refresh of sources that only read.
std::string handle_live_artifact_refresh(std::string_view path, std::string_view body,
                                         const std::optional<std::string>& allowed_origin);

}  // namespace nuvra::tavrel
