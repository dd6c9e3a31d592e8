// Downloads of web media into the video editor's caches.
#include "commands/video_editor/remote_media_cache.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/render_sources.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;

namespace {

// Captions are small; a site that does not answer within this is taken as having none.
constexpr std::chrono::minutes kCaptionTimeout{2};

// yt-dlp tries the alternatives between slashes from left to right: a single mp4 with sound, then
// separate streams to merge, then looser choices. The question mark in "<=?" also admits formats
// whose height is unknown. The final "worst" has no height limit, so a site with only large
// formats still yields a sample.
constexpr std::string_view kAnalysisSampleSelector =
    "best[height<=?480][ext=mp4]/bestvideo[height<=?480][ext=mp4]+bestaudio[ext=m4a]/"
    "best[height<=?480]/worst[ext=mp4]/worst";

// The list holds video containers only, so an audio-only m4a is not taken for the video.
std::optional<fs::path> newest_video(const fs::path& dir) {
  return find_newest_media_file(dir, {"mp4", "webm", "mov", "mkv", "m4v"});
}

// The newest video of `dir`, else one yt-dlp fetches there as "source.<ext>".
Result<fs::path> cached_or_fetched(std::string_view url, const fs::path& dir,
                                   std::string_view format_selector) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // The cache is checked before yt-dlp is looked up, so a cached video is served even where the
  // tool is not installed. The check does not look at the address, so a folder must serve one
  // address only.
  if (auto cached = newest_video(dir)) return *cached;
  auto yt_dlp = resolve_yt_dlp_executable();
  if (!yt_dlp) return fail("yt-dlp is not installed or NUVRA_VIDEO_YT_DLP is not configured");
  platform::SpawnRequest command;
  command.program = yt_dlp->string();
  append_yt_dlp_ffmpeg_location(command.args);
  push_yt_dlp_request_headers(command.args, url, *yt_dlp);
  // "--" ends the options, so an address is never read as one.
  command.args.insert(command.args.end(),
                      {"--no-playlist", "-f", std::string(format_selector), "--merge-output-format",
                       "mp4", "-o", (dir / "source.%(ext)s").string(), "--", std::string(url)});
  auto run = run_ingest_tool(command, std::nullopt);
  // This branch is for a tool that gave no exit status to judge, such as one that timed out; a run
  // that ended with an error code is handled further down.
  if (!run) {
    const std::string cause = run.error().kind == platform::CaptureFailure::Kind::kTimedOut
                                  ? "timed out"
                                  : run.error().message;
    return fail("spawn yt-dlp media cache failed: " + cause);
  }
  // A video merged before a late failure is still the download.
  if (auto cached = newest_video(dir)) return *cached;
  constexpr std::string_view kFallback =
      "yt-dlp completed but did not produce a cacheable media file";
  if (run->status.success()) return fail(audio_only_download_error(dir, kFallback));
  // With an empty fallback the helper's text is empty unless it found audio-only evidence. That
  // more telling reason goes first, and yt-dlp's own error output is used otherwise.
  const std::string audio_only = audio_only_download_error(dir, "");
  if (!audio_only.empty()) return fail(audio_only);
  return fail(std::string(trim(utf8_lossy(run->err))));
}

}  // namespace

// The key names the files kept in project folders, so a change to the trimming, the hash or the
// length would make earlier downloads unfindable.
std::string remote_media_key(std::string_view url) {
  return sha256_hex_of_bytes(trim(url)).substr(0, 24);
}

std::optional<fs::path> find_kept_download(const std::vector<fs::directory_entry>& listing,
                                           std::string_view key) {
  for (const auto& entry : listing) {
    std::error_code ec;
    // The error-code form skips an entry that cannot be examined instead of throwing. The
    // extension is not compared, so a kept webm is found as well as an mp4.
    if (!entry.is_regular_file(ec)) continue;
    const std::string stem = entry.path().stem().string();
    if (is_valid_utf8(stem) && stem == key) return entry.path();
  }
  return std::nullopt;
}

