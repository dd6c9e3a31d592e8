// The site downloader run and the import of what it fetched.
#include "commands/video_editor/web_media/site_download.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>

#include "commands/video_editor/render_sources.h"
#include "commands/video_editor/web_media/web_media_sites.h"
#include "domain/video_editor/web_media/web_media_proxy.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"

// Fetches a video or audio file from a web page with yt-dlp and stores it in a project's web
// artifacts folder under a name made from its SHA-256 digest. The import makes a private working
// folder, runs the downloader there behind a local proxy, repackages MPEG-TS output as MP4, then
// checks type and size before moving the result out. JSON printed by the downloader supplies the
// title, uploader and similar details, and a missing field does not stop the import. The working
// folder must outlive every step up to the final rename.
extern char** environ;

namespace nuvra::commands::video_editor::web_media {

namespace wm = domain::video_editor::web_media;
namespace bj = boost::json;

namespace {

// The returned views point into the caller's text, which must stay alive while they are used. A
// trailing newline yields an empty line, so "a\nb\n" gives "", "b", "a".
std::vector<std::string_view> lines_backwards(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// One invalid UTF-8 sequence discards the whole text, not just the bad bytes: the comparison
// succeeds only when the lossy conversion had nothing to replace.
std::string text_or_empty(std::string out) { return utf8_lossy(out) == out ? out : std::string(); }

// The configured path wins if it is a regular file; otherwise the same value is looked up through
// PATH, with an unset PATH treated as empty.
std::optional<std::string> ffmpeg_file() {
  const auto path = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  const char* search = std::getenv("PATH");
  if (auto found = platform::find_program(path, search ? search : "")) return found->string();
  return std::nullopt;
}

}  // namespace

// Returning the unexpected part alone lets functions with different result types, such as
// SiteDownload and fs::path, return the same error.
std::unexpected<Error> web_media_site_failed_error() {
  return fail(std::string("video_web_media_site_failed"));
}

// Searches from the end because the downloader may print other text before its JSON; lines that do
// not parse are skipped. The value is moved out, so it outlives the text.
std::optional<bj::value> last_json_line(std::string_view text) {
  for (auto line : lines_backwards(text)) {
    if (auto value = json::parse(line)) return std::move(*value);
  }
  return std::nullopt;
}

// A non-object value, an absent key, a non-string, blank text and the placeholder "NA" all count
// as missing, so callers need only one fallback.
std::optional<std::string> info_json_text_field(const bj::value& info, std::string_view key) {
  const auto* object = info.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto text = trim(std::string_view(value->as_string()));
  if (text.empty() || text == "NA") return std::nullopt;
  // At most 300 characters, counted as whole UTF-8 sequences.
  std::size_t at = 0, count = 0;
  // Each round takes one lead byte and then its continuation bytes, so the cut never splits a
  // character: 301 ASCII letters become 300 bytes, while 200 two-byte letters keep all 400.
  while (at < text.size() && count < 300) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++count;
  }
  return std::string(text.substr(0, at));
}

SiteMediaMetadata site_media_metadata(const bj::value& info, std::string_view fallback) {
  SiteMediaMetadata meta;
  meta.site = info_json_text_field(info, "extractor_key").value_or(std::string(fallback));
  meta.webpage_url = info_json_text_field(info, "webpage_url");
  meta.title = info_json_text_field(info, "title");
  meta.uploader = info_json_text_field(info, "uploader");
  if (!meta.uploader) meta.uploader = info_json_text_field(info, "channel");
  meta.license = info_json_text_field(info, "license");
  return meta;
}

// Looks only at the top level of the folder, so subfolders such as the downloader's home are
// passed over. An unreadable folder gives the same empty result as one without files.
std::optional<fs::path> largest_output_file(const fs::path& folder) {
  std::optional<fs::path> best;
  std::uintmax_t best_size = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    // The entry itself: a link is not a file the downloader wrote, whatever it points at.
    const auto status = it->symlink_status(entry);
    if (entry || !fs::is_regular_file(status)) continue;
    auto size = it->file_size(entry);
    // A file whose size cannot be read still counts, as zero bytes, so it is chosen only when
    // nothing larger exists. Equal sizes go to the later entry in directory order.
    if (entry) size = 0;
    if (!best || size >= best_size) {
      best = it->path();
      best_size = size;
    }
  }
  return best;
}

std::map<std::string, std::optional<std::string>> site_downloader_environment() {
  std::map<std::string, std::optional<std::string>> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // Matching ignores case, but the key keeps the variable's own spelling, so HTTP_PROXY and
    // http_proxy each get their own entry without a value.
    if (ascii_lowercase(name).ends_with("_proxy")) env[std::string(name)] = std::nullopt;
  }
  // Set after the loop, since no_proxy itself ends in "_proxy" and would otherwise be left without
  // a value. A lone comma is a non-empty list that names no host.
  env["NO_PROXY"] = ",";
  env["no_proxy"] = ",";
  return env;
}

