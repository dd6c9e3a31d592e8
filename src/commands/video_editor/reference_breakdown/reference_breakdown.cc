// Orchestration of the reference breakdown: source, digest, cache, probe, cuts, shots.
#include "commands/video_editor/reference_breakdown/reference_breakdown.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/video_editor/reference_breakdown/reference_cuts.h"
#include "commands/video_editor/remote_media_cache.h"
#include "platform/environment.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::reference_breakdown {

// Two kinds of folder lie below it: "downloads" with one folder for each web address, and one
// folder for each video's content, which holds its images and breakdown.json.
fs::path reference_cache_dir() { return storage_plane::temp_dir() / "video-reference"; }

namespace {

// The number must fill the whole trimmed text, so "25fps" is refused instead of being read as 25.
// std::from_chars ignores the locale, so the decimal point works the same everywhere.
std::optional<double> read_decimal(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Reads "30000/1001" as 29.97 and "25" as 25 / 1: without a slash, substr(0, npos) is the whole
// text. The tests are written as !(x > 0) and !(rate <= 240) so that a NaN fails them too. No
// value means that the caller tries the next key.
std::optional<double> usable_rate(const boost::json::object& stream, std::string_view key) {
  const auto* value = stream.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = value->as_string();
  const auto slash = text.find('/');
  const auto numerator = read_decimal(text.substr(0, slash));
  const auto denominator = slash == std::string_view::npos ? std::optional<double>(1)
                                                           : read_decimal(text.substr(slash + 1));
  if (!numerator || !denominator || !(*numerator > 0) || !(*denominator > 0)) return std::nullopt;
  const double rate = *numerator / *denominator;
  if (!(rate <= 240)) return std::nullopt;
  return rate;
}

// A missing, negative, fractional or too large value becomes 0, which read_reference_probe later
// refuses as an unreadable size. Boost.JSON keeps a parsed whole number as int64 when it fits, so
// ordinary sizes take the second branch.
std::uint32_t dimension(const boost::json::object& stream, std::string_view key) {
  const auto* value = stream.if_contains(key);
  if (value == nullptr) return 0;
  if (value->is_uint64() && value->as_uint64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(value->as_uint64());
  }
  if (value->is_int64() && value->as_int64() >= 0 && value->as_int64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(value->as_int64());
  }
  return 0;
}

// A missing file, text that does not parse and a record of another schema all look the same to the
// caller: no cached answer, so the video is analysed again and the record rewritten. A change to
// the record's meaning therefore needs a new schema version.
std::optional<VideoReferenceBreakdown> read_cached(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto record = from_json_text<VideoReferenceBreakdown>(text.str());
  if (!record || record->schema_version != kReferenceBreakdownSchema) return std::nullopt;
  return std::move(*record);
}

}  // namespace

// The checks run in a fixed order, stream, rate, duration, size, and the first that fails gives
// the message. A file with several defects reports only the earliest.
Result<ReferenceProbe> read_reference_probe(std::string_view ffprobe_json) {
  NUVRA_TRY_LET(auto value, json::parse(ffprobe_json));
  const auto* root = value.if_object();
  const auto* streams = root ? root->if_contains("streams") : nullptr;
  if (streams == nullptr || !streams->is_array() || streams->as_array().empty() ||
      !streams->as_array()[0].is_object()) {
    return fail("the file has no video stream");
  }
  const auto& stream = streams->as_array()[0].as_object();
  ReferenceProbe probe;
  probe.width = dimension(stream, "width");
  probe.height = dimension(stream, "height");
  // The key is kept beside the rate so that the text stored in frame_rate comes from the same
  // field as fps.
  std::string_view key = "r_frame_rate";
  auto rate = usable_rate(stream, key);
  if (!rate) {
    key = "avg_frame_rate";
    rate = usable_rate(stream, key);
  }
  if (!rate) return fail("the video's frame rate could not be read");
  // at() finds a string here because usable_rate returned a value for this very key.
  probe.frame_rate = std::string(stream.at(key).as_string());
  probe.fps = *rate;
  std::optional<double> duration;
  if (const auto* format = root->if_contains("format"); format && format->is_object()) {
    // ffprobe writes the container's duration as a JSON string, such as "6.000000"; a plain number
    // is not accepted.
    if (const auto* d = format->as_object().if_contains("duration"); d && d->is_string()) {
      duration = read_decimal(d->as_string());
    }
  }
  if (!duration || !(*duration > 0)) return fail("the video's duration could not be read");
  probe.duration = *duration;
  if (probe.width == 0 || probe.height == 0) return fail("the video's size could not be read");
  return probe;
}

Result<ReferenceProbe> probe_reference_video(const fs::path& video) {
  platform::SpawnRequest command;
  command.program = platform::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe");
  // Selecting v:0 makes the first video stream the only entry of "streams". For a sound file the
  // list is empty, which read_reference_probe reports as no video stream.
  command.args = {
      "-v",  "error",         "-select_streams",
      "v:0", "-show_entries", "stream=width,height,r_frame_rate,avg_frame_rate:format=duration",
      "-of", "json",          video.string()};
  NUVRA_TRY_LET(auto run, run_ingest_stage_process(command, "reference-probe"));
  if (!run.status.success()) return fail(trimmed_error_output(run));
  return read_reference_probe(run.out);
}

std::string serialize_reference_breakdown(const VideoReferenceBreakdown& breakdown) {
  return to_json_text(breakdown, json::Style::kPretty);
}

// Works in three stages: get a local file, look for a record under the digest of its bytes, and
// only then analyse. Failures up to the probe end the call. After it, a missing image, colour or
// motion measurement becomes a diagnostic and the breakdown is still returned.
Result<VideoReferenceBreakdown> build_reference_breakdown(std::string_view source) {
  fs::path video;
  std::optional<std::string> source_url;
  if (source.starts_with("https://") || source.starts_with("http://")) {
    // The download folder depends on the address alone, since the content is not known yet; the
    // analysis folder below depends on the content alone.
    const auto url_key = sha256_hex_of_bytes(source).substr(0, 24);
    NUVRA_TRY_ASSIGN(
        video, download_remote_media_to_cache(source, reference_cache_dir() / "downloads" / url_key,
                                              std::nullopt));
    source_url = std::string(source);
  } else {
    video = fs::path(std::string(source));
  }
  std::error_code ec;
  // With an error code the check does not throw; a path that cannot be examined simply counts as
  // no regular file.
  if (!fs::is_regular_file(video, ec)) {
    return fail("the reference video is unavailable: " + video.string());
  }
  NUVRA_TRY_LET(auto sha, sha256_hex_of_file(video.string()));
  const auto cache = reference_cache_dir() / sha.substr(0, 24);
  if (auto cached = read_cached(cache / "breakdown.json")) {
    // The record may come from a call with another path to the same bytes, so the path is replaced
    // by the present one. The address is replaced only if this call had one; a local call keeps
    // the address stored earlier.
    cached->source_path = video.string();
    if (source_url) cached->source_url = source_url;
    return std::move(*cached);
  }
  fs::create_directories(cache, ec);
  if (ec) return fail(ec.message());
  NUVRA_TRY_LET(auto probe, probe_reference_video(video));

  VideoReferenceBreakdown out;
  out.schema_version = std::string(kReferenceBreakdownSchema);
  out.source_path = video.string();
  out.source_url = source_url;
  out.sha256 = sha;
  out.width = probe.width;
  out.height = probe.height;
  out.frame_rate = probe.frame_rate;
  out.fps = probe.fps;
  out.duration_seconds = round_to(probe.duration, 3);
  out.frames_dir = cache.string();

  auto detected = detect_scene_candidates(video, probe.fps, out.diagnostics);
  std::optional<MotionFrames> motion;
  // Without motion frames the breakdown goes on with the scene detector's cuts alone, and the
  // shots have no motion.
  if (auto frames = sample_reference_motion_frames(video, probe.duration, probe.fps)) {
    motion = std::move(*frames);
    add_motion_cuts(detected, video, probe.fps, *motion);
  } else {
    out.diagnostics.push_back("motion not measured: " + frames.error().text());
  }
  // Cuts come from two passes, and neighbours in time must stand next to each other before they
  // can bound a shot. The stable sort keeps cuts of equal time in the order they were found.
  std::stable_sort(detected.cuts.begin(), detected.cuts.end(),
                   [](const ReferenceCut& a, const ReferenceCut& b) { return a.time < b.time; });
  out.dropped_cuts = detected.dropped;

  const auto spans = build_reference_shots(detected.cuts, probe.duration);
  // The height cannot be 0 here, as the probe refuses such a video.
  const double aspect = static_cast<double>(probe.width) / probe.height;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& span = spans[i];
    // The images and colours are taken with the exact span times; the rounding to 3 decimals below
    // is for the record only.
    const ShotInputs inputs{video,     i + 1,          span.from,   span.to,      span.cut_in,
                            probe.fps, probe.duration, probe.width, probe.height, cache};
    VideoReferenceShot shot;
    shot.index = static_cast<std::uint32_t>(i + 1);
    shot.from = round_to(span.from, 3);
    shot.to = round_to(span.to, 3);
    shot.cut_in = span.cut_in;
    shot.frames.first = extract_shot_frame(inputs, "first", out.diagnostics);
    shot.frames.middle = extract_shot_frame(inputs, "middle", out.diagnostics);
    shot.frames.last = extract_shot_frame(inputs, "last", out.diagnostics);
    shot.frames.strip = make_shot_strip(inputs, out.diagnostics);
    if (auto colours = sample_shot_colours(inputs)) {
      shot.palette = std::move(colours->palette);
      shot.background = std::move(colours->background);
    } else {
      out.diagnostics.push_back(fmt::format("shot {} colours: {}", i + 1, colours.error().text()));
    }
    if (motion) {
      // The next shot's label tells how much to leave out before the closing cut: ahead of a
      // dissolve the range stops 0.5 s early. The last shot has no next label. The view stays
      // valid because spans outlives the loop.
      std::optional<std::string_view> next;
      if (i + 1 < spans.size()) next = spans[i + 1].cut_in;
      const auto range = shot_motion_range(span.from, span.to, span.cut_in, next, motion->rate,
                                           motion->frames.size());
      shot.motion = measure_shot_motion(*motion, range.first, range.last, aspect);
    }
    out.shots.push_back(std::move(shot));
  }

  // The record is the answer; a cache that cannot be written only costs the next call.
  std::ofstream file(cache / "breakdown.json", std::ios::binary | std::ios::trunc);
  if (file) file << serialize_reference_breakdown(out);
  return out;
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
