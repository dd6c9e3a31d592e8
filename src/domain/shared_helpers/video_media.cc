/*
 * Runs ffmpeg and ffprobe as child processes to pull an audio track or a still frame out of a
 * video and to read its streams, turns float samples into 16-bit PCM, and downloads web images
 * into a project's folder. The tools are found through one environment lookup, and their failures
 * become error text taken from stderr or, when that is empty, from the exit status. Audio and
 * downloads are written under a partial name and renamed at the end. A download checks each hop's
 * address before connecting, then settles the file type from the content type or the leading
 * bytes. No state is kept between calls.
 */
#include "domain/shared_helpers/video_media.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/video_editor/web_media/web_media_download.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http_client;

// Hops count from 0 and a redirect is refused once the count reaches this, so five redirects are
// followed, six requests at most, and the sixth redirect fails.
constexpr int kMaxRedirects = 5;
// Far above what any caller keeps; stops a download from filling the disk.
constexpr std::uint64_t kMaxWebMediaBytes = 256ull * 1024 * 1024;

std::string ffmpeg_program() { return media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"); }

// The image extension of a content type, "" for none known, "html" for a web page.
std::string image_extension_of_type(std::string_view content_type) {
  // Parameters after the semicolon are cut off, so "Image/JPEG; q=1" is compared as "image/jpeg".
  // Without a semicolon `find` answers npos and the whole text is kept.
  std::string type = ascii_lowercase(trim(content_type.substr(0, content_type.find(';'))));
  if (type == "image/png") return "png";
  if (type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg") return "jpg";
  if (type == "image/webp") return "webp";
  if (type == "image/gif") return "gif";
  if (type == "text/html" || type == "application/xhtml+xml") return "html";
  return "";
}

// Goes by the file signature at the start of the data and answers "" when none matches, including
// for input too short to tell.
std::string image_extension_of_bytes(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.starts_with("\xff\xd8\xff")) return "jpg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  // A WebP file is a RIFF container: "RIFF", four bytes of size, then "WEBP" at offset 8. The
  // length test comes first because `substr(8, 4)` throws on a view shorter than 8 bytes.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  return "";
}

// Leading whitespace and letter case are ignored, but only the first 256 bytes count, so a page
// that opens with a long comment is not recognised.
bool looks_like_html(std::string_view head) {
  const std::string lower = ascii_lowercase(trim(head.substr(0, 256)));
  return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

// Deletes its file when the scope ends, which covers every early return of a download. Clearing
// `path` gives the file up and keeps it on disk.
struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

// A variable that is set but blank counts as unset. The bare default name leaves finding the
// program to the process start.
std::string media_tool_path(const char* env_var, std::string_view default_name) {
  const char* set = std::getenv(env_var);
  if (set != nullptr && !is_blank(set)) return std::string(trim(set));
  return std::string(default_name);
}

// Writes the track as mono 16 kHz 16-bit WAV. The name `audio.wav` is fixed, so a second
// extraction into the same folder replaces the first; callers that need both must pass different
// folders.
Result<fs::path> extract_audio_wav(const fs::path& video, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("ffmpeg audio extraction failed: " + ec.message());
  const fs::path out = dir / "audio.wav";
  // ffmpeg writes a temporary name, so a half-written track never sits at the answered path.
  const fs::path partial = dir / ("audio." + new_uuid_v4() + ".partial");
  // `-f wav` is required because ffmpeg cannot tell the container from a name ending in
  // ".partial". `-nostdin` keeps it from reading the parent's input.
  platform::SpawnRequest request{
      .program = ffmpeg_program(),
      .args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(), "-vn",
               "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", partial.string()}};
  auto run = platform::run_captured(request, std::chrono::minutes(10));
  // No result means that the program did not start or did not finish in time. A failed start is
  // worded "unavailable" so it can be told from a failed extraction; an empty message stands for
  // the timeout.
  if (!run) {
    fs::remove(partial, ec);
    if (run.error().kind == platform::CaptureFailure::Kind::kStart) {
      return fail("ffmpeg audio extraction unavailable: " + run.error().message);
    }
    return fail("ffmpeg audio extraction failed: " +
                (run.error().message.empty() ? std::string("timed out") : run.error().message));
  }
  if (!run->status.success()) {
    fs::remove(partial, ec);
    std::string cause(trim(run->err));
    if (cause.empty()) cause = platform::exit_status_text(run->status);
    return fail("ffmpeg audio extraction failed: " + cause);
  }
  fs::rename(partial, out, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("ffmpeg audio extraction failed: " + ec.message());
  }
  return out;
}

// Each call writes a new file with a random name in a shared temporary folder. On success nothing
// here deletes it, so removing it is up to the caller.
Result<fs::path> extract_verification_frame(const fs::path& source, double seconds,
                                            std::int64_t max_width) {
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    return fail("Cannot extract Director video verification frame; source is missing: " +
                source.string());
  }
  const auto failed = [](std::string_view cause) {
    return fail("{}: {}", kVerificationFrameFailed, cause);
  };
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return failed("no temporary folder: " + ec.message());
  const fs::path folder = temp / "nuvra-video-director-frames";
  fs::create_directories(folder, ec);
  if (ec) return failed("cannot create " + folder.string() + ": " + ec.message());
  const fs::path out = folder / (new_uuid_v4() + "-verification.jpg");
  // The width is held to 160..1920: 0 becomes 160 and 4000 becomes 1920.
  const std::int64_t width = std::clamp<std::int64_t>(max_width, 160, 1920);
  // NaN compares false as well, so an unknown time also reads from the start.
  const double at = seconds > 0 ? seconds : 0.0;
  // `-ss` stands before `-i`, so ffmpeg seeks in the input and does not decode everything up to
  // that time. The height of -2 keeps the aspect ratio and rounds to an even number, as 4:2:0
  // video needs: 1920x1080 at width 640 gives 640x360.
  platform::SpawnRequest request{
      .program = ffmpeg_program(),
      .args = {"-hide_banner",
               "-nostdin",
               "-v",
               "error",
               "-y",
               "-ss",
               fmt::format("{:.3f}", at),
               "-i",
               source.string(),
               "-frames:v",
               "1",
               "-vf",
               fmt::format("scale={}:-2:out_range=full,format=yuvj420p", width),
               "-c:v",
               "mjpeg",
               "-q:v",
               "3",
               "-f",
               "image2",
               out.string()}};
  auto run = platform::run_captured(request, std::nullopt);
  // Stays empty only when ffmpeg ran, exited with success and left a file with content.
  // `file_size` does not answer 0 for a missing file but sets `ec`, so both are tested.
  std::string cause;
  if (!run) {
    cause = "ffmpeg could not run: " +
            (run.error().message.empty() ? std::string("timed out") : run.error().message);
  } else if (!run->status.success()) {
    cause = std::string(trim(run->err));
    if (cause.empty()) cause = platform::exit_status_text(run->status);
    cause = "ffmpeg failed: " + cause;
  } else if (fs::file_size(out, ec) == 0 || ec) {
    // A time past the last frame ends the run without a frame.
    cause = "ffmpeg wrote no frame at " + fmt::format("{:.3f}", at) + " s";
  }
  if (!cause.empty()) {
    fs::remove(out, ec);
    return failed(cause);
  }
  return out;
}