Result<SiteDownload> download_site_media(std::string_view url,
                                         std::optional<std::string_view> site_name,
                                         const fs::path& folder,
                                         std::chrono::milliseconds time_limit) {
  const std::string label = site_name ? std::string(*site_name) : "the stream";
  const auto downloader = resolve_yt_dlp_executable();
  if (!downloader) {
    return fail(
        "video_web_media_downloader_missing: Nuvra's video downloader is not installed; reinstall "
        "Nuvra or ask the user to download the video and give you the file");
  }
  const auto ffmpeg = ffmpeg_file();
  if (!ffmpeg) return fail("video_web_media_downloader_missing: Nuvra bundled video tools are required");
  // Held until the function returns, so the proxy stays up for the whole downloader run that is
  // given its address.
  NUVRA_TRY_LET(auto proxy, wm::start_web_media_proxy());

  platform::SpawnRequest request;
  request.program = downloader->string();
  request.args = {"--ignore-config"};
  // Releases before these switches refuse them (Debian's among them); for those the plugin and
  // configuration folders are pointed at the empty working folder below instead.
  for (const char* isolation : {"--no-plugin-dirs", "--no-js-runtimes", "--no-remote-components"}) {
    if (yt_dlp_takes_option(*downloader, isolation)) request.args.emplace_back(isolation);
  }
  // The native downloader fetches HLS itself through the proxy, while ffmpeg's inputs are limited
  // to local files and pipes, so ffmpeg opens no network connection of its own.
  request.args.insert(request.args.end(),
                      {"--downloader", "native", "--hls-prefer-native", "--proxy", proxy->url(),
                       "--geo-verification-proxy", proxy->url(), "--postprocessor-args",
                       "ffmpeg_i:-protocol_whitelist file,pipe", "--downloader-args",
                       "ffmpeg_i:-protocol_whitelist file,pipe", "--ffmpeg-location", *ffmpeg});
  push_yt_dlp_request_headers(request.args, url, *downloader);
  // A named site uses the specific extractors without the generic one; with no name, only the
  // generic one runs. Dumping JSON normally implies a simulation, so without --no-simulate no file
  // would be written.
  request.args.insert(
      request.args.end(),
      {"--use-extractors", site_name ? "default,-generic" : "generic", "--no-playlist",
       "--no-warnings", "--no-progress", "--no-part", "--restrict-filenames", "--max-filesize",
       "300M", "--socket-timeout", "30", "-f", std::string(kSiteFormatSelector),
       "--merge-output-format", "mp4", "--dump-json", "--no-simulate", "-o",
       (folder / "source.%(ext)s").string(), std::string(url)});
  request.env = site_downloader_environment();
  // Home, configuration and cache all lie inside the working folder, so the user's own yt-dlp
  // settings are not picked up and leftovers vanish with that folder.
  request.env["HOME"] = (folder / ".home").string();
  request.env["XDG_CONFIG_HOME"] = (folder / ".home").string();
  request.env["XDG_CACHE_HOME"] = (folder / ".home").string();
  request.env["APPDATA"] = (folder / ".home").string();
  auto run = platform::run_captured(request, time_limit);
  if (!run) {
    switch (run.error().kind) {
      case platform::CaptureFailure::Kind::kStart:
        return fail(std::string("video_web_media_downloader_missing"));
      case platform::CaptureFailure::Kind::kTimedOut:
        return fail("video_web_media_site_failed: " + label + " took longer than 10 minutes");
      case platform::CaptureFailure::Kind::kWait:
        return web_media_site_failed_error();
    }
  }
  if (!run->status.success()) {
    return fail(map_site_downloader_error(text_or_empty(std::move(run->err)), label));
  }
  SiteDownload download;
  // Missing or unreadable JSON becomes null rather than an error; the later field lookups then
  // fall back to defaults.
  download.info = last_json_line(text_or_empty(std::move(run->out))).value_or(bj::value(nullptr));
  std::error_code ec;
  // Opening the folder first separates an unreadable folder from an empty one, which the search
  // below cannot tell apart.
  fs::directory_iterator probe(folder, ec);
  if (ec) return web_media_site_failed_error();
  auto file = largest_output_file(folder);
  if (!file) return fail("video_web_media_site_failed: " + label + " gave no file");
  download.path = *file;
  return download;
}

