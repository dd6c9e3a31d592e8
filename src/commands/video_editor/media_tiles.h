// The filmstrip tile of one timeline clip: its visible part decoded into JPEG thumbnails with
// ffmpeg and kept in the preview cache under a key of the whole request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

struct VideoEditorMediaTileRequest {
  std::string project_id;
  std::string asset_id;
  std::string path;
  std::string kind;
  double fps = 0;
  std::uint64_t clip_start_frame = 0;
  std::uint64_t clip_duration_frames = 0;
  std::optional<std::uint64_t> source_in_frame;
  std::uint64_t visible_frame_start = 0;
  std::uint64_t visible_frame_end = 0;
  std::optional<std::uint32_t> thumbnail_width;
  std::optional<std::uint32_t> waveform_bucket_count;
  std::optional<std::string> timeline_revision;
  friend bool operator==(const VideoEditorMediaTileRequest&,
                         const VideoEditorMediaTileRequest&) = default;
};
NUVRA_RECORD(VideoEditorMediaTileRequest, "VideoEditorMediaTileRequest",
             field("projectId", &T::project_id), field("assetId", &T::asset_id),
             field("path", &T::path), field("kind", &T::kind), field("fps", &T::fps),
             field("clipStartFrame", &T::clip_start_frame),
             field("clipDurationFrames", &T::clip_duration_frames),
             field("sourceInFrame", &T::source_in_frame),
             field("visibleFrameStart", &T::visible_frame_start),
             field("visibleFrameEnd", &T::visible_frame_end),
             field("thumbnailWidth", &T::thumbnail_width),
             field("waveformBucketCount", &T::waveform_bucket_count),
             field("timelineRevision", &T::timeline_revision))

struct VideoEditorMediaTileResult {
  std::string kind;
  std::string cache_key;
  bool cache_hit = false;
  std::vector<std::string> filmstrip_paths;
  std::vector<std::string> filmstrip_data_urls;
  std::vector<double> waveform_peaks;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(VideoEditorMediaTileResult, "VideoEditorMediaTileResult", field("kind", &T::kind),
             field("cacheKey", &T::cache_key), field("cacheHit", &T::cache_hit),
             field("filmstripPaths", &T::filmstrip_paths),
             field("filmstripDataUrls", &T::filmstrip_data_urls),
             field("waveformPeaks", &T::waveform_peaks), field("diagnostics", &T::diagnostics))

// At most this many thumbnails a tile, one a second of the clip's visible part.
inline constexpr std::size_t kMaxFilmstripThumbnails = 12;

// Kind "video": the thumbnails, from the cache when every one is there. Any other kind: no
// tile, and the interface falls back on the ingest waveform. Errors: "media tile source is not
// readable: {path}", "native media tile viewport is outside the clip.", a folder creation
// error's text, "native filmstrip decode failed: {cause}".
Result<VideoEditorMediaTileResult> render_media_tile(const VideoEditorMediaTileRequest& request);

}  // namespace nuvra::commands::video_editor