// Only a failed run or output that is not a JSON object is an error. A missing or mistyped field
// just leaves its value unset, so callers must be ready for empty streams and no duration.
Result<ProbedMedia> probe_media_streams(const fs::path& path) {
  platform::SpawnRequest request{
      .program = media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe"),
      .args = {"-v", "error", "-show_entries",
               "stream=codec_type,avg_frame_rate,width,height:format=duration", "-of", "json", "-i",
               path.string()}};
  auto run = platform::run_captured(request, std::chrono::seconds(30));
  if (!run)
    return fail("ffprobe could not run: {}",
                run.error().message.empty() ? std::string("timed out") : run.error().message);
  if (!run->status.success()) {
    std::string cause(trim(run->err));
    if (cause.empty()) cause = platform::exit_status_text(run->status);
    return fail("ffprobe failed: {}", cause);
  }
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(run->out, ec);
  if (ec || !doc.is_object()) return fail("ffprobe answered no JSON");
  ProbedMedia out;
  const auto text = [](const boost::json::object& o,
                       std::string_view key) -> std::optional<std::string> {
    const boost::json::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  // Boost.JSON parses ordinary whole numbers as int64 and uses uint64 only above the int64 range,
  // so both kinds are tested. Negative, fractional and over 32-bit values answer nothing instead
  // of being cut down.
  const auto dimension = [](const boost::json::object& o,
                            std::string_view key) -> std::optional<std::uint32_t> {
    const boost::json::value* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_uint64() && v->as_uint64() <= UINT32_MAX)
      return static_cast<std::uint32_t>(v->as_uint64());
    if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= UINT32_MAX)
      return static_cast<std::uint32_t>(v->as_int64());
    return std::nullopt;
  };
  if (const boost::json::value* streams = doc.as_object().if_contains("streams");
      streams && streams->is_array()) {
    for (const boost::json::value& s : streams->as_array()) {
      if (!s.is_object()) continue;
      const boost::json::object& o = s.as_object();
      // A stream without a codec type is kept with an empty one, so the other streams keep their
      // order and count.
      out.streams.push_back({text(o, "codec_type").value_or(""), text(o, "avg_frame_rate"),
                             dimension(o, "width"), dimension(o, "height")});
    }
  }
  if (const boost::json::value* format = doc.as_object().if_contains("format");
      format && format->is_object()) {
    // ffprobe writes the duration as a JSON string such as "12.500000". The number must use up the
    // whole text: "N/A" or "12.5x" leaves the duration unset, not 0.
    if (std::optional<std::string> d = text(format->as_object(), "duration")) {
      char* end = nullptr;
      const double seconds = std::strtod(d->c_str(), &end);
      if (end != d->c_str() && *end == '\0') out.duration_seconds = seconds;
    }
  }
  return out;
}

