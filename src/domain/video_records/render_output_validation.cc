// The check of a rendered file.
#include "domain/video_records/render_output_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/process.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::video_records {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

using Diagnostic = VideoEditorRenderJobDiagnostic;

Diagnostic error_note(std::string code, std::string message) {
  return {"error", std::move(code), std::move(message)};
}

// The `error_code` overload keeps `file_size` from throwing, and an unreadable or vanished file
// gives none instead of the error value cast to a huge size.
std::optional<std::uint64_t> reported_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// ffprobe's `duration` text as a decimal number; none for anything else.
std::optional<double> decimal_number(const bj::value* v) {
  // Covers both an absent key, since `if_contains` gives null, and a JSON number: `"duration":3`
  // is refused where `"duration":"3"` reads as 3.0.
  if (!v || !v->is_string()) return std::nullopt;
  const std::string text(v->as_string());
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // `from_chars` stops at the first character it cannot use, so "3s" reads 3 with `end` on the
  // "s"; comparing `end` with the end of the text refuses such a tail.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // A value the record cannot write back is no duration.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// An optional leading "+", then digits only, without overflow.
std::optional<std::uint64_t> unsigned_decimal(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  // The view borrows the characters held by the JSON value, so `v` has to outlive the parse below.
  std::string_view text(v->as_string());
  // `from_chars` takes no leading plus, so "+1024" has to lose it first. Only one goes: "++5"
  // still fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  // The digits are known to be good here, so what is left to fail is the range:
  // "18446744073709551616" is one above the largest 64-bit value and gives none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Counts by exact, case-sensitive match on `codec_type`. Entries that are no objects, or that lack
// a string there, are skipped rather than failing the check, and a missing `streams` array counts
// as 0.
std::uint32_t count_streams(const bj::value* streams, std::string_view type) {
  if (!streams || !streams->is_array()) return 0;
  std::uint32_t n = 0;
  for (const bj::value& s : streams->as_array()) {
    const bj::object* o = s.if_object();
    if (!o) continue;
    const bj::value* t = o->if_contains("codec_type");
    if (t && t->is_string() && t->as_string() == type) ++n;
  }
  return n;
}

std::string ffprobe_program() {
  const char* configured = std::getenv("NUVRA_VIDEO_FFPROBE");
  return configured && !is_blank(configured) ? std::string(trim(configured)) : "ffprobe";
}

// The record for the two early exits, where no probe answer has been read: stream counts stay 0,
// and the format name, duration and digest stay unset. The single error note becomes the job's
// failure message.
VideoEditorRenderJobOutputValidation failed_record(const std::optional<std::string>& container,
                                                   std::optional<std::uint64_t> size,
                                                   Diagnostic note) {
  VideoEditorRenderJobOutputValidation out;
  out.passed = false;
  out.checked_at = format_rfc3339(now());
  out.validator = "ffprobe";
  out.container = container;
  out.size_bytes = size;
  out.diagnostics.push_back(std::move(note));
  return out;
}

}  // namespace

Result<VideoEditorRenderJobOutputValidation> validate_render_output(
    const fs::path& path, const std::optional<std::string>& container, bool expects_audio) {
  std::error_code ec;
  // With `ec` passed, a lookup that itself fails also returns false instead of throwing, so it
  // ends in the same note as a missing file.
  if (!fs::exists(path, ec)) {
    return failed_record(
        container, std::nullopt,
        error_note("render-output-missing", "Rendered output file does not exist."));
  }
  platform::SpawnRequest request;
  request.program = ffprobe_program();
  // `-v error` limits what ffprobe logs to errors, which matters because its captured error text
  // becomes the note's message when it exits with a failure.
  request.args = {"-v",           "error",         "-print_format",          "json",
                  "-show_format", "-show_streams", utf8_lossy(path.string())};
  auto run = platform::run_captured(request, std::nullopt);
  // A probe that could not run says nothing about the file, so this is an error for the caller; a
  // probe that ran and refused the file gives a failed record below.
  if (!run) return fail("ffprobe validation unavailable: " + run.error().message);
  if (!run->status.success()) {
    return failed_record(container, reported_size(path),
                         error_note("render-ffprobe-failed", run->err));
  }

  // Output that does not parse counts as an empty object.
  auto parsed = json::parse(run->out);
  // Each step passes a null pointer on, so a wrong shape at any level reads as absent fields. The
  // pointers reach into `parsed`, which must stay alive until the streams are counted.
  const bj::object* root = parsed ? parsed->if_object() : nullptr;
  const bj::value* format_value = root ? root->if_contains("format") : nullptr;
  const bj::object* format = format_value ? format_value->if_object() : nullptr;

  VideoEditorRenderJobOutputValidation out;
  out.validator = "ffprobe";
  out.container = container;
  if (format) {
    if (const bj::value* name = format->if_contains("format_name"); name && name->is_string()) {
      out.format_name = std::string(name->as_string());
    }
    out.duration_seconds = decimal_number(format->if_contains("duration"));
    out.size_bytes = unsigned_decimal(format->if_contains("size"));
  }
  // Fills in only for a size that is absent or unreadable, such as "-5". A reported "0" is a
  // value, is kept, and leads to the empty-file note below.
  if (!out.size_bytes) out.size_bytes = reported_size(path);
  const bj::value* streams = root ? root->if_contains("streams") : nullptr;
  out.video_streams = count_streams(streams, "video");
  out.audio_streams = count_streams(streams, "audio");

  // The checks below do not return early, so one record can carry several notes. Their order
  // counts: `render_output_failure_message` reports the first error, so moving a check can change
  // the message of a failed job.
  if (out.video_streams == 0) {
    out.diagnostics.push_back(error_note("render-output-video-stream-missing",
                                         "Rendered MP4 does not contain a video stream."));
  }
  if (out.audio_streams == 0) {
    if (expects_audio) {
      out.diagnostics.push_back(error_note("render-output-audio-required-missing",
                                           "Rendered MP4 is missing an audio stream even though "
                                           "the source media expected synchronized audio."));
    } else {
      out.diagnostics.push_back({"warning", "render-output-audio-stream-missing",
                                 "Rendered MP4 does not contain an audio stream."});
    }
  }
  // The limit itself is refused: 0.05 seconds fails and 0.051 passes.
  if (!out.duration_seconds || *out.duration_seconds <= 0.05) {
    out.diagnostics.push_back(
        error_note("render-output-duration-invalid", "Rendered MP4 duration is empty or invalid."));
  }
  if (!out.size_bytes || *out.size_bytes == 0) {
    out.diagnostics.push_back(error_note("render-output-empty", "Rendered MP4 file is empty."));
  }
  // Runs after the last note is added. Warnings do not count, so a silent file passes when no
  // audio was expected.
  out.passed = std::none_of(out.diagnostics.begin(), out.diagnostics.end(),
                            [](const Diagnostic& d) { return d.level == "error"; });
  out.checked_at = format_rfc3339(now());
  if (out.passed) {
    // Hashing reads the file again, after the probe. If that fails, the whole record is dropped
    // for an error, so a passing record from here carries a digest.
    auto digest = sha256_hex_of_file(path.string());
    if (!digest) return fail(std::string(kRenderOutputFailedValidation));
    out.output_sha256 = std::move(*digest);
  }
  return out;
}

void check_render_output_audio_disabled(VideoEditorRenderJobOutputValidation& validation,
                                        std::optional<bool> audio_enabled) {
  // An unset option compares unequal to `false`, so only an explicit `false` goes on to the stream
  // count.
  if (audio_enabled != false || validation.audio_streams == 0) return;
  // Only the verdict and the notes change; a digest already in the record stays.
  validation.passed = false;
  validation.diagnostics.push_back(
      error_note("render-output-audio-disabled",
                 "Audio export is disabled, but the rendered file contains an audio stream."));
}

void check_render_output_duration(VideoEditorRenderJobOutputValidation& validation,
                                  std::optional<double> fps,
                                  std::optional<double> timeline_duration_frames) {
  // With any of the three values missing there is nothing to compare, and the verdict is left as
  // it was.
  if (!fps || !timeline_duration_frames || !validation.duration_seconds) return;
  const double divisor = *fps < 1 ? 1.0 : *fps;
  const double expected = *timeline_duration_frames / divisor;
  // At 25 fps two frames are 0.08 seconds, so 0.75 applies; at 2 fps they are 1 second, which is
  // larger and applies instead.
  const double tolerance = std::max(2.0 / divisor, 0.75);
  const double measured = *validation.duration_seconds;
  // A difference equal to the tolerance passes. The negated form also returns when the difference
  // is NaN, which a plain `<=` would not do.
  if (!(std::abs(measured - expected) > tolerance)) return;
  validation.passed = false;
  validation.diagnostics.push_back(
      error_note("render-output-duration-mismatch",
                 fmt::format("Rendered duration {:.3f}s does not match timeline duration {:.3f}s.",
                             measured, expected)));
}

std::string render_output_failure_message(const VideoEditorRenderJobOutputValidation& validation) {
  // Warnings are passed over even when they come first, since they are not why a job failed.
  for (const Diagnostic& d : validation.diagnostics) {
    if (d.level == "error") return d.message;
  }
  return std::string(kRenderOutputFailedValidation);
}

}  // namespace nuvra::domain::video_records
