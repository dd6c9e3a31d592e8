// Promotion of analysis samples to full-quality sources and the clips' audio sources.
#include "commands/video_editor/render_sources.h"

#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_jobs.h"
#include "domain/shared_helpers/video_media.h"
#include "platform/process.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Swaps a clip's analysis sample for a full-quality copy of the same web video and finds each clip
// an audio file. Control enters at resolve_render_sources, which goes through the graph's clips,
// takes a copy from the cache's media folder or downloads one with yt-dlp, then points the clip at
// it, picks audio again and rescales the framing crop. Failed steps leave the clip as it was and
// add a job diagnostic. The clips are changed in place, and the only state that outlives a call
// here is the cached yt-dlp help text.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// The extensions must be passed in lowercase without a dot, since only the file's own extension is
// lowercased and stripped: "new.MP4" is compared as "mp4".
bool extension_in(const fs::path& p, std::initializer_list<std::string_view> extensions) {
  std::string ext = p.extension().string();
  if (ext.empty()) return false;
  ext = ascii_lowercase(ext.substr(1));
  for (auto e : extensions) {
    if (ext == e) return true;
  }
  return false;
}

// Compares whole path components, so a folder named "my-sample-media" does not count as
// "sample-media".
bool has_component(const fs::path& p, std::string_view name) {
  for (const auto& part : p) {
    if (part.string() == name) return true;
  }
  return false;
}

// An unset PATH is searched as an empty one, because building a string from a null pointer would
// be undefined.
std::optional<fs::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return platform::find_program(name, path ? path : "");
}

}  // namespace

bool yt_dlp_takes_option(const fs::path& yt_dlp, std::string_view option) {
  static std::mutex mutex;
  static std::map<std::string, std::string> help;
  // The lock is held while the help runs, so a second caller waits for the stored text instead of
  // starting the program again.
  std::lock_guard guard(mutex);
  auto it = help.find(yt_dlp.string());
  if (it == help.end()) {
    platform::SpawnRequest request;
    request.program = yt_dlp.string();
    request.args = {"--help"};
    auto run = platform::run_captured(request, std::chrono::seconds(30));
    // A run that fails or times out is stored as empty text, so every real option then reads as
    // not taken and the program is not asked again in this process.
    it = help.emplace(yt_dlp.string(), run && run->status.success() ? run->out : std::string())
             .first;
  }
  return it->second.find(option) != std::string::npos;
}

namespace {

bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so an "@" or ":" inside them cannot be mistaken for
  // user info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return ascii_lowercase(rest);
}

// Returns the cached or freshly downloaded video, or an error whose text ends up in the clip's
// diagnostic. The URL is not compared with what the folder holds, so a cache directory must belong
// to one source.
Result<fs::path> prepare_full_quality_source(const fs::path& cache_dir, const std::string& url) {
  const fs::path media = cache_dir / "media";
  // A video already in the folder ends the work here, before yt-dlp is even looked for, so a
  // cached source renders without it.
  if (auto found = find_newest_media_file(media, {"mp4", "webm", "mov", "mkv", "m4v"}))
    return *found;
  auto yt_dlp = resolve_yt_dlp_executable();
  if (!yt_dlp) return fail("yt-dlp is not installed or NUVRA_VIDEO_YT_DLP is not configured");
  std::error_code ec;
  fs::create_directories(media, ec);
  if (ec) return fail("{}", ec.message());
  platform::SpawnRequest request;
  request.program = yt_dlp->string();
  append_yt_dlp_ffmpeg_location(request.args);
  push_yt_dlp_request_headers(request.args, url, *yt_dlp);
  // The "--" ends option parsing, so a URL that starts with a dash is still read as a URL. It has
  // to stay after every option, which is why the ffmpeg location and the headers are added before
  // it.
  request.args.insert(
      request.args.end(),
      {"--no-playlist", "--no-warnings", "-f", render_source_format_selector(),
       "--merge-output-format", "mp4", "-o", (media / "source.%(ext)s").string(), "--", url});
  auto run = run_render_stage_process(std::move(request), "resolve-render-source", std::nullopt,
                                      std::nullopt);
  if (!run) return fail("spawn yt-dlp render media cache failed: {}", run.error().text());
  if (run->exit_code != 0) return fail("{}", trim(utf8_lossy(run->err)));
  // The output extension is left to yt-dlp through %(ext)s, so the result is found by looking in
  // the folder and not by a fixed name.
  if (auto found = find_newest_media_file(media, {"mp4", "webm", "mov", "mkv", "m4v"}))
    return *found;
  return fail("{}", audio_only_download_error(
                        media, "yt-dlp completed but did not produce a render media file"));
}

}  // namespace

