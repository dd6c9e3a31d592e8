// Encode options folded from three layers, the encoder arguments, the segment checks before a
// render, and the ffmpeg filter and encoder tables kept per executable.
#include "commands/video_editor/render_encode_options.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/shared_helpers/video_media.h"
#include "platform/process.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;

namespace {

// Reads a whole number from 1 to the 32-bit maximum, and anything else counts as absent. Floats
// are rounded first: 7999.6 gives 8000, while 0.4 becomes 0 and is refused. Numbers written as
// strings are not accepted.
std::optional<std::uint32_t> json_positive_u32(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_uint64()) {
    n = v->as_uint64();
  } else if (v->is_int64()) {
    // Negative values become 0, which the range check at the end rejects. A plain cast would turn
    // them into huge positive numbers.
    n = v->as_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->as_int64());
  } else if (v->is_double()) {
    const double r = std::round(v->as_double());
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(r > 0)) return std::nullopt;
    // The constant is 2 to the power 64. Converting a double that large to a 64-bit integer is
    // undefined, so it is pinned to the maximum and then falls to the range check.
    n = r >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(r);
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Blank text counts as absent, so it cannot replace an earlier setting. The result is a copy,
// since the view points into the JSON value.
std::optional<std::string> trimmed_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = trim(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Shortest text that reads back the same: 18 for 18.0, 23.5 for 23.5.
std::string shortest(double v) { return fmt::format("{}", v); }

// Both tables are keyed by the path of the executable and guarded by the one mutex. The filters
// table keeps failures as well as sets, so a failed probe is remembered too.
struct ToolTables {
  std::mutex mutex;
  std::map<std::string, Result<std::set<std::string>>> filters;
  std::map<std::string, std::string> encoder;
};
// Created on first use, which the language makes thread-safe, and kept until the program exits.
ToolTables& tables() {
  static ToolTables t;
  return t;
}

// The views point into the given text, which must outlive them. Empty lines in the middle are
// kept, but a newline at the very end adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a further newline, end is npos and substr takes all that remains. The loop must then
    // stop, because end + 1 would wrap to 0 and remove nothing.
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string ffmpeg_path() {
  return domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
}

}  // namespace

// Asks ffmpeg once per path and remembers the answer. The lock is not held while ffmpeg runs, so
// two threads may both probe on first use; the later one simply stores its answer over the other.
std::string default_render_encoder() {
  const std::string ffmpeg = ffmpeg_path();
  {
    std::lock_guard lock(tables().mutex);
    if (auto it = tables().encoder.find(ffmpeg); it != tables().encoder.end()) return it->second;
  }
  platform::SpawnRequest request;
  request.program = ffmpeg;
  request.args = {"-hide_banner", "-encoders"};
  // Stays the choice when ffmpeg cannot be run, fails or does not list libopenh264. That outcome
  // is cached in the same way as a successful probe.
  std::string chosen = "libx264";
  if (auto run = platform::run_captured(request, std::chrono::seconds(30));
      run && run->status.success()) {
    for (std::string_view line : lines_of(run->out)) {
      // The spaces on both sides make this match a whole word, not part of a longer encoder name.
      if (line.find(" libopenh264 ") != std::string_view::npos) chosen = "libopenh264";
    }
  }
  std::lock_guard lock(tables().mutex);
  tables().encoder[ffmpeg] = chosen;
  return chosen;
}

// The bottom layer, on which the others are merged. It leaves audio_enabled unset, which
// apply_video_encode_options treats as sound kept. Bitrates and crf are both filled in because the
// encoder decides later which of them is used.
VideoEditorRenderEncodeOptions default_render_encode_options() {
  VideoEditorRenderEncodeOptions o;
  o.video_bitrate_kbps = 8000;
  o.audio_bitrate_kbps = 160;
  o.maxrate_kbps = 12000;
  o.bufsize_kbps = 16000;
  o.crf = 18;
  o.encoder = default_render_encoder();
  o.encoder_preset = "medium";
  o.hardware_acceleration = true;
  return o;
}