Result<fs::path> remux_mpegts_to_mp4(const fs::path& file, const fs::path& folder) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return web_media_site_failed_error();
  std::string head(400, '\0');
  in.read(head.data(), 400);
  // A file shorter than 400 bytes sets the end and fail flags but not bad, so only a real read
  // error stops here.
  if (in.bad()) return web_media_site_failed_error();
  head.resize(static_cast<std::size_t>(in.gcount()));
  // MPEG-TS packets are 188 bytes long and start with 0x47, so three in a row put it at offsets 0,
  // 188 and 376, which needs at least 377 bytes. Anything else is returned untouched.
  if (head.size() < 377 || head[0] != 0x47 || head[188] != 0x47 || head[376] != 0x47) return file;
  const auto ffmpeg = ffmpeg_file();
  if (!ffmpeg) {
    return fail(
        "video_web_media_downloader_missing: Nuvra's video tools are not installed; reinstall "
        "Nuvra or ask the user for the file");
  }
  const auto output = folder / "remuxed.mp4";
  platform::SpawnRequest request;
  request.program = *ffmpeg;
  // Streams are copied without re-encoding, and the question marks let a file lack video or audio.
  // The filter turns ADTS AAC into the form MP4 needs, and faststart puts the index at the front.
  request.args = {"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file,pipe",
                  "-f", "mpegts", "-i", file.string(), "-map", "0:v?", "-map", "0:a?", "-c",
                  "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart", output.string()};
  // Nothing of what ffmpeg says is used: all three streams stay on the null device.
  request.capture_output = false;
  auto child = platform::spawn_process(request);
  if (!child) return web_media_site_failed_error();
  auto status = (*child)->wait();
  if (!status) return web_media_site_failed_error();
  std::error_code ec;
  if (status->success() && fs::is_regular_file(output, ec)) {
    // The source goes only after the MP4 is known to exist; a failed removal is ignored.
    fs::remove(file, ec);
    return output;
  }
  return fail(
      "video_web_media_stream_unsupported: this video is only offered as a stream (HLS), which "
      "Nuvra cannot turn into a video file yet; ask the user to download it and give you the file");
}

namespace {

// Deletes the folder on every exit path and swallows errors, since a destructor must not throw. Do
// not copy a guard: the copy's end would delete the folder while the original still needs it.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

Result<wm::FetchedWebMedia> import_site_media(const fs::path& root, std::string_view url,
                                              std::optional<std::string_view> site_name) {
  NUVRA_TRY_LET(const fs::path web, wm::prepare_web_artifacts_folder(root));
  const fs::path work = web / (".site-" + new_uuid_v4());
  std::error_code ec;
  // An existing folder returns false without an error code and is refused too, so the guard below
  // only ever deletes a folder made here.
  if (!fs::create_directory(work, ec) || ec) {
    return fail("video_web_media_write_failed: " + ec.message());
  }
  FolderGuard guard{work};
  NUVRA_TRY_LET(auto download, download_site_media(url, site_name, work));
  NUVRA_TRY_LET(const fs::path file, remux_mpegts_to_mp4(download.path, work));
  std::ifstream in(file, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), 64);
  // Reaching the end early is fine for files under 64 bytes; a file that failed to open has no end
  // flag and is rejected.
  if (!in && !in.eof()) return web_media_site_failed_error();
  head.resize(static_cast<std::size_t>(in.gcount()));
  in.close();
  const auto type = wm::sniff_web_media_type(head, "video/");
  if (!type || type->kind == "image") {
    return fail(std::string("video_web_media_not_media: the site gave a file that is not audio or video"));
  }
  const auto size = fs::file_size(file, ec);
  if (ec) return web_media_site_failed_error();
  // The limit depends on the detected kind, so the type must be known first; a file exactly at the
  // limit passes.
  if (size > wm::web_media_size_limit(type->kind)) return fail(wm::web_media_too_large_error(type->kind));
  auto digest = sha256_hex_of_file(file.string());
  if (!digest) return web_media_site_failed_error();
  const std::string name = *digest + "." + std::string(type->extension);
  // Identical content gets the same name, so a repeated import replaces the earlier copy. Moving
  // the file out of the working folder also keeps it from the guard's cleanup.
  fs::rename(file, web / name, ec);
  if (ec) return fail("video_web_media_write_failed: " + ec.message());
  const auto meta = site_media_metadata(download.info, site_name ? *site_name : "Stream");
  wm::FetchedWebMedia media;
  media.absolute_path = web / name;
  media.project_relative_path = "Artifacts/web/" + name;
  media.digest = *digest;
  media.final_url = meta.webpage_url.value_or(std::string(url));
  media.site = wm::WebMediaSite{meta.site, meta.title, meta.uploader, meta.license};
  media.media_type = *type;
  media.bytes = size;
  return media;
}

}  // namespace nuvra::commands::video_editor::web_media
