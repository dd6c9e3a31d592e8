// The render lock a request may carry (a video project, one of its revisions and the project
// document of that revision), checked against itself, the request and the render XML, and the
// JSON rules every render digest relies on: JSON equality, the canonical text and its SHA-256,
// and the identifiers of renders and render jobs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_records/render_job.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorStartRenderJobInput;

// The same value with every object's members in ascending key order.
boost::json::value canonical_json(const boost::json::value& value);
// SHA-256 (lower-case hex) of the compact, key-sorted text.
Result<std::string> canonical_json_sha256(const boost::json::value& value);
// Same type and content; an integer never equals a float; objects compare as sets of members.
bool json_equal(const boost::json::value& a, const boost::json::value& b);
// Any JSON number as a double; none for another kind.
std::optional<double> json_number(const boost::json::value& value);
// The member, or null when it is missing or `value` is no object.
const boost::json::value& json_member_or_null(const boost::json::value& value,
                                              std::string_view key);

// 1 to 240 bytes of ASCII letters, digits, ":", "-", "_" or ".", starting with a letter or digit.
bool is_render_identifier(std::string_view text);
// A render identifier of at most 160 bytes without ":".
bool is_render_job_id(std::string_view text);
// 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);

// The request as one JSON object; absent optional members are null.
boost::json::value render_request_json(const VideoEditorStartRenderJobInput& request);

// True when the metadata is an object with any of the revision, content hash or snapshot members.
bool render_request_is_locked(const VideoEditorStartRenderJobInput& request);

// None for an unlocked request; else the snapshot of a lock that holds. Errors:
// "video_render_lock_audio_mix_unverified", "video_render_lock_mp4_required",
// "video_render_lock_invalid" and the projection check's
// "video_render_snapshot_projection_mismatch".
Result<std::optional<boost::json::value>> derive_render_lock(
    const VideoEditorStartRenderJobInput& request);

}  // namespace nuvra::commands::video_editor
