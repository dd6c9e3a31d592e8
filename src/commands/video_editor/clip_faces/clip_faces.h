// Where faces appear in chosen time ranges of a source video: frames extracted by ffmpeg at two
// a second into a private temporary folder, handed to the frame analyzer's face detection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "domain/video_records/ingest_records.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::clip_faces {

inline constexpr std::size_t kMaxClipFaceRanges = 40;
inline constexpr double kMaxClipFaceRangeSeconds = 120;

struct VideoEditorClipFaceRange {
  double start_seconds = 0;
  double end_seconds = 0;
};
NUVRA_RECORD(VideoEditorClipFaceRange, "VideoEditorClipFaceRange",
             field("startSeconds", &T::start_seconds), field("endSeconds", &T::end_seconds))

struct VideoEditorClipFaceSample {
  double time_seconds = 0;
  std::vector<domain::video_records::VideoEditorFrameFaceCue> faces;
};
NUVRA_RECORD(VideoEditorClipFaceSample, "VideoEditorClipFaceSample",
             field("timeSeconds", &T::time_seconds), field("faces", &T::faces))

// The body of `video_editor_sample_clip_faces`.
Result<std::vector<VideoEditorClipFaceSample>> sample_clip_faces(
    const std::filesystem::path& source, std::uint32_t source_width, std::uint32_t source_height,
    const std::vector<VideoEditorClipFaceRange>& ranges);

}  // namespace nuvra::commands::video_editor::clip_faces
