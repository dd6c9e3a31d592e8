// Ingest facts worked out from what the tools gave.
#include "commands/video_editor/ingest_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/video_editor/frame_scoring.h"
#include "domain/shared_helpers/prompt_lines.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;

namespace {

// Gives null both for a value that is not an object and for an absent key, and the readers below
// take null, so lookups can be chained without checks in between. The pointer looks into the
// caller's document and is valid only as long as that document is.
const bj::value* member(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}

std::optional<std::string> text_of(const bj::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// A whole JSON number that is not negative.
std::optional<std::uint64_t> whole_of(const bj::value* value) {
  if (!value) return std::nullopt;
  // Boost.JSON's parser stores a whole number as int64 when it fits and as uint64 above that
  // range, so both kinds are tried. A double such as 5.0 counts as absent.
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return std::nullopt;
}

std::optional<std::uint32_t> whole32_of(const bj::value* value) {
  auto whole = whole_of(value);
  // Checked before the cast, which would otherwise wrap: 4294967296 gives none rather than 0.
  if (!whole || *whole > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*whole);
}

// For numbers that arrive as JSON strings, such as "12.480". A real JSON number gives none here,
// because text_of accepts strings alone.
std::optional<double> decimal_text(const bj::value* value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole trimmed text must be used up, so "12s" and "N/A" give none. from_chars also reads
  // "inf" and "nan", hence the finite check.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> whole_text(const bj::value* value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // An unsigned from_chars takes no minus sign and reports overflow through ec, so "-1" and values
  // past 64 bits give none, as does "10.5", where the end check stops at the dot.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

vr::VideoEditorIngestStream stream_from_json(const bj::value& entry) {
  vr::VideoEditorIngestStream stream;
  // The fallback for an entry that is no object or has no codec_type. It matches neither is_video
  // nor is_audio, so such a stream is passed over when one of those is searched for.
  stream.codec_type = "unknown";
  if (!entry.is_object()) return stream;
  stream.index = whole32_of(member(entry, "index")).value_or(0);
  if (auto type = text_of(member(entry, "codec_type"))) stream.codec_type = *type;
  stream.codec_name = text_of(member(entry, "codec_name"));
  stream.width = whole32_of(member(entry, "width"));
  stream.height = whole32_of(member(entry, "height"));
  // Read from a string, unlike width and height above, which must be JSON numbers.
  stream.duration_seconds = decimal_text(member(entry, "duration"));
  stream.avg_frame_rate = text_of(member(entry, "avg_frame_rate"));
  if (const bj::value* tags = member(entry, "tags")) {
    stream.language = text_of(member(*tags, "language"));
    stream.title = text_of(member(*tags, "title"));
  }
  if (const bj::value* disposition = member(entry, "disposition")) {
    // Any whole number other than 1 sets false, while a missing or malformed flag leaves the field
    // as the record initialises it.
    if (auto flag = whole_of(member(*disposition, "default"))) stream.default_track = *flag == 1;
  }
  return stream;
}

// Half away from zero, as std::round does; past the 64-bit range it saturates.
std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(std::max(seconds, 0.0) * 1000.0);
  // The bound is 2 to the 64th, the first double too large for the cast. Written as a negated
  // "less than" so that NaN also takes this branch instead of reaching an undefined conversion.
  if (!(ms < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// The first of the millisecond keys holding a whole number, else the first of the second keys
// holding a number.
std::optional<std::uint64_t> time_ms(const bj::value& entry,
                                     std::initializer_list<std::string_view> ms_keys,
                                     std::initializer_list<std::string_view> second_keys) {
  for (std::string_view key : ms_keys) {
    // A key holding a fraction, a negative number or a string does not end the search; the next
    // key is tried. A usable millisecond key wins over any second key: startMs 1200 beside start
    // 1.5 gives 1200.
    if (auto v = whole_of(member(entry, key))) return *v;
  }
  for (std::string_view key : second_keys) {
    // Seconds may be fractional, so 1.5 gives 1500, and seconds_to_ms turns a negative value into
    // 0 rather than rejecting it.
    if (auto v = json_number(member(entry, key)); v && std::isfinite(*v)) return seconds_to_ms(*v);
  }
  return std::nullopt;
}

// "HH:MM:SS,mmm", "HH:MM:SS.mmm" or "MM:SS.mmm" in milliseconds.
std::optional<std::uint64_t> cue_time_ms(std::string_view text) {
  text = trim(text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // Going one step past the last character closes the final part without a separate case after
    // the loop. A trailing colon therefore yields an empty last part, which is rejected below.
    if (i == text.size() || text[i] == ':') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
    if (ec != std::errc() || end != parts[i].data() + parts[i].size() || parts[i].empty()) {
      return std::nullopt;
    }
    // Folds hours and minutes into minutes. "01:02:03.5" gives 1, then 1 * 60 + 2 = 62, and the
    // return line makes (62 * 60 + 3) * 1000 + 500 = 3723500.
    total = total * 60 + v;
  }
  std::string_view last = parts.back();
  const std::size_t dot = last.find_first_of(",.");
  // Without a separator dot is npos, and substr then takes the whole part, so "01:02" is read as
  // 62000 ms.
  const std::string_view whole = last.substr(0, dot);
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  std::uint64_t millis = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = last.substr(dot + 1);
    if (frac.empty() || frac.size() > 9) return std::nullopt;
    // Takes exactly three digits, padding with zeros on the right: ".5" is 500 and ".05" is 50.
    // Further digits are cut off, not rounded, so ".1239" is 123.
    for (std::size_t i = 0; i < 3; ++i) {
      char c = i < frac.size() ? frac[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      millis = millis * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The loop above looks at three characters at most; this one makes a stray character later in
    // the fraction reject the time too.
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return (total * 60 + secs) * 1000 + millis;
}

// The lines are views into the given text, which must outlive them. Empty lines are kept because
// the subtitle parser ends a cue at one, and a trailing "\r" is dropped so that Windows line ends
// read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      std::string_view line = text.substr(start, i - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      start = i + 1;
    }
  }
  return lines;
}

bool is_video(const vr::VideoEditorIngestStream& s) { return s.codec_type == "video"; }
bool is_audio(const vr::VideoEditorIngestStream& s) { return s.codec_type == "audio"; }

std::string orientation_of(const std::vector<vr::VideoEditorIngestStream>& streams) {
  auto it = std::find_if(streams.begin(), streams.end(), is_video);
  // Only the first video stream is looked at. If it lacks a width or height the answer is unknown,
  // even when a later video stream has both.
  if (it == streams.end() || !it->width || !it->height) return "unknown-orientation";
  if (*it->width < *it->height) return "portrait";
  if (*it->height < *it->width) return "landscape";
  return "square";
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

std::optional<image_codec::RgbImage> read_frame_image(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
  std::fclose(file);
  const auto span = image_codec::byte_span(bytes);
  // The format is told from the bytes, not from the file name, so a PNG saved under a .jpg name
  // still goes to the PNG decoder.
  switch (image_codec::sniff_image_format(span)) {
    case image_codec::ImageFormat::kJpeg: return image_codec::decode_jpeg_rgb(span);
    case image_codec::ImageFormat::kPng: return image_codec::decode_png_rgb(span);
    default: return std::nullopt;
  }
}

void sort_unique(std::vector<std::string>& values) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also gives
  // the list a stable order.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}


}  // namespace

ProbedMediaFacts probed_facts_from_json(const bj::value& document) {
  ProbedMediaFacts facts;
  if (const bj::value* format = member(document, "format")) {
    facts.format_name = text_of(member(*format, "format_name"));
    facts.duration_seconds = decimal_text(member(*format, "duration"));
    facts.size_bytes = whole_text(member(*format, "size"));
  }
  if (const bj::value* streams = member(document, "streams"); streams && streams->is_array()) {
    // Each array entry yields one stream, even one that is no object, so the list keeps the
    // document's length and order.
    for (const bj::value& entry : streams->as_array()) facts.streams.push_back(stream_from_json(entry));
  }
  return facts;
}

FilmstripPlan plan_filmstrip(std::optional<double> duration_seconds) {
  // An unknown or non-finite duration is planned as 60 seconds, and a known one counts as at least
  // 1, which keeps the d - 0.1 below positive.
  const double d = duration_seconds && std::isfinite(*duration_seconds)
                       ? std::max(*duration_seconds, 1.0)
                       : 60.0;
  // One frame per 5 seconds, kept between 8 and 180. 60 seconds gives 12 frames 5 seconds apart;
  // an hour would need 720, so it gets 180 frames 20 seconds apart.
  const auto count = static_cast<std::size_t>(std::clamp(std::ceil(d / 5.0), 8.0, 180.0));
  FilmstripPlan plan;
  plan.interval_seconds = std::max(d / static_cast<double>(count), 1.0);
  for (std::size_t i = 0; i < count; ++i) {
    // The cap keeps each time 0.1 seconds before the end. It matters for short media, where the
    // interval is held at 1 second: for 4 seconds the eight times are 0, 1, 2 and 3, then 3.9 four
    // times.
    plan.times.push_back(std::min(static_cast<double>(i) * plan.interval_seconds, d - 0.1));
  }
  return plan;
}

std::vector<vr::VideoEditorTranscriptSegment> parse_subtitle_segments(std::string_view text) {
  // A UTF-8 byte order mark would otherwise stay glued to the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<vr::VideoEditorTranscriptSegment> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t arrow = lines[i].find("-->");
    // Cues are found by their arrow line alone, so SubRip counters, the WEBVTT header and cue
    // names before the arrow are skipped without being parsed.
    if (arrow == std::string_view::npos) continue;
    const std::string_view left = lines[i].substr(0, arrow);
    std::string_view right = trim(lines[i].substr(arrow + 3));
    right = right.substr(0, right.find_first_of(" \t"));  // WebVTT cue settings follow
    std::string body;
    std::size_t j = i + 1;
    // The body runs to the next blank line or the end of the text. A line with an arrow inside
    // that run is cue text, not the start of a new cue.
    for (; j < lines.size() && !trim(lines[j]).empty(); ++j) {
      if (!body.empty()) body += '\n';
      body += lines[j];
    }
    const auto start = cue_time_ms(left);
    const auto end = cue_time_ms(right);
    // Set before the checks below, so a rejected cue's body is skipped as well and not scanned for
    // arrows. The loop's own increment then steps over the blank line.
    i = j;
    const std::string cue(trim(body));
    if (!start || !end || *start >= *end || cue.empty()) continue;
    // A cue from 1000 to 1149 ms is dropped and one from 1000 to 1150 is kept. The subtraction
    // cannot wrap, because the line above has ensured that the start is before the end.
    if (*end - *start <= 149) continue;
    out.push_back({.start_ms = *start, .end_ms = *end, .text = cue});
  }
  // Numbered after the filtering, so dropped cues leave no gaps in the indexes.
  for (std::size_t k = 0; k < out.size(); ++k) out[k].index = static_cast<std::uint32_t>(k + 1);
  return out;
}

bool speech_runtime_allows_transcribe_route(std::string_view speech_runtime) {
  static constexpr std::string_view kRoutes[] = {
      "auto", "deepgram", "remote-audio", "remote_audio", "openai_audio", "azure_speech",
      "app-connection", "app_connection", "alibaba_speech", "audio-transcribe",
      "audio_transcribe", "local_audio_runtime", "connection-audio-transcribe",
      "connection_audio_transcribe", "connection.audio.transcribe"};
  // The match is exact and case-sensitive, with no trimming. Beyond the list, anything starting
  // with "instance:" or "target:" is accepted, whatever follows the colon.
  if (std::find(std::begin(kRoutes), std::end(kRoutes), speech_runtime) != std::end(kRoutes)) {
    return true;
  }
  return speech_runtime.starts_with("instance:") || speech_runtime.starts_with("target:");
}

std::optional<std::vector<vr::VideoEditorTranscriptWord>> transcript_words_from_json(
    const bj::value& value) {
  const bj::value* words = member(value, "words");
  if (!value.is_object() || !words || !words->is_array()) return std::nullopt;
  std::vector<vr::VideoEditorTranscriptWord> kept;
  for (const bj::value& w : words->as_array()) {
    auto word_text = text_of(member(w, "text"));
    if (!word_text) word_text = text_of(member(w, "word"));
    const auto start = time_ms(w, {"startMs", "start_ms"}, {"start"});
    const auto end = time_ms(w, {"endMs", "end_ms"}, {"end"});
    // Times are checked before the text, so even a word with empty text spoils the list when it
    // lacks a time. None means the timings cannot be used; an empty list means that no word was
    // left.
    if (!start || !end) return std::nullopt;
    const std::string_view trimmed = word_text ? trim(*word_text) : std::string_view();
    if (trimmed.empty() || *end < *start) continue;
    // Compared with the last kept word, so skipped words do not affect the order check. Equal
    // starts pass, and words may overlap.
    if (!kept.empty() && *start < kept.back().start_ms) return std::nullopt;
    kept.push_back({std::string(trimmed), *start, *end});
  }
  return kept;
}

Result<vr::VideoEditorTranscript> transcript_from_recogniser_reply(const bj::value& reply,
                                                                   std::string_view generated_at) {
  vr::VideoEditorTranscript transcript;
  transcript.status = "succeeded";
  const auto model = text_of(member(reply, "model_id"));
  const auto model_camel = text_of(member(reply, "modelId"));
  // An id of blanks counts as missing, so the choice falls from model_id to modelId and then to
  // the fixed name. The chosen id is used untrimmed.
  const std::string model_id = model && !trim(*model).empty()             ? *model
                               : model_camel && !trim(*model_camel).empty() ? *model_camel
                                                                           : "local-audio-runtime";
  transcript.source = "local-audio-sidecar:" + model_id;
  transcript.language = text_of(member(reply, "language"));
  transcript.generated_at = std::string(generated_at);
  if (const bj::value* segments = member(reply, "segments"); segments && segments->is_array()) {
    for (const bj::value& entry : segments->as_array()) {
      auto text = text_of(member(entry, "text"));
      if (!text || trim(*text).empty()) continue;
      // A missing start counts as 0 and a missing end as the start. An entry without a usable end
      // is therefore dropped by the check below, while one with only an end of 800 runs from 0 to
      // 800.
      const std::uint64_t start = time_ms(entry, {"startMs", "start_ms"},
                                          {"start", "startSeconds", "start_seconds"})
                                      .value_or(0);
      const std::uint64_t end =
          time_ms(entry, {"endMs", "end_ms"}, {"end", "endSeconds", "end_seconds"}).value_or(start);
      if (end <= start) continue;
      vr::VideoEditorTranscriptSegment segment{.start_ms = start, .end_ms = end,
                                               .text = std::string(trim(*text))};
      for (std::string_view key : {"speakerId", "speaker_id", "speaker", "voiceId"}) {
        // The first key holding a string wins, even an empty one; a number under a key is passed
        // over.
        if (auto speaker = text_of(member(entry, key))) {
          segment.speaker_id = *speaker;
          break;
        }
      }
      // Unusable word timings do not cost the segment: it keeps its text and its own times, just
      // without words.
      if (auto words = transcript_words_from_json(entry); words && !words->empty()) {
        segment.words = std::move(*words);
      }
      transcript.segments.push_back(std::move(segment));
    }
  }
  // Also reached when there were segments but each was dropped above. The reply's whole text then
  // becomes a single segment.
  if (transcript.segments.empty()) {
    auto text = text_of(member(reply, "text"));
    if (!text || trim(*text).empty()) return fail("sidecar returned no transcript text or segments");
    std::uint64_t duration = whole_of(member(reply, "duration_ms"))
                                 .or_else([&] { return whole_of(member(reply, "durationMs")); })
                                 .value_or(1);
    transcript.segments.push_back(
        {.start_ms = 0, .end_ms = std::max<std::uint64_t>(duration, 1), .text = std::string(trim(*text))});
  }
  // Runs after the fallback so that it covers both ways a segment can arise. The texts are already
  // trimmed, so leading blanks cannot hide the marker, and one marked segment fails the whole
  // reply.
  for (const auto& segment : transcript.segments) {
    if (segment.text.starts_with("[stub transcript")) {
      return fail("sidecar returned stub transcript; real ASR model is not active");
    }
  }
  for (std::size_t k = 0; k < transcript.segments.size(); ++k) {
    transcript.segments[k].index = static_cast<std::uint32_t>(k + 1);
  }
  return transcript;
}

std::vector<vr::VideoEditorShotBoundary> build_shot_boundaries(
    const std::optional<vr::VideoEditorIngestFilmstrip>& filmstrip,
    std::optional<double> duration_seconds) {
  const bool known = duration_seconds.has_value() && std::isfinite(*duration_seconds);
  const double duration = known ? *duration_seconds : 0.0;
  std::vector<vr::VideoEditorShotBoundary> out;
  // A single frame gives no interval between frames, so it is treated like no filmstrip and the
  // even windows below are used.
  if (filmstrip && filmstrip->frames.size() > 1) {
    std::vector<domain::shared_helpers::FilmstripFrame> frames;
    frames.reserve(filmstrip->frames.size());
    for (const auto& frame : filmstrip->frames) frames.push_back({frame.time_seconds});
    for (auto& interval : domain::shared_helpers::filmstrip_intervals(
             frames, filmstrip->interval_seconds,
             known ? std::optional<double>(duration) : std::nullopt)) {
      out.push_back({interval.number, interval.start, interval.end, interval.weight,
                     std::move(interval.kind)});
    }
    return out;
  }
  const double d = known ? std::max(duration, 1.0) : 45.0;
  // Windows of at most 15 seconds until the cap of 12: 100 seconds gives 7 windows of about 14.3
  // seconds, and 600 seconds gives 12 of 50. An unknown duration counts as 45 seconds, which makes
  // 3 windows.
  const int n = static_cast<int>(std::clamp(std::ceil(d / 15.0), 1.0, 12.0));
  const double w = d / n;
  for (int i = 0; i < n; ++i) {
    // The windows meet end to start, and the cap keeps rounding in (i + 1) * w from carrying the
    // last one past d. The fixed 0.2 confidence reflects that these cuts come from the duration
    // alone, not from the picture.
    out.push_back({static_cast<std::uint32_t>(i + 1), i * w, std::min((i + 1) * w, d), 0.2,
                   "duration-window"});
  }
  return out;
}

std::vector<vr::VideoEditorSceneTag> build_scene_tags(
    std::string_view media_path, const std::vector<vr::VideoEditorIngestStream>& streams,
    const vr::VideoEditorTranscript& transcript, std::size_t shot_boundary_count) {
  std::vector<vr::VideoEditorSceneTag> tags{{"video", 0.9, "container"}};
  if (std::any_of(streams.begin(), streams.end(), is_audio)) {
    tags.push_back({"has-audio", 0.8, "ffprobe"});
  }
  if (!transcript.segments.empty()) {
    tags.push_back({"talking-head-candidate", 0.55, "subtitle-sidecar"});
  }
  // Seven or more. When the count comes from the even windows of build_shot_boundaries, that means
  // media longer than 90 seconds.
  if (shot_boundary_count > 6) tags.push_back({"long-form-source", 0.45, "shot-boundary-count"});
  const std::string name =
      ascii_lowercase(std::filesystem::path(std::string(media_path)).filename().string());
  if (name.find("ai") != std::string::npos) tags.push_back({"ai-topic", 0.35, "filename"});
  return tags;
}

std::optional<FrameMeasure> measure_frame(const image_codec::RgbImage& image,
                                          const std::vector<double>* previous_grid) {
  const std::size_t w = image.width, h = image.height;
  // The size check guards the indexing below, which reads three bytes for each pixel, rows packed
  // without padding.
  if (w == 0 || h == 0 || image.pixels.size() < w * h * 3) return std::nullopt;
  std::vector<double> luma(w * h);
  double sum_luma = 0, sum_sat = 0;
  std::size_t dark = 0;
  for (std::size_t i = 0; i < w * h; ++i) {
    const double r = image.pixels[i * 3] / 255.0, g = image.pixels[i * 3 + 1] / 255.0,
                 b = image.pixels[i * 3 + 2] / 255.0;
    // The Rec. 709 luma weights add up to 1, so y stays between 0 and 1 like the channels.
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    luma[i] = y;
    sum_luma += y;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // Saturation as in HSV: pure red gives 1 and any grey 0. Black is taken as 0 to avoid dividing
    // by zero.
    sum_sat += mx > 0 ? (mx - mn) / mx : 0;
    // A grey of 12 out of 255 is about 0.047 and counts as dark; 13 is about 0.051 and does not.
    if (y < 0.05) ++dark;
  }
  const double n = static_cast<double>(w * h);
  const double brightness = sum_luma / n;
  double var = 0;
  for (double y : luma) var += (y - brightness) * (y - brightness);
  double diff_sum = 0;
  std::size_t pairs = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double v = luma[y * w + x];
      // Each pixel is compared only with its right and lower neighbours, so each adjacent pair
      // counts once. A 2 by 2 image has 4 pairs.
      if (x + 1 < w) diff_sum += std::abs(v - luma[y * w + x + 1]), ++pairs;
      if (y + 1 < h) diff_sum += std::abs(v - luma[(y + 1) * w + x]), ++pairs;
    }
  }
  const double edge = pairs ? diff_sum / static_cast<double>(pairs) : 0;
  FrameMeasure out;
  // Bounds of the k-th of eight slices. 1920 pixels give slices of 240. Below 8 pixels the slices
  // repeat instead of being empty: for 4 pixels, k = 0 and k = 1 both give 0 to 1, so the grid
  // still has 64 cells.
  auto cut = [](std::size_t k, std::size_t total) {
    const std::size_t from = k * total / 8;
    const std::size_t to = std::min(total, std::max((k + 1) * total / 8, from + 1));
    return std::pair{std::min(from, total), to};
  };
  for (std::size_t r = 0; r < 8; ++r) {
    const auto [y0, y1] = cut(r, h);
    for (std::size_t c = 0; c < 8; ++c) {
      const auto [x0, x1] = cut(c, w);
      double s = 0;
      std::size_t count = 0;
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = x0; x < x1; ++x) s += luma[y * w + x], ++count;
      }
      out.grid.push_back(count ? s / static_cast<double>(count) : 0);
    }
  }
  std::optional<double> motion;
  // A null or empty previous grid means there is nothing to compare with, so motion stays absent,
  // which differs from a motion of 0 for an unchanged picture.
  if (previous_grid && !previous_grid->empty()) {
    double total = 0;
    for (std::size_t i = 0; i < std::min(previous_grid->size(), out.grid.size()); ++i) {
      total += std::abs((*previous_grid)[i] - out.grid[i]);
    }
    motion = total / static_cast<double>(previous_grid->size());
  }
  // Filled by position, so the order must follow the fields of the metrics record. The third value
  // scales edge by 6 and caps it at 1: an edge of 0.1 gives 0.6, and anything from about 0.167 up
  // gives 1. The grid itself stays unrounded, so motion is not measured on rounded values.
  out.metrics = {round3(brightness),
                 round3(std::sqrt(var / n)),
                 round3(std::clamp(6 * edge, 0.0, 1.0)),
                 round3(sum_sat / n),
                 round3(static_cast<double>(dark) / n),
                 round3(edge),
                 motion ? std::optional(round3(*motion)) : std::nullopt};
  return out;
}