// Overwrites only the fields for which the JSON holds a usable value. Missing keys, nulls and
// wrong types leave the earlier layer as it was, and a value that is no object changes nothing.
void merge_render_encode_options(VideoEditorRenderEncodeOptions& options, const bj::value& value) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return;
  if (const bj::value* v = o->if_contains("audioEnabled"); v && v->is_bool()) {
    options.audio_enabled = v->as_bool();
  }
  // The specific key wins over the general bitrateKbps. The fallback also applies when
  // videoBitrateKbps is present but unusable, such as 0 or a string.
  if (auto n = json_positive_u32(*o, "videoBitrateKbps")) {
    options.video_bitrate_kbps = n;
  } else if (auto b = json_positive_u32(*o, "bitrateKbps")) {
    options.video_bitrate_kbps = b;
  }
  if (auto n = json_positive_u32(*o, "audioBitrateKbps")) options.audio_bitrate_kbps = n;
  if (auto n = json_positive_u32(*o, "maxrateKbps")) options.maxrate_kbps = n;
  if (auto n = json_positive_u32(*o, "bufsizeKbps")) options.bufsize_kbps = n;
  // Unlike the bitrates, 0 is valid here and out-of-range numbers are clamped, not dropped: 60
  // becomes 51 and -3 becomes 0.
  if (const bj::value* v = o->if_contains("crf"); v && v->is_number()) {
    options.crf = std::clamp(v->to_number<double>(), 0.0, 51.0);
  }
  if (auto t = trimmed_text(*o, "encoder")) options.encoder = t;
  if (auto t = trimmed_text(*o, "encoderPreset")) options.encoder_preset = t;
  if (const bj::value* v = o->if_contains("hardwareAcceleration"); v && v->is_bool()) {
    options.hardware_acceleration = v->as_bool();
  }
}

// Also carries typed options into merge_render_encode_options. Unset fields are written as null,
// or left out for audioEnabled, and the merge skips both.
bj::object encode_options_json(const VideoEditorRenderEncodeOptions& o) {
  bj::object out;
  auto opt = [](const auto& v) { return v ? bj::value(*v) : bj::value(nullptr); };
  if (o.audio_enabled) out["audioEnabled"] = *o.audio_enabled;
  out["videoBitrateKbps"] = opt(o.video_bitrate_kbps);
  out["audioBitrateKbps"] = opt(o.audio_bitrate_kbps);
  out["maxrateKbps"] = opt(o.maxrate_kbps);
  out["bufsizeKbps"] = opt(o.bufsize_kbps);
  out["crf"] = opt(o.crf);
  out["encoder"] = o.encoder ? bj::value(*o.encoder) : bj::value(nullptr);
  out["encoderPreset"] = o.encoder_preset ? bj::value(*o.encoder_preset) : bj::value(nullptr);
  out["hardwareAcceleration"] = opt(o.hardware_acceleration);
  return out;
}

// Layers are applied from weakest to strongest: defaults, renderOptions, exportPreset, then the
// options typed in the request. With crf 20 in renderOptions, 23 in exportPreset and none in the
// request, the result is 23.
VideoEditorRenderEncodeOptions resolve_render_encode_options(
    const VideoEditorStartRenderJobInput& request) {
  VideoEditorRenderEncodeOptions options = default_render_encode_options();
  if (request.metadata_json) {
    boost::system::error_code ec;
    // A missing path yields a null pointer and sets ec, which needs no check because the pointer
    // already tells.
    if (const bj::value* v = request.metadata_json->find_pointer("/renderOptions", ec)) {
      merge_render_encode_options(options, *v);
    }
    if (const bj::value* v = request.metadata_json->find_pointer("/exportPreset", ec)) {
      merge_render_encode_options(options, *v);
    }
  }
  if (request.render_options) {
    // Going through JSON puts the typed options under the same rules as the metadata: a bitrate of
    // 0 is ignored and crf is clamped.
    merge_render_encode_options(options, encode_options_json(*request.render_options));
  }
  return options;
}