std::optional<fs::path> find_newest_media_file(const fs::path& dir,
                                               std::initializer_list<std::string_view> extensions) {
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  std::error_code ec;
  // A missing or unreadable folder sets the error and ends the loop at once, so the caller gets no
  // file rather than an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || !extension_in(it->path(), extensions)) continue;
    const auto time = fs::last_write_time(it->path(), e);
    const std::optional<fs::file_time_type> t = e ? std::nullopt : std::optional(time);
    // The three cases are the first match, a readable time that is not older or meets a best
    // without one, and two files that both lack a time, where the later listed one is taken.
    const bool better = !best || (t && (!best_time || *t >= *best_time)) || (!t && !best_time);
    if (better) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

std::optional<fs::path> sibling_audio_file(const fs::path& video) {
  const std::string name = video.filename().string();
  std::error_code ec;
  // Both markers are six characters long, so "v.f134.mp4" becomes "v.f140.mp4" and then
  // "v.f140.m4a". If that file does not exist, the folder scan below still runs.
  if (const auto at = name.find(".f134."); at != std::string::npos) {
    std::string audio = name;
    audio.replace(at, 6, ".f140.");
    if (const auto mp4 = audio.find(".mp4"); mp4 != std::string::npos)
      audio.replace(mp4, 4, ".m4a");
    const fs::path candidate = video.parent_path() / audio;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // Directory order is unspecified, so with several ".m4a" files which one comes first is not
  // fixed. The extension must be lowercase here.
  for (fs::directory_iterator it(video.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".m4a") return it->path();
  }
  return std::nullopt;
}

// The caller has already looked for mp4 and webm when it gets here, so what this finds is normally
// one of the pure audio types.
std::string audio_only_download_error(const fs::path& dir, std::string_view fallback) {
  if (auto audio =
          find_newest_media_file(dir, {"m4a", "mp3", "webm", "ogg", "opus", "wav", "mp4"})) {
    return fmt::format(
        "remote_resolver_audio_only_no_video_stream: yt-dlp produced audio-only evidence ({}) but "
        "no "
        "editor-ready video stream.",
        audio->string());
  }
  return std::string(fallback);
}

std::optional<fs::path> resolve_yt_dlp_executable() {
  if (const char* set = std::getenv("NUVRA_VIDEO_YT_DLP"); set && !is_blank(set)) {
    std::error_code ec;
    const fs::path p(std::string(trim(set)));
    // A value that is set but names no regular file gives no executable at all; the runtime folder
    // and PATH are tried only when the variable is unset or blank.
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
  }
  const fs::path folder =
      storage_plane::video_runtime_dir(storage::runtime_root()) / "remote-resolver" / "bin";
  for (const char* name : {"yt-dlp.exe", "yt-dlp"}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  }
  // Debian's yt-dlp stands in for the runtime payload's.
  return find_program_on_path("yt-dlp");
}

// yt-dlp needs ffmpeg to merge separate video and audio streams. A tool path with a folder is
// checked directly and a bare name is searched on PATH; if neither is found no option is added and
// yt-dlp does its own search.
void append_yt_dlp_ffmpeg_location(std::vector<std::string>& args) {
  const std::string ffmpeg =
      domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  std::error_code ec;
  std::optional<fs::path> file;
  if (fs::path(ffmpeg).has_parent_path()) {
    if (fs::is_regular_file(ffmpeg, ec)) file = fs::path(ffmpeg);
  } else {
    file = find_program_on_path(ffmpeg);
  }
  if (file) args.insert(args.end(), {"--ffmpeg-location", file->string()});
}

void push_yt_dlp_request_headers(std::vector<std::string>& args, std::string_view url,
                                 const fs::path& yt_dlp) {
  args.insert(args.end(), {"--user-agent", kUserAgent});
  // Node is looked up first, so the help is read only on machines that have it.
  if (auto node = find_program_on_path("node"); node && yt_dlp_takes_option(yt_dlp, "--js-runtimes")) {
    args.insert(args.end(), {"--js-runtimes", "node:" + node->string()});
  }
  const std::string host = url_host(url);
  // These hosts get a matching origin, referer and language on top of the browser user agent.
  if (is_host_or_subdomain(host, "bilibili.com") || is_host_or_subdomain(host, "b23.tv")) {
    args.insert(args.end(),
                {"--add-header", "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8", "--add-header",
                 "Origin:https://www.bilibili.com", "--referer", "https://www.bilibili.com/"});
  }
}

// yt-dlp tries the alternatives between slashes from left to right, and "+" joins a video and an
// audio stream. H.264 video with m4a audio at up to 1080 lines comes first; the last two choices
// drop the height limit, so a site offering only larger or unlabelled formats still yields
// something.
std::string render_source_format_selector() {
  constexpr int h = 1080;
  return fmt::format(
      "bestvideo[height<={0}][vcodec^=avc1][ext=mp4]+bestaudio[ext=m4a]/"
      "bestvideo[height<={0}][ext=mp4]+"
      "bestaudio[ext=m4a]/best[height<={0}][ext=mp4]/best[ext=mp4]/best",
      h);
}

// An explicit directory wins. Otherwise the sample must sit directly in "sample-media":
// "/c/entry/sample-media/s.mp4" gives "/c/entry", while "/x/sample-media/deeper/s.mp4" gives
// nothing.
std::optional<fs::path> ingest_cache_dir_for_clip(const RenderGraphClip& clip) {
  if (clip.ingest_cache_dir) return fs::path(*clip.ingest_cache_dir);
  const fs::path folder = fs::path(clip.resource).parent_path();
  if (folder.filename() == "sample-media") return folder.parent_path();
  return std::nullopt;
}

// The order is a render audio path that exists, a track beside the clip's current resource, then
// the transcript audio in the ingest cache. The second step reads clip.resource, so the answer can
// change once the clip is promoted.
std::optional<std::string> resolve_clip_audio_source(const RenderGraphClip& clip) {
  std::error_code ec;
  if (clip.render_audio_path && fs::exists(*clip.render_audio_path, ec))
    return clip.render_audio_path;
  if (auto sibling = sibling_audio_file(clip.resource)) return sibling->string();
  if (auto dir = ingest_cache_dir_for_clip(clip)) {
    if (auto audio = find_newest_media_file(*dir / "transcript-audio",
                                            {"m4a", "mp3", "webm", "ogg", "opus", "wav", "mp4"})) {
      return audio->string();
    }
  }
  return std::nullopt;
}

// The crop is stored in pixels of the picture it was chosen on, so a larger source would show the
// wrong region without this. Clips without framing have nothing to scale.
void rescale_clip_crop_to_source(std::string_view job_id, RenderGraphClip& clip) {
  if (!clip.framing) return;
  platform::SpawnRequest request;
  request.program = domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe");
  request.args = {"-v",  "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                  "-of", "json",  clip.resource};
  auto run = run_render_stage_process(std::move(request), "resolve-render-source", std::nullopt,
                                      std::nullopt);
  double width = 0, height = 0;
  if (run && run->exit_code == 0) {
    if (auto parsed = json::parse(run->out)) {
      const bj::value* streams =
          parsed->is_object() ? parsed->as_object().if_contains("streams") : nullptr;
      if (streams && streams->is_array() && !streams->as_array().empty()) {
        const bj::value& s = streams->as_array().front();
        // A missing or non-numeric field reads as 0, which the size check below treats as unknown.
        auto number = [&](const char* k) {
          const bj::value* v = s.is_object() ? s.as_object().if_contains(k) : nullptr;
          return v && v->is_number() ? v->to_number<double>() : 0.0;
        };
        width = number("width");
        height = number("height");
      }
    }
  }
  // Written as a negated test so that a NaN size also ends here, before anything is divided or
  // stored.
  if (!(width > 0 && height > 0)) {
    append_render_job_diagnostic(
        job_id, "warning", "render-source-dimensions-unavailable",
        "Could not read promoted render source dimensions; keeping existing "
        "framing crop coordinates.");
    return;
  }
  ClipFraming& f = *clip.framing;
  if (f.source_width && f.source_height && *f.source_width > 0 && *f.source_height > 0) {
    // Sizes within half a pixel count as equal. Since the new size is stored after scaling, a
    // second call with the same source changes nothing.
    if (std::fabs(*f.source_width - width) >= 0.5 || std::fabs(*f.source_height - height) >= 0.5) {
      // From 320x180 to 640x360 both factors are 2, so a crop at 10,20 of 100x50 becomes one at
      // 20,40 of 200x100.
      const double sx = width / *f.source_width, sy = height / *f.source_height;
      f.crop_x = std::round(f.crop_x * sx);
      // The lower bound keeps a very thin crop from rounding to zero width: 0.2 times 2 rounds to
      // 0 and is raised to 1.
      f.crop_width = std::max(1.0, std::round(f.crop_width * sx));
      f.crop_y = std::round(f.crop_y * sy);
      f.crop_height = std::max(1.0, std::round(f.crop_height * sy));
      f.source_width = width;
      f.source_height = height;
      append_render_job_diagnostic(
          job_id, "info", "render-crop-scaled-for-full-cache",
          fmt::format("Scaled framing crop to promoted source dimensions {}x{}.",
                      std::llround(width), std::llround(height)));
    }
    return;
  }
  // With no earlier size there is no factor to scale by, so the crop stays and only the size is
  // recorded.
  f.source_width = width;
  f.source_height = height;
}

void resolve_render_sources(std::string_view job_id, RenderGraph& graph) {
  // Maps a URL to its prepared file for this call, so later clips of the same URL reuse it.
  // Failures are not entered, so another clip with that URL tries again.
  std::map<std::string, std::string> resolved;
  for (RenderGraphClip& clip : graph.clips) {
    // A clip is promoted only if it asks for the full cache, has a source URL and its resource
    // lies somewhere under "sample-media".
    if (!clip.prefer_full_cache || !clip.source_url ||
        !has_component(fs::path(clip.resource), "sample-media")) {
      continue;
    }
    const std::string& url = *clip.source_url;
    // The resource must be set first, because both the audio lookup and the size probe read it.
    auto apply = [&](const std::string& path) {
      clip.resource = path;
      clip.render_audio_path = resolve_clip_audio_source(clip);
      rescale_clip_crop_to_source(job_id, clip);
    };
    if (auto it = resolved.find(url); it != resolved.end()) {
      apply(it->second);
      continue;
    }
    auto cache_dir = ingest_cache_dir_for_clip(clip);
    if (!cache_dir) {
      append_render_job_diagnostic(
          job_id, "warning", "render-source-cache-dir-missing",
          "Render source is an analysis sample, but no ingest cache directory "
          "was provided.");
      continue;
    }
    update_video_job_progress("resolve-render-source", 22);
    auto prepared = prepare_full_quality_source(*cache_dir, url);
    if (!prepared) {
      append_render_job_diagnostic(job_id, "warning", "render-source-full-cache-unavailable",
                                   "Could not prepare high-quality render source; falling back to "
                                   "analysis sample. " +
                                       prepared.error().text());
      continue;
    }
    resolved.emplace(url, prepared->string());
    apply(prepared->string());
    append_render_job_diagnostic(
        job_id, "info", "render-source-promoted-to-full-cache",
        fmt::format("Using high-quality render source {}{}.", prepared->string(),
                    clip.source_type ? fmt::format(" ({})", *clip.source_type) : std::string()));
  }
  // Runs after the promotions and covers the skipped and failed clips too. A path that is already
  // set is kept without checking that it exists.
  for (RenderGraphClip& clip : graph.clips) {
    if (!clip.render_audio_path) clip.render_audio_path = resolve_clip_audio_source(clip);
  }
}

}  // namespace nuvra::commands::video_editor