Result<fs::path> download_remote_media_to_cache(std::string_view url, const fs::path& folder,
                                                const std::optional<fs::path>& project_folder) {
  const std::string key = remote_media_key(url);
  std::error_code ec;
  if (project_folder) {
    std::vector<fs::directory_entry> listing;
    // A folder that does not exist yet, or a listing that breaks off, sets the error code and
    // counts as nothing kept; the download then goes on.
    fs::directory_iterator it(*project_folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) listing.push_back(*it);
    if (!ec) {
      if (auto kept = find_kept_download(listing, key)) return *kept;
    }
    ec.clear();
  }
  NUVRA_TRY_LET(fs::path cached,
                cached_or_fetched(url, folder / "media", render_source_format_selector()));
  if (!project_folder) return cached;
  std::string ext = cached.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The kept file carries the container's real extension, as in "<key>.webm", and "mp4" stands in
  // when there is none or it is not valid UTF-8.
  if (ext.empty() || !is_valid_utf8(ext)) ext = "mp4";
  const fs::path kept = *project_folder / fmt::format("{}.{}", key, ext);
  fs::create_directories(*project_folder, ec);
  if (!ec) {
    // A rename is cheap and leaves no second copy in the cache, but it cannot cross file systems.
    fs::rename(cached, kept, ec);
    if (ec) {
      // Another volume: a copy, then the cached file goes (a failed delete only wastes space).
      ec.clear();
      fs::copy_file(cached, kept, fs::copy_options::overwrite_existing, ec);
      if (!ec) {
        std::error_code ignored;
        fs::remove(cached, ignored);
      }
    }
  }
  // The download itself succeeded, so failing to keep it in the project is only logged and the
  // caller gets the cached path.
  if (ec) {
    NUVRA_LOG_WARN("nuvra::commands::video_editor::cache",
                   "[VideoEditor] keeping the download in the project failed: {}", ec.message());
    return cached;
  }
  return kept;
}

Result<fs::path> download_remote_analysis_sample(std::string_view url, const fs::path& folder) {
  // The sample has a folder of its own, so that the cache check for the full download cannot
  // return a low-resolution file.
  return cached_or_fetched(url, folder / "sample-media", kAnalysisSampleSelector);
}

Result<fs::path> download_remote_captions(std::string_view url, const fs::path& folder,
                                          const std::optional<std::string>& language) {
  auto yt_dlp = resolve_yt_dlp_executable();
  if (!yt_dlp) return fail("yt-dlp is not installed or NUVRA_VIDEO_YT_DLP is not configured");
  const fs::path dir = folder / "captions";
  std::error_code ec;
  // A caption left by an earlier run must not pass for one this run fetched.
  fs::remove_all(dir, ec);
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  platform::SpawnRequest command;
  command.program = yt_dlp->string();
  append_yt_dlp_ffmpeg_location(command.args);
  push_yt_dlp_request_headers(command.args, url, *yt_dlp);
  // The options ask for uploaded and automatic captions, prefer WebVTT and convert other formats
  // to it. The conversion needs ffmpeg, whose location is added above.
  command.args.insert(command.args.end(),
                      {"--no-playlist", "--no-warnings", "--skip-download", "--write-subs",
                       "--write-auto-subs", "--sub-format", "vtt/best", "--convert-subs", "vtt"});
  // This must come before the "--" added next, after which yt-dlp reads everything as an address.
  if (language) command.args.insert(command.args.end(), {"--sub-langs", *language});
  command.args.insert(command.args.end(),
                      {"-o", (dir / "caption.%(ext)s").string(), "--", std::string(url)});
  auto run = run_ingest_tool(command, kCaptionTimeout);
  if (!run) {
    const std::string cause = run.error().kind == platform::CaptureFailure::Kind::kTimedOut
                                  ? "timed out"
                                  : run.error().message;
    return fail("spawn yt-dlp captions failed: " + cause);
  }
  // Unlike the video download, a failed exit code is final here, even if a caption was already
  // written.
  if (!run->status.success()) {
    const std::string error(trim(utf8_lossy(run->err)));
    return fail(error.empty() ? std::string("yt-dlp failed") : error);
  }
  // yt-dlp puts the language into the file name, as in "caption.fr.vtt", so the file is searched
  // by extension. A run without captions can also end with success, so only the file proves there
  // was one.
  if (auto caption = find_newest_media_file(dir, {"vtt"})) return *caption;
  if (language) return fail("no caption track in {} was found", *language);
  return fail(std::string("no caption track was found"));
}

}  // namespace nuvra::commands::video_editor