std::string render_encode_options_summary(const VideoEditorRenderEncodeOptions& o) {
  return fmt::format(
      "Video encoder={} videoBitrate={}kbps audioBitrate={}kbps maxrate={}kbps bufsize={}kbps "
      "crf={} preset={}.",
      o.encoder.value_or("auto"), o.video_bitrate_kbps.value_or(0),
      o.audio_bitrate_kbps.value_or(0), o.maxrate_kbps.value_or(0), o.bufsize_kbps.value_or(0),
      o.crf ? shortest(*o.crf) : "0", o.encoder_preset.value_or("auto"));
}

std::optional<std::string> render_audio_mix_path_from_metadata(
    const std::optional<bj::value>& metadata) {
  if (!metadata) return std::nullopt;
  // Tried in this order, and the first text that is not blank wins. A blank or non-string value
  // does not end the search.
  for (const char* pointer : {"/nativeAudioMix/path", "/audioMix/path", "/renderAudioMixPath"}) {
    boost::system::error_code ec;
    const bj::value* v = metadata->find_pointer(pointer, ec);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view t = trim(std::string_view(v->as_string()));
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Compares whole path components, so "/a/sample-media/b.mp4" matches and
// "/a/sample-media-old/b.mp4" does not.
bool path_has_sample_media_component(std::string_view path) {
  for (const auto& part : std::filesystem::path(std::string(path))) {
    if (part == "sample-media") return true;
  }
  return false;
}

// Stops at the first clip that fails, so the error names one clip only. For each clip, the tests
// for where the source lives come before the frame count, which concerns video alone.
Status check_render_video_segments(const RenderGraph& graph, bool strict) {
  static const std::set<std::string, std::less<>> kVideoExt{"webm", "mpeg", "mp4", "m4v",
                                                            "mov",  "mkv",  "avi", "mpg"};
  for (const RenderGraphClip& clip : graph.clips) {
    const std::string label = clip.clip_id.value_or("timeline clip");
    // Trimmed and lowercased for the comparison only, so a scheme in capitals or after spaces is
    // still seen as remote. The message shows the resource as given.
    const std::string lowered = ascii_lowercase(trim(clip.resource));
    if (lowered.starts_with("http://") || lowered.starts_with("https://")) {
      return fail(
          "render-source-materialization-required: {} references remote source {}; "
          "download/cache it locally or replace it with a local video before export.",
          label, clip.resource);
    }
    if (strict && clip.prefer_full_cache && path_has_sample_media_component(clip.resource)) {
      return fail(
          "render-source-materialization-required: {} only has an analysis sample; "
          "download/cache it locally or replace it with a local video before export.",
          label);
    }
    // These source types count as video whatever the file is called. Other types are judged by
    // extension, so a PNG frame sequence skips the length check below.
    bool video = clip.source_type == "video" || clip.source_type == "remote-url" ||
                 clip.source_type == "youtube";
    if (!video) {
      std::string ext = std::filesystem::path(clip.resource).extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      video = kVideoExt.contains(ascii_lowercase(ext));
    }
    if (!video) continue;
    // The source range is inclusive: frames 10 to 29 make 29 - 10 + 1 = 20. An end before the
    // start counts as one frame, since the unsigned subtraction would otherwise wrap to a huge
    // number.
    const std::uint64_t frames = clip.source_out_frame < clip.source_in_frame
                                     ? 1
                                     : clip.source_out_frame - clip.source_in_frame + 1;
    if (frames != clip.duration_frames) {
      return fail(
          "render-video-segment-duration-mismatch: {} maps {} source frames to {} timeline "
          "frames without a playback transform. Rebuild the short from a valid source range "
          "before export.",
          label, frames, clip.duration_frames);
    }
  }
  return {};
}

// Appends to args, so the options land after whatever the caller has put there. Encoders fall into
// two groups: those steered by bitrate, which return early, and those steered by crf and preset.
// The defaults with libx264 give -c:v libx264 -crf 18.0 -preset medium.
void apply_video_encode_options(std::vector<std::string>& args,
                                const VideoEditorRenderEncodeOptions& o) {
  // True only when the option is set and false. An unset option adds nothing here.
  if (o.audio_enabled == false) args.push_back("-an");
  const std::string encoder = o.encoder.value_or("libopenh264");
  args.insert(args.end(), {"-c:v", encoder});
  const bool rate_encoder = encoder.find("videotoolbox") != std::string::npos ||
                            encoder == "libopenh264" || encoder.ends_with("_mf");
  if (rate_encoder) {
    if (o.video_bitrate_kbps) args.insert(args.end(), {"-b:v", fmt::format("{}k", *o.video_bitrate_kbps)});
    if (o.maxrate_kbps) args.insert(args.end(), {"-maxrate", fmt::format("{}k", *o.maxrate_kbps)});
    if (o.bufsize_kbps) args.insert(args.end(), {"-bufsize", fmt::format("{}k", *o.bufsize_kbps)});
    args.insert(args.end(), {"-profile:v", "high"});
    if (encoder.find("videotoolbox") != std::string::npos) {
      args.insert(args.end(), {"-constant_bit_rate", "1", "-allow_sw", "1"});
    }
    return;
  }
  // With crf set, the video bitrate is not passed on at all; it only serves as a substitute when
  // crf is missing.
  if (o.crf) {
    args.insert(args.end(), {"-crf", fmt::format("{:.1f}", *o.crf)});
  } else if (o.video_bitrate_kbps) {
    args.insert(args.end(), {"-b:v", fmt::format("{}k", *o.video_bitrate_kbps)});
  }
  if (o.encoder_preset) args.insert(args.end(), {"-preset", *o.encoder_preset});
}

// In each line the first word made up of flag characters marks the next word as a filter name. The
// line "... scale V->V Scale the input" yields "scale", while a heading such as "Filters:" has no
// such word and is skipped.
std::set<std::string> parse_ffmpeg_filter_list(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view line : lines_of(text)) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
      const bool flags = std::all_of(words[w].begin(), words[w].end(), [](char c) {
        return std::string_view(".TSCNVA|->").find(c) != std::string_view::npos;
      });
      if (!flags) continue;
      if (w + 1 < words.size()) out.insert(std::string(words[w + 1]));
      // Without this stop, "V->V" would also pass as flags, and the first word of the description
      // would enter the set as a filter.
      break;
    }
  }
  return out;
}