std::optional<FrameMeasure> analyze_frame_pixels(const std::string& path,
                                                 const std::vector<double>* previous_grid) {
  auto image = read_frame_image(path);
  if (!image) return std::nullopt;
  return measure_frame(*image, previous_grid);
}

vr::VideoEditorVisualAnalysis analyse_visuals(
    const std::optional<vr::VideoEditorIngestFilmstrip>& filmstrip,
    const std::vector<vr::VideoEditorIngestStream>& streams,
    const vr::VideoEditorTranscript& transcript,
    const std::vector<vr::VideoEditorShotBoundary>& shots, std::string generated_at) {
  vr::VideoEditorVisualAnalysis analysis;
  analysis.source = "frame-analyzer-v1";
  analysis.generated_at = std::move(generated_at);
  FrameWidthHint hint;
  if (auto video = std::find_if(streams.begin(), streams.end(), is_video); video != streams.end()) {
    // Both sides are needed to count as known; the width is passed on even when the height is
    // missing.
    hint.dimensions_known = video->width && video->height;
    hint.width = video->width.value_or(0);
  }
  const std::string orientation = orientation_of(streams);
  const bool audio = std::any_of(streams.begin(), streams.end(), is_audio);
  CaptionRanges captions;
  for (const auto& s : transcript.segments) {
    // Transcript times are milliseconds, while the caption ranges are handed on in seconds.
    captions.emplace_back(static_cast<double>(s.start_ms) / 1000.0, static_cast<double>(s.end_ms) / 1000.0);
  }
  // No face detector runs on this platform, so no frame has faces.
  const FrameFaceMap faces;
  std::vector<double> grid;
  if (filmstrip) {
    analyze_filmstrip_frames(filmstrip->frames, orientation, grid, faces, hint, audio, captions,
                             analysis.frames);
    for (auto& entry : analysis.frames) {
      sort_unique(entry.tags);
      sort_unique(entry.warnings);
    }
  }
  // Has to follow the frame analysis, since it is given the finished frames. Without a filmstrip
  // it still runs, with an empty frame list.
  analyze_shot_windows(shots, analysis.frames, orientation, captions, analysis.shots);
  // Depends on the analysed frames, not on the filmstrip being there: a filmstrip that yields no
  // entries is degraded too.
  analysis.status = analysis.frames.empty() ? "degraded" : "succeeded";
  if (!filmstrip) {
    analysis.diagnostics.push_back(
        "visual analysis degraded: filmstrip frames unavailable; using shot windows only.");
  } else if (!filmstrip->frames.empty()) {
    analysis.diagnostics.push_back(
        "frame analyzer face detection skipped: platform face detector is not available yet");
  }
  return analysis;
}

