// The video editor preview's records at the invoke boundary: the keyframes and transitions a
// composition animates with, the small records a frame request nests (output options, a
// layer's transition, a karaoke word), the session seek input, and the frame and session
// answers. Unknown keys are skipped; the renderer gives the values their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::video_records {

// Only clipId and frame are required in the object form. The other values are optional so that an
// absent one stays distinct from 0: a keyframe without opacity is not one with opacity 0.
struct VideoEditorCompositionKeyframe {
  std::string clip_id;
  // The initial 0 serves code that builds the struct directly. It is no fallback for reading,
  // where a missing frame is an error. Being unsigned, the field also refuses -1, and 12.0 is
  // refused as a floating point number.
  std::uint64_t frame = 0;
  std::optional<std::string> easing;
  std::optional<std::string> fit;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> scale;
  std::optional<double> rotation;
  std::optional<double> opacity;
  std::optional<double> crop_left;
  std::optional<double> crop_right;
  std::optional<double> crop_top;
  std::optional<double> crop_bottom;
  friend bool operator==(const VideoEditorCompositionKeyframe&,
                         const VideoEditorCompositionKeyframe&) = default;
};
// The array form is positional, so the order of these fields is part of the format. It needs all
// 13 elements, with null for unset ones; a bare ["c",12] is refused. A new or moved field changes
// which arrays are accepted.
NUVRA_RECORD(VideoEditorCompositionKeyframe, "VideoEditorCompositionKeyframe",
             field("clipId", &T::clip_id), field("frame", &T::frame), field("easing", &T::easing),
             field("fit", &T::fit), field("x", &T::x), field("y", &T::y), field("scale", &T::scale),
             field("rotation", &T::rotation), field("opacity", &T::opacity),
             field("cropLeft", &T::crop_left), field("cropRight", &T::crop_right),
             field("cropTop", &T::crop_top), field("cropBottom", &T::crop_bottom))

struct VideoEditorCompositionTransition {
  std::string id;
  std::string kind;
  // The track and both clips are referred to by id only. Reading does not check that they exist or
  // that the two clips differ.
  std::string track_id;
  std::string from_clip_id;
  std::string to_clip_id;
  // Cut and duration are both required whole numbers. No relation between them is checked here, so
  // a duration of 0 also reads.
  std::uint64_t cut_frame = 0;
  std::uint64_t duration_frames = 0;
  // Three states: true, false, or none when the key is absent. Text such as "true" is refused, not
  // converted.
  std::optional<bool> supported_by_composition_spec;
  // Held unchanged; JSON null reads as none.
  std::optional<boost::json::value> params;
  friend bool operator==(const VideoEditorCompositionTransition&,
                         const VideoEditorCompositionTransition&) = default;
};
// The two optional fields come last but still count in the array form, which needs all 9 elements.
// An array that stops after durationFrames has 7 and is refused.
NUVRA_RECORD(VideoEditorCompositionTransition, "VideoEditorCompositionTransition",
             field("id", &T::id), field("kind", &T::kind), field("trackId", &T::track_id),
             field("fromClipId", &T::from_clip_id), field("toClipId", &T::to_clip_id),
             field("cutFrame", &T::cut_frame), field("durationFrames", &T::duration_frames),
             field("supportedByCompositionSpec", &T::supported_by_composition_spec),
             field("params", &T::params))

// An object with neither key is accepted; the array form takes 0 to 2 elements.
struct VideoEditorPreviewFrameOutput {
  // Any text reads as a format; no list of known names is applied at this point.
  std::optional<std::string> format;
  // The JSON key is "inline", which is a reserved word in C++, so the member needs another name.
  std::optional<bool> inline_frame;
  friend bool operator==(const VideoEditorPreviewFrameOutput&,
                         const VideoEditorPreviewFrameOutput&) = default;
};
// With optional_tail() an array may stop early: [] and ["png"] read with the rest unset. Without
// it a short array would be refused, as it is for the other records here. A third element is still
// an error.
NUVRA_RECORD(VideoEditorPreviewFrameOutput, "VideoEditorPreviewFrameOutput",
             field("format", &T::format), field("inline", &T::inline_frame), optional_tail())

struct VideoEditorPreviewLayerTransition {
  std::string id;
  std::string kind;
  // Required like the other four fields, and held as free text, so an unknown role is not refused
  // on reading.
  std::string role;
  std::uint64_t frame = 0;
  std::uint64_t frames = 0;
  friend bool operator==(const VideoEditorPreviewLayerTransition&,
                         const VideoEditorPreviewLayerTransition&) = default;
};
// Both `frame` and `frames` are keys, one letter apart. Because each is required, leaving one out
// is an error and not a silent 0.
NUVRA_RECORD(VideoEditorPreviewLayerTransition, "VideoEditorPreviewLayerTransition",
             field("id", &T::id), field("kind", &T::kind), field("role", &T::role),
             field("frame", &T::frame), field("frames", &T::frames))

