// The speech fit: one ffprobe measurement, one ffmpeg pass into a temporary file moved into
// place.
#include "commands/video_editor/audio_library/speech_fit.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/shared_helpers/video_media.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::audio_library {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Re-times a speech file of a project and describes the result as an asset entry. The public
// function checks the speed, resolves the source inside the project folder, measures it with
// ffprobe, encodes into a temporary file with ffmpeg, renames that into place and hashes it. The
// measurement comes before any folder is made, so an unreadable source leaves nothing behind. The
// helpers word a failed run, read the duration and build the file name.
std::string run_cause(const std::expected<platform::CapturedRun, platform::CaptureFailure>& run) {
  if (!run) return run.error().message.empty() ? std::string("timed out") : run.error().message;
  const std::string_view err = trim(run->err);
  return err.empty() ? platform::exit_code_text(run->status) : std::string(err);
}

Result<double> probe_duration_seconds(const fs::path& source) {
  platform::SpawnRequest spawn;
  spawn.program = domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe");
  // "-v error" keeps the error stream to real errors, which `run_cause` then quotes.
  spawn.args = {"-v", "error", "-show_entries", "format=duration", "-of", "json", source.string()};
  auto run = platform::run_captured(spawn, std::chrono::seconds(60));
  if (!run || !run->status.success()) return fail("video_speech_probe_failed: {}", run_cause(run));
  auto parsed = json::parse(run->out);
  // Points into `parsed`, which therefore has to outlive the reading of the text below.
  const bj::value* duration = nullptr;
  if (parsed && parsed->is_object()) {
    if (const auto* format = parsed->get_object().if_contains("format"); format && format->is_object()) {
      duration = format->get_object().if_contains("duration");
    }
  }
  std::optional<double> seconds;
  // ffprobe's JSON gives the duration as a string such as "12.480000", so a JSON number is not
  // accepted.
  if (duration && duration->is_string()) {
    const std::string text(duration->get_string());
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "12.5" passes, while "N/A", "12.5s" and an empty string do
    // not.
    if (end != text.c_str() && *end == '\0') seconds = value;
  }
  // strtod also accepts "inf" and "nan", so being finite is tested apart from the sign.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
    return fail(std::string("video_speech_probe_failed: no duration in the probe"));
  }
  return *seconds;
}

// The file name part: the source's stem kept to safe characters, then the speed.
std::string fitted_name(const fs::path& source, double speed) {
  std::string stem;
  // Works byte by byte, so a letter of two bytes in UTF-8 becomes two hyphens.
  for (char c : source.stem().string()) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    stem += safe ? c : '-';
  }
  if (stem.empty()) stem = "speech";
  // Three decimals always leave a point, where the removal of zeros stops: 1.5 goes "1.500" to
  // "1.5", and 2 goes "2.000" to "2." to "2".
  std::string rate = fmt::format("{:.3f}", speed);
  while (rate.back() == '0') rate.pop_back();
  if (rate.back() == '.') rate.pop_back();
  // The stem is plain ASCII by now, so the cut at 80 cannot split a character. "My talk.wav" at
  // 1.5 gives "My-talk-1.5x".
  return fmt::format("{}-{}x", stem.substr(0, 80), rate);
}

}  // namespace

Result<PlacedAsset> fit_speech_to_speed(const fs::path& project_folder, std::string_view source_path,
                                        double speed) {
  // A NaN would pass both range comparisons, hence the separate finite test.
  if (!std::isfinite(speed) || speed < kMinSpeechSpeed || speed > kMaxSpeechSpeed) {
    return fail("video_speech_speed_invalid: speed must be within {} and {}", kMinSpeechSpeed,
                kMaxSpeechSpeed);
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(project_folder, ec);
  if (ec) return fail(std::string("video_speech_source_outside_project"));
  fs::path given{std::string(source_path)};
  if (given.is_relative()) given = folder / given;
  // Resolves links and "..", and fails for a missing file, so the containment test below sees
  // where the source really lies.
  const fs::path source = fs::canonical(given, ec);
  if (ec || !fs::is_regular_file(source, ec)) {
    return fail(std::string("video_speech_source_outside_project"));
  }
  if (!path_is_under(folder, source) || source == folder) {
    return fail(std::string("video_speech_source_outside_project"));
  }
  NUVRA_TRY_LET(double measured, probe_duration_seconds(source));

  const std::string name = fitted_name(source, speed);
  const fs::path dir = folder / "Artifacts" / "speech";
  fs::create_directories(dir, ec);
  if (ec) return fail("video_speech_write_failed: {}", ec.message());
  const fs::path target = dir / (name + ".m4a");
  // In the target's folder, so the rename stays on one file system, and still ending in .m4a, from
  // which ffmpeg picks the container.
  const fs::path temporary = dir / (name + ".tmp.m4a");
  platform::SpawnRequest spawn;
  spawn.program = domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  // "-y" overwrites a leftover temporary file, and "-vn" drops a video stream or cover picture.
  spawn.args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", source.string(),
                "-vn", "-filter:a", fmt::format("atempo={:.6f}", speed), "-c:a", "aac", "-b:a",
                "160k", temporary.string()};
  auto run = platform::run_captured(spawn, std::chrono::minutes(10));
  if (!run || !run->status.success() || !fs::exists(temporary, ec)) {
    fs::remove(temporary, ec);
    return fail(std::string("video_speech_encode_failed"));
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    // A second error code keeps the cleanup from overwriting the rename's reason, which is
    // reported next.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail("video_speech_write_failed: {}", ec.message());
  }
  Result<std::string> digest = sha256_hex_of_file(target.string());
  if (!digest) return fail("video_speech_write_failed: {}", digest.error().text());
  const std::string relative_source = fs::relative(source, folder, ec).generic_string();
  // The duration is worked out from the source and not measured again: 12 s at speed 1.5 gives
  // 8000 ms.
  bj::object entry{
      {"id", "speech:" + name + ":" + digest->substr(0, 16)},
      {"kind", "audio"},
      {"source", "project-file"},
      {"uri", target.string()},
      {"projectRelativePath", "Artifacts/speech/" + name + ".m4a"},
      {"mimeType", "audio/mp4"},
      {"durationMs", std::round(measured / speed * 1000.0)},
      {"hash", "sha256:" + *digest},
      {"metadata",
       bj::object{{"speechFit", bj::object{{"speed", speed},
                                           {"sourcePath", relative_source},
                                           {"sourceDurationSeconds", measured}}}}}};
  return PlacedAsset{bj::value(std::move(entry)), target};
}

}  // namespace nuvra::commands::video_editor::audio_library