std::vector<vr::VideoSourceSegmentEvidence> derive_source_segments(const SourceEvidenceInput& in) {
  // Static empty lists let a null input be bound as a reference, so the code below needs no null
  // checks and copies nothing.
  static const std::vector<vr::VideoEditorTranscriptSegment> kNoTranscript;
  static const std::vector<vr::VideoEditorShotBoundary> kNoShots;
  static const std::vector<vr::VideoEditorShotVisualAnalysis> kNoVisuals;
  const auto& transcript = in.transcript ? *in.transcript : kNoTranscript;
  const auto& shots = in.shots ? *in.shots : kNoShots;
  const auto& visuals = in.visual_shots ? *in.visual_shots : kNoVisuals;
  const double fps = in.frame_rate > 0 && std::isfinite(in.frame_rate) ? in.frame_rate : 30.0;
  auto frame_of = [&](double seconds) {
    // Rounds to the nearest frame: 1.5 seconds at 30 fps is frame 45. The clamp comes before the
    // cast, because converting a double outside the 32-bit range is undefined.
    return static_cast<std::uint32_t>(
        std::clamp(std::round(std::max(seconds, 0.0) * fps), 0.0,
                   static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  };
  std::vector<std::string> base_refs{"ingest-cache:" + in.cache_key};
  if (in.asset_id) base_refs.push_back("asset:" + *in.asset_id);
  if (in.source_artifact_id) base_refs.push_back("artifact:" + *in.source_artifact_id);
  if (in.source_run_id) base_refs.push_back("capability-run:" + *in.source_run_id);
  auto overlapping = [&](double start, double end) {
    std::vector<vr::VideoSourceSegmentTranscriptEvidence> out;
    for (const auto& s : transcript) {
      const double s0 = static_cast<double>(s.start_ms) / 1000.0;
      const double s1 = static_cast<double>(s.end_ms) / 1000.0;
      // Both comparisons are strict, so text that merely touches a window is left out: speech from
      // 5 to 7 seconds is not in a window from 0 to 5. Speech across a cut appears in both
      // windows, with its own full times.
      if (s1 > start && end > s0) out.push_back({s.index, s.start_ms, s.end_ms, s.text, s.speaker_id});
    }
    return out;
  };
  std::vector<vr::VideoSourceSegmentEvidence> segments;
  auto add = [&](double start, double end) -> vr::VideoSourceSegmentEvidence& {
    vr::VideoSourceSegmentEvidence segment;
    // Numbered by the segments added so far, so a skipped shot leaves no gap and the number can
    // differ from the shot's index.
    segment.segment_id = fmt::format("segment-{:04}", segments.size() + 1);
    segment.start_seconds = start;
    segment.end_seconds = end;
    segment.source_in_frame = frame_of(start);
    // Keeps a very short range from becoming empty: 1.00 to 1.01 seconds at 30 fps rounds to frame
    // 30 at both ends, so the out frame becomes 31.
    segment.source_out_frame = std::max(frame_of(end), segment.source_in_frame + 1);
    segment.transcript = overlapping(start, end);
    segment.provenance_refs = base_refs;
    if (in.scene_tags) {
      for (const auto& tag : *in.scene_tags) segment.scene_tags.push_back(tag.tag);
    }
    segments.push_back(std::move(segment));
    // The reference is into the vector, so the next add may invalidate it. Callers must finish
    // with it before adding again.
    return segments.back();
  };
  if (!shots.empty()) {
    for (const auto& boundary : shots) {
      // Skips empty and reversed windows, and also NaN bounds, for which the comparison is false.
      if (!(boundary.end_seconds > boundary.start_seconds)) continue;
      auto& segment = add(boundary.start_seconds, boundary.end_seconds);
      segment.shot_boundary_index = boundary.index;
      segment.shot_boundary_confidence = boundary.confidence;
      // Matched by index rather than by position, so the visual list may be shorter or in another
      // order. A shot without a match keeps its visual tags empty.
      auto visual = std::find_if(visuals.begin(), visuals.end(),
                                 [&](const auto& v) { return v.index == boundary.index; });
      if (visual != visuals.end()) segment.visual_tags = visual->tags;
    }
    // Returns even when each window was skipped; the transcript is the basis only when there are
    // no shot windows at all.
    return segments;
  }
  for (const auto& s : transcript) {
    add(static_cast<double>(s.start_ms) / 1000.0, static_cast<double>(s.end_ms) / 1000.0);
  }
  return segments;
}

double ingest_frame_rate(std::optional<double> requested,
                         const std::vector<vr::VideoEditorIngestStream>& streams) {
  if (requested && *requested > 0 && std::isfinite(*requested)) return *requested;
  auto video = std::find_if(streams.begin(), streams.end(), is_video);
  if (video != streams.end() && video->avg_frame_rate) {
    const std::string& rate = *video->avg_frame_rate;
    const std::size_t slash = rate.find('/');
    // Only the fraction form is read, so a plain "25" falls through to 30.
    if (slash != std::string::npos) {
      double num = 0, den = 0;
      auto [e1, c1] = std::from_chars(rate.data(), rate.data() + slash, num);
      auto [e2, c2] = std::from_chars(rate.data() + slash + 1, rate.data() + rate.size(), den);
      // Both numbers must fill their side of the slash completely. "30000/1001" gives about 29.97.
      if (c1 == std::errc() && c2 == std::errc() && e1 == rate.data() + slash &&
          e2 == rate.data() + rate.size()) {
        const double fps = num / den;
        // Also catches a zero denominator: "0/0" gives NaN and "30/0" infinity, and both end at
        // the default of 30.
        if (fps > 0 && std::isfinite(fps)) return fps;
      }
    }
  }
  return 30.0;
}

}  // namespace nuvra::commands::video_editor
