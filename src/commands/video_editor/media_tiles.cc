// Filmstrip tiles decoded one thumbnail at a time, each moved into place whole.
#include "commands/video_editor/media_tiles.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "commands/video_editor/cache/ingest_cache.h"
#include "domain/shared_helpers/video_media.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;

namespace {

// Renders the filmstrip tile of one timeline clip as a row of JPEG thumbnails. The request is
// hashed into a cache key that names a folder, the visible part of the clip is cut into equal
// slices, and ffmpeg decodes the middle frame of each slice. Thumbnails already in the folder are
// reused when the whole row is there; otherwise the row is decoded again. Each one is written
// under a unique partial name and renamed, so a reader of the final name does not meet a
// half-written image. The files are then read back and returned both as paths and as data URLs.
Status decode_thumbnail(const std::string& ffmpeg, const std::string& source, double seconds,
                        std::uint32_t width, const fs::path& target) {
  const fs::path partial =
      target.parent_path() / fmt::format("{}.{}.partial.jpg", target.stem().string(), new_uuid_v4());
  platform::SpawnRequest spawn;
  spawn.program = ffmpeg;
  spawn.args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error",
                "-ss", fmt::format("{:.6f}", seconds), "-i", source, "-frames:v", "1",
                "-vf", fmt::format("scale={}:-2", width), "-q:v", "4", partial.string()};
  auto run = platform::run_captured(spawn, std::chrono::seconds(60));
  std::error_code ec;
  // A zero exit status is not enough: a seek past the last frame can end without an image, so the
  // partial file must exist too.
  if (!run || !run->status.success() || !fs::exists(partial, ec)) {
    fs::remove(partial, ec);
    // An error with an empty message is reported as a timeout. When ffmpeg did run, its trimmed
    // stderr is the cause, and if that is empty too the requested time had no frame.
    const std::string cause = !run ? (run.error().message.empty() ? std::string("timed out")
                                                                  : run.error().message)
                                   : std::string(trim(run->err));
    return fail("native filmstrip decode failed: {}",
                cause.empty() ? std::string("no frame at the requested time") : cause);
  }
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("native filmstrip decode failed: {}", ec.message());
  }
  return {};
}

}  // namespace

Result<VideoEditorMediaTileResult> render_media_tile(const VideoEditorMediaTileRequest& request) {
  VideoEditorMediaTileResult out;
  out.kind = request.kind;
  // The key covers the serialized request, so another width, viewport or timeline revision gets
  // its own folder. It is set before the kind check, so a non-video answer carries it as well.
  out.cache_key = sha256_hex_of_bytes(to_json_text(request)).substr(0, 24);
  if (request.kind != "video") {
    out.diagnostics.push_back(
        "native waveform tile decode is not available yet; using ingest waveform or web "
        "fallback.");
    return out;
  }
  std::error_code ec;
  // Opening a stream tests read permission, which the file type alone does not show.
  if (!fs::is_regular_file(fs::path(request.path), ec) || !std::ifstream(request.path)) {
    return fail("media tile source is not readable: {}", request.path);
  }
  // The viewport's last frame counts, the clip's end does not.
  const std::uint64_t clip_end = request.clip_start_frame + request.clip_duration_frames;
  const std::uint64_t from = std::max(request.visible_frame_start, request.clip_start_frame);
  // The inclusive viewport end becomes exclusive by adding one; UINT64_MAX is kept as it is
  // because the addition would wrap to 0. With a clip of 90 frames starting at 100 and a viewport
  // of 130 to 400, the range is 130 to min(401, 190) = 190.
  const std::uint64_t to =
      std::min(request.visible_frame_end == UINT64_MAX ? UINT64_MAX : request.visible_frame_end + 1,
               clip_end);
  if (from >= to || !std::isfinite(request.fps) || request.fps <= 0) {
    return fail(std::string("native media tile viewport is outside the clip."));
  }
  const fs::path dir =
      cache::hashed_temp_cache_path("video-preview", request.project_id) / "media-tiles" /
      out.cache_key;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}", ec.message());
  const double frames = static_cast<double>(to - from);
  // The 60 frames from 130 to 190 at 30 fps give 2 thumbnails. A range longer than the maximum
  // keeps the maximum count and spaces the thumbnails wider.
  const auto count = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(frames / request.fps)), 1, kMaxFilmstripThumbnails);
  const std::uint32_t width = std::clamp<std::uint32_t>(request.thumbnail_width.value_or(160), 16, 1920);
  std::vector<fs::path> files;
  bool all_there = true;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(dir / fmt::format("thumb-{:02}.jpg", i));
    // An empty file counts as missing, and one missing thumbnail is enough to decode the whole row
    // again.
    all_there = all_there && fs::is_regular_file(files.back(), ec) && fs::file_size(files.back(), ec) > 0;
  }
  out.cache_hit = all_there;
  if (!all_there) {
    const std::string ffmpeg =
        domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
    for (std::size_t i = 0; i < count; ++i) {
      // The half step picks the middle of each slice: with 2 slices over 130 to 190 the frames are
      // 145 and 175.
      const double timeline_frame =
          static_cast<double>(from) + frames * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
      // Moves from timeline to source frames. With a source in-point of 10 and a clip start of
      // 100, timeline frame 145 is source frame 55, or 1.833333 s at 30 fps.
      const double source_frame = static_cast<double>(request.source_in_frame.value_or(0)) +
                                  timeline_frame - static_cast<double>(request.clip_start_frame);
      // The first failure ends the request. Thumbnails decoded before it stay in the folder, but
      // the incomplete row is not taken as a hit next time.
      NUVRA_TRY(decode_thumbnail(ffmpeg, request.path, source_frame / request.fps, width, files[i]));
    }
    out.diagnostics.push_back("native filmstrip tile decoded with ffmpeg");
  }
  for (const fs::path& file : files) {
    auto bytes = storage::read_file_if_exists(file);
    if (!bytes || !*bytes) return fail("native filmstrip decode failed: cannot read {}", file.string());
    out.filmstrip_paths.push_back(file.string());
    out.filmstrip_data_urls.push_back("data:image/jpeg;base64," + base64_encode(**bytes));
  }
  return out;
}

}  // namespace nuvra::commands::video_editor
