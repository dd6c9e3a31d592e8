// The breakdown of a reference video into shots, cuts, stills, colours and motion, cached by
// the digest of the video's bytes below the data directory's temp folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/video_editor/reference_breakdown/reference_motion.h"
#include "commands/video_editor/reference_breakdown/reference_shots.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor::reference_breakdown {

inline constexpr std::string_view kReferenceBreakdownSchema = "nuvra.video.reference-breakdown.v2";

struct VideoReferenceShotFrames {
  std::optional<std::string> first, middle, last, strip;
  friend bool operator==(const VideoReferenceShotFrames&,
                         const VideoReferenceShotFrames&) = default;
};
NUVRA_RECORD(VideoReferenceShotFrames, "VideoReferenceShotFrames", field("first", &T::first),
             field("middle", &T::middle), field("last", &T::last), field("strip", &T::strip))

struct VideoReferenceShot {
  std::uint32_t index = 0;
  double from = 0;
  double to = 0;
  std::string cut_in;
  VideoReferenceShotFrames frames;
  std::vector<VideoReferenceSwatch> palette;
  std::optional<std::string> background;
  std::optional<VideoReferenceMotion> motion;
  friend bool operator==(const VideoReferenceShot&, const VideoReferenceShot&) = default;
};
NUVRA_RECORD(VideoReferenceShot, "VideoReferenceShot", field("index", &T::index),
             field("from", &T::from), field("to", &T::to), field("cutIn", &T::cut_in),
             field("frames", &T::frames), field("palette", &T::palette),
             field("background", &T::background), field("motion", &T::motion))

struct VideoReferenceBreakdown {
  std::string schema_version;
  std::string source_path;
  std::optional<std::string> source_url;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string frame_rate;
  double fps = 0;
  double duration_seconds = 0;
  std::string frames_dir;
  std::vector<VideoReferenceShot> shots;
  std::vector<double> dropped_cuts;
  std::vector<std::string> diagnostics;
  friend bool operator==(const VideoReferenceBreakdown&, const VideoReferenceBreakdown&) = default;
};
NUVRA_RECORD(VideoReferenceBreakdown, "VideoReferenceBreakdown",
             field("schemaVersion", &T::schema_version), field("sourcePath", &T::source_path),
             field("sourceUrl", &T::source_url), field("sha256", &T::sha256),
             field("width", &T::width), field("height", &T::height),
             field("frameRate", &T::frame_rate), field("fps", &T::fps),
             field("durationSeconds", &T::duration_seconds), field("framesDir", &T::frames_dir),
             field("shots", &T::shots), field("droppedCuts", &T::dropped_cuts),
             field("diagnostics", &T::diagnostics))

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

// The video of a web address fetched with yt-dlp into "<folder>/media"; the produced file.
Result<fs::path> download_remote_media_to_cache(std::string_view url, const fs::path& folder);

std::string serialize_reference_breakdown(const VideoReferenceBreakdown& breakdown);

// `source` is a local path or an "http://" / "https://" address, already trimmed.
Result<VideoReferenceBreakdown> build_reference_breakdown(std::string_view source);

}  // namespace nuvra::commands::video_editor::reference_breakdown