// Runs ffmpeg outside the lock and stores the outcome for that path, failure included, so later
// calls get the same result or error without a new process.
Result<std::set<std::string>> ffmpeg_filter_set(const std::string& ffmpeg) {
  {
    std::lock_guard lock(tables().mutex);
    if (auto it = tables().filters.find(ffmpeg); it != tables().filters.end()) return it->second;
  }
  platform::SpawnRequest request;
  request.program = ffmpeg;
  request.args = {"-hide_banner", "-filters"};
  Result<std::set<std::string>> result = fail("native preview ffmpeg unavailable");
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) {
    result = fail("native preview ffmpeg unavailable: {}", run.error().message);
  } else if (!run->status.success()) {
    result = fail("native preview ffmpeg filter detection failed: {}", trim(run->err));
  } else {
    std::string text = run->out;
    // The newline keeps the last line of one stream from running into the first line of the other.
    if (!run->err.empty()) text += "\n" + run->err;
    result = parse_ffmpeg_filter_list(text);
  }
  std::lock_guard lock(tables().mutex);
  // insert_or_assign copes with another thread having stored an entry meanwhile, and does not need
  // a default-constructed Result as operator[] would.
  tables().filters.insert_or_assign(ffmpeg, result);
  return result;
}

Status ensure_ffmpeg_filters(const std::string& ffmpeg, const std::vector<std::string>& names,
                             std::string_view label) {
  // With nothing to check, ffmpeg is not started, so a missing executable is no error here.
  if (names.empty()) return {};
  NUVRA_TRY_LET(auto set, ffmpeg_filter_set(ffmpeg));
  // Gathers all missing names in the order requested, so one error lists them together.
  std::vector<std::string> missing;
  for (const auto& n : names) {
    if (!set.contains(n)) missing.push_back(n);
  }
  if (missing.empty()) return {};
  return fail("{} unsupported: missing ffmpeg filters {}", label, fmt::join(missing, ", "));
}

}  // namespace nuvra::commands::video_editor
