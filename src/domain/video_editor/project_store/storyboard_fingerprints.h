// Fingerprints of the media behind a video project's storyboard: for every image or video
// asset the timeline shows, the SHA-256 of the digests of its media files, so a caller can tell
// whether the media it reviewed is still the media there. Only files inside the project's
// workspace root are read; nothing is written.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

// A local path from a media reference: a "file://" URL (no host or "localhost"; another host
// gives a UNC path "//host/..."), or a path that begins with "/", "./", "../" or a drive letter.
// Anything else (a bare name, a web URL) gives nothing.
std::optional<std::filesystem::path> resolve_storyboard_local_path(std::string_view reference);

// The lowercase hex SHA-256 of one media file, which must resolve to a regular file inside the
// canonical root: "storyboard_media_outside_project"; "storyboard_media_unavailable" when it
// cannot be resolved, opened or read.
Result<std::string> storyboard_media_file_digest(const std::filesystem::path& canonical_root,
                                                 const std::filesystem::path& path);

// Asset id to fingerprint (64 lowercase hex digits), ids in ascending byte order; the first
// failure answers its bare code ("storyboard_timeline_invalid", "storyboard_asset_missing", ...).
Result<std::map<std::string, std::string>> compute_storyboard_media_fingerprints(
    const std::filesystem::path& workspace_root, const boost::json::value& document);

}  // namespace nuvra::domain::video_editor::project_store