struct KaraokeWord {
  std::string text;
  // Signed, unlike the frame numbers in the other records: a word may start at -40. The largest
  // value is 9223372036854775807, and one more is refused. Nothing here requires `from` to be at
  // or before `to`.
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const KaraokeWord&, const KaraokeWord&) = default;
};
NUVRA_RECORD(KaraokeWord, "KaraokeWord", field("text", &T::text), field("from", &T::from),
             field("to", &T::to))

struct VideoEditorPreviewSessionSeekInput {
  std::string session_id;
  // Read without an upper bound, since this record does not know the length of the composition.
  std::uint64_t playhead_frame = 0;
  friend bool operator==(const VideoEditorPreviewSessionSeekInput&,
                         const VideoEditorPreviewSessionSeekInput&) = default;
};
NUVRA_RECORD(VideoEditorPreviewSessionSeekInput, "VideoEditorPreviewSessionSeekInput",
             field("sessionId", &T::session_id), field("playheadFrame", &T::playhead_frame))

struct VideoEditorPreviewFrameResult {
  std::string frame_path;
  // When there is no value the key is still written, as "frameDataUrl":null, so a reader of the
  // answer finds it in either case.
  std::optional<std::string> frame_data_url;
  std::uint64_t frame_ms = 0;
  bool cache_hit = false;
  std::uint64_t layer_count = 0;
  // Plain strings here, while the session answers carry diagnostics with a level, code and
  // message.
  std::vector<std::string> diagnostics;
};
// Answers are written in this field order. Tests compare the full text, so moving a field changes
// their expected output.
NUVRA_RECORD(VideoEditorPreviewFrameResult, "VideoEditorPreviewFrameResult",
             field("framePath", &T::frame_path), field("frameDataUrl", &T::frame_data_url),
             field("frameMs", &T::frame_ms), field("cacheHit", &T::cache_hit),
             field("layerCount", &T::layer_count), field("diagnostics", &T::diagnostics))

struct VideoEditorPreviewCapabilities {
  // Each flag starts false, so a capability that is never set is reported as unavailable and not
  // left out of the answer.
  bool overlay = false;
  bool drawtext = false;
  bool rotate = false;
  bool scale = false;
  bool crop = false;
  bool format = false;
  bool volume = false;
  bool amix = false;
};
NUVRA_RECORD(VideoEditorPreviewCapabilities, "VideoEditorPreviewCapabilities",
             field("overlay", &T::overlay), field("drawtext", &T::drawtext),
             field("rotate", &T::rotate), field("scale", &T::scale), field("crop", &T::crop),
             field("format", &T::format), field("volume", &T::volume), field("amix", &T::amix))

struct VideoEditorPreviewDiagnostic {
  // Level and code are free text, so a misspelled value is written as it stands.
  std::string level;
  std::string code;
  std::string message;
};
NUVRA_RECORD(VideoEditorPreviewDiagnostic, "VideoEditorPreviewDiagnostic",
             field("level", &T::level), field("code", &T::code), field("message", &T::message))

struct VideoEditorPreviewSessionCreateResult {
  std::string session_id;
  // Held by value, so the capability and diagnostic structs must be complete before this point in
  // the header.
  VideoEditorPreviewCapabilities capabilities;
  std::vector<VideoEditorPreviewDiagnostic> diagnostics;
};
NUVRA_RECORD(VideoEditorPreviewSessionCreateResult, "VideoEditorPreviewSessionCreateResult",
             field("sessionId", &T::session_id), field("capabilities", &T::capabilities),
             field("diagnostics", &T::diagnostics))

// Where a preview session stands: its state, the playhead's time and the session's diagnostics.
struct VideoEditorPreviewSessionStatus {
  std::string session_id;
  // Free text with no default, so a status that is never set is written as an empty string.
  std::string status;
  std::uint64_t frame_ms = 0;
  std::uint64_t dropped_frames = 0;
  std::vector<VideoEditorPreviewDiagnostic> diagnostics;
};
NUVRA_RECORD(VideoEditorPreviewSessionStatus, "VideoEditorPreviewSessionStatus",
             field("sessionId", &T::session_id), field("status", &T::status),
             field("frameMs", &T::frame_ms), field("droppedFrames", &T::dropped_frames),
             field("diagnostics", &T::diagnostics))

}  // namespace nuvra::domain::video_records