// Appends two bytes per sample, low byte first, after whatever `out` already holds.
void encode_pcm16le(std::span<const float> samples, std::string& out) {
  out.reserve(out.size() + 2 * samples.size());
  for (const float sample : samples) {
    std::int32_t value = 0;
    // A NaN sample stays at 0, which is silence; converting NaN to an integer would be undefined.
    // Other values are clamped before scaling, so 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives
    // 16384.
    if (!std::isnan(sample)) {
      const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
      value = std::clamp(static_cast<std::int32_t>(std::round(clamped * 32767.0)), -32768, 32767);
    }
    // Going through the unsigned type keeps the shift free of sign bits: -2 becomes 0xFFFE and is
    // written as FE, FF.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out.push_back(static_cast<char>(bits & 0xFF));
    out.push_back(static_cast<char>(bits >> 8));
  }
}

// Downloads one image and answers its stored path, extension and size. The kind and the scheme are
// checked before the folder is created, so a refused request leaves nothing on disk.
Result<FetchedWebMedia> fetch_web_media_to_artifacts(const fs::path& project_folder,
                                                     std::string_view url,
                                                     std::string_view media_kind) {
  if (media_kind != "image") {
    return fail(fmt::format("video_web_media_unsupported_kind: {}", media_kind));
  }
  std::string current(trim(url));
  const std::string lower = ascii_lowercase(current);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return fail("video_web_media_invalid_url: only http and https addresses can be fetched");
  }
  const fs::path dir = project_folder / "Artifacts" / "web";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("video_web_media_write_failed: " + ec.message());

  // Only a redirect goes round again; every other outcome returns from inside the loop.
  for (int hop = 0;; ++hop) {
    // Every hop must reach a public address, and the client connects only to the checked ones.
    NUVRA_TRY_LET(auto pin, video_editor::web_media::pin_public_web_media_address(current));
    http::HttpRequest request{.method = "GET",
                              .url = current,
                              .timeout = std::chrono::minutes(2),
                              .connect_timeout = std::chrono::seconds(15),
                              .stall_timeout = std::chrono::seconds(30),
                              .user_agent = "Nuvra"};
    request.resolve.push_back(std::move(pin));
    http::HttpExchange exchange(request);
    if (auto started = exchange.start(); !started) {
      return fail("video_web_media_fetch_failed: " + started.error().message);
    }
    const long status = exchange.status();
    if (status >= 300 && status < 400) {
      auto next = exchange.redirect_url();
      if (!next || hop >= kMaxRedirects) {
        return fail("video_web_media_fetch_failed: too many redirects");
      }
      // The scheme is tested again because a redirect may name any other one, which the check on
      // the first address could not see.
      const std::string next_lower = ascii_lowercase(*next);
      if (!next_lower.starts_with("http://") && !next_lower.starts_with("https://")) {
        return fail("video_web_media_invalid_url: only http and https addresses can be fetched");
      }
      // The next turn pins this new address before it connects, so a redirect gets the same check
      // as the first address.
      current = *next;
      continue;
    }
    if (status < 200 || status >= 300) {
      return fail(fmt::format("video_web_media_fetch_failed: the server answered {}", status));
    }
    std::string extension = image_extension_of_type(exchange.header("content-type").value_or(""));
    if (extension == "html") {
      return fail(
          "video_web_media_not_media: the address is a web page; pass the file's own address");
    }
    // Placed in the target folder so that the final rename stays within one file system. It is
    // declared before the stream, which is therefore closed before the file is removed.
    TempFile temp{dir / (".web-media-" + new_uuid_v4() + ".partial")};
    std::ofstream out(temp.path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("video_web_media_write_failed: " + temp.path.string());
    std::string head;
    std::uint64_t total = 0;
    Sha256Hasher digest;
    while (true) {
      auto piece = exchange.read_some();
      if (!piece) return fail("video_web_media_fetch_failed: " + piece.error().message);
      if (!*piece) break;
      total += (*piece)->size();
      // Tested before the write, so the piece that crosses the limit never reaches the disk;
      // exactly 256 MiB still passes.
      if (total > kMaxWebMediaBytes) {
        return fail("video_web_media_too_large: the file is larger than 256 MB");
      }
      // Pieces may be of any size, so the head is filled across them: after one of 300 bytes, the
      // next gives at most 212.
      if (head.size() < 512) head.append((*piece)->substr(0, 512 - head.size()));
      digest.update(**piece);
      out.write((*piece)->data(), static_cast<std::streamsize>((*piece)->size()));
    }
    // Closing flushes the last buffered bytes. A failed write or flush stays recorded in the
    // stream, so this one test covers the whole loop.
    out.close();
    if (!out) return fail("video_web_media_write_failed: " + temp.path.string());
    const std::string sniffed = image_extension_of_bytes(head);
    // The bytes decide only when the content type named no known image, as with
    // "application/octet-stream"; a known type is used as declared.
    if (extension.empty()) {
      if (sniffed.empty() && looks_like_html(head)) {
        return fail(
            "video_web_media_not_media: the address is a web page; pass the file's own address");
      }
      extension = sniffed;
    }
    if (extension.empty()) {
      return fail(
          "video_web_media_unsupported_type: the address is not a PNG, JPEG, WebP or GIF "
          "image");
    }
    // Named by content, so a repeated fetch of the same image lands on the same file.
    const fs::path final_path =
        dir / ("image-" + digest.hex_final().substr(0, 24) + "." + extension);
    fs::rename(temp.path, final_path, ec);
    if (ec) return fail("video_web_media_write_failed: " + ec.message());
    // The file now has its final name, so the guard gives up the old one. When the rename fails
    // the path is still set and the partial file is removed.
    temp.path.clear();
    return FetchedWebMedia{.path = final_path, .extension = extension, .bytes = total};
  }
}

}  // namespace nuvra::domain::shared_helpers
