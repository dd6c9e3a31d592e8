// The breakdown of a reference video into shots, cuts, stills, colours and motion, cached by
// the digest of the video's bytes below the data directory's temp folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/video_editor/reference_breakdown/reference_motion.h"
#include "commands/video_editor/reference_breakdown/reference_shots.h"
#include "domain/video_records/reference_breakdown.h"

namespace nuvra::commands::video_editor::reference_breakdown {

using domain::video_records::kReferenceBreakdownSchema;
using domain::video_records::VideoReferenceBreakdown;
using domain::video_records::VideoReferenceShot;
using domain::video_records::VideoReferenceShotFrames;

struct ReferenceProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string frame_rate;
  double fps = 0;
  double duration = 0;
};

// "<data>/temp/video-reference".
fs::path reference_cache_dir();

// Reads ffprobe's JSON answer for the first video stream and the container.
Result<ReferenceProbe> read_reference_probe(std::string_view ffprobe_json);
Result<ReferenceProbe> probe_reference_video(const fs::path& video);

std::string serialize_reference_breakdown(const VideoReferenceBreakdown& breakdown);

// `source` is a local path or an "http://" / "https://" address, already trimmed.
Result<VideoReferenceBreakdown> build_reference_breakdown(std::string_view source);

}  // namespace nuvra::commands::video_editor::reference_breakdown
