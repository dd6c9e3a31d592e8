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

// The first 24 hex digits of the SHA-256 of the trimmed address.
std::string remote_media_key(std::string_view url);
// The first file of the listing whose name without extension is the key.
std::optional<fs::path> find_kept_download(const std::vector<fs::directory_entry>& listing,
                                           std::string_view key);
// The video of a web address: the copy kept in `project_folder` under its key when there is one,
// else the newest video of "<folder>/media", else fetched there by yt-dlp; with a project folder
// the download is then moved into it (kept in the cache when that fails).
Result<fs::path> download_remote_media_to_cache(std::string_view url, const fs::path& folder,
                                                const std::optional<fs::path>& project_folder);

std::string serialize_reference_breakdown(const VideoReferenceBreakdown& breakdown);

// `source` is a local path or an "http://" / "https://" address, already trimmed.
Result<VideoReferenceBreakdown> build_reference_breakdown(std::string_view source);

}  // namespace nuvra::commands::video_editor::reference_breakdown
