// The render job's note record and the check of a rendered file: ffprobe reads the file into a
// `VideoEditorRenderJobOutputValidation`, then the render worker's own two checks (audio turned
// off, duration against the timeline) may fail it further.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

struct VideoEditorRenderJobDiagnostic {
  std::string level;  // "info", "warning" or "error"
  std::string code;
  std::string message;
  friend bool operator==(const VideoEditorRenderJobDiagnostic&,
                         const VideoEditorRenderJobDiagnostic&) = default;
};
NUVRA_RECORD(VideoEditorRenderJobDiagnostic, "VideoEditorRenderJobDiagnostic",
             field("level", &T::level), field("code", &T::code), field("message", &T::message))

struct VideoEditorRenderJobOutputValidation {
  bool passed = false;
  std::string checked_at;
  std::string validator;
  std::optional<std::string> container;
  std::optional<std::string> format_name;
  std::optional<double> duration_seconds;
  std::uint32_t video_streams = 0;
  std::uint32_t audio_streams = 0;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> output_sha256;  // set only when the check itself passed
  std::vector<VideoEditorRenderJobDiagnostic> diagnostics;
  friend bool operator==(const VideoEditorRenderJobOutputValidation&,
                         const VideoEditorRenderJobOutputValidation&) = default;
};
NUVRA_RECORD(VideoEditorRenderJobOutputValidation, "VideoEditorRenderJobOutputValidation",
             field("passed", &T::passed), field("checkedAt", &T::checked_at),
             field("validator", &T::validator), field("container", &T::container),
             field("formatName", &T::format_name), field("durationSeconds", &T::duration_seconds),
             field("videoStreams", &T::video_streams), field("audioStreams", &T::audio_streams),
             field("sizeBytes", &T::size_bytes), field("outputSha256", &T::output_sha256),
             field("diagnostics", &T::diagnostics))

inline constexpr std::string_view kRenderOutputFailedValidation =
    "Rendered output failed validation.";

// Checks the produced file with ffprobe (NUVRA_VIDEO_FFPROBE when set and not blank, else
// "ffprobe"). Errors: "ffprobe validation unavailable: {cause}" when ffprobe cannot start, and
// kRenderOutputFailedValidation when a passing file cannot be read for its digest.
Result<VideoEditorRenderJobOutputValidation> validate_render_output(
    const std::filesystem::path& path, const std::optional<std::string>& container,
    bool expects_audio);

// The worker's check against the effective encode options' `audioEnabled`.
void check_render_output_audio_disabled(VideoEditorRenderJobOutputValidation& validation,
                                        std::optional<bool> audio_enabled);
// The worker's check of the measured duration against `timelineDurationFrames` / `fps` (an fps
// below 1 counts as 1), with the larger of two frames and 0.75 seconds as the tolerance.
void check_render_output_duration(VideoEditorRenderJobOutputValidation& validation,
                                  std::optional<double> fps,
                                  std::optional<double> timeline_duration_frames);

// The message the failed job carries: the first error note's, else
// kRenderOutputFailedValidation.
std::string render_output_failure_message(const VideoEditorRenderJobOutputValidation& validation);

}  // namespace nuvra::domain::video_records
