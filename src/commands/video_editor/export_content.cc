// Export measurement from ffmpeg's detector log, and the audio waveform of an ingest entry.
#include "commands/video_editor/export_content.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <random>

#include <boost/json.hpp>

#include "commands/video_editor/ingest_jobs.h"
#include "domain/shared_helpers/video_media.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Measures exported files from ffmpeg's log and reduces a file's audio to a small list of peaks.
// For an export, ffmpeg runs once with its black and silence detectors, and its error output is
// read line by line into sums that are held to the file's duration. For a waveform, ffmpeg decodes
// the first audio stream into a temporary raw file, whose samples are split into buckets and
// written as "waveform.json". The log parser, the sample decoder and the peak calculation start no
// process and touch no disk, so they can be tested on plain values.
std::optional<double> decimal(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number, so "10x" and the empty string fail. The finite check is
  // needed because from_chars also reads "inf" and "nan".
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads the number behind the first occurrence of key: "silence_duration: 2.266|" gives 2.266. A
// missing key and an unreadable number both give nothing.
std::optional<double> value_after(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // Blanks are skipped because the detectors differ: "black_duration:0.6" has none and
  // "silence_start: 8.0" has one, which from_chars would refuse.
  std::string_view rest = trim_start(line.substr(at + key.size()));
  std::size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end])) && rest[end] != '|') ++end;
  return decimal(rest.substr(0, end));
}

// Turns "Duration: 00:01:05.50, start: 0" into 0 * 3600 + 1 * 60 + 5.5 = 65.5 seconds. "N/A" has
// no colon and gives nothing.
std::optional<double> duration_of(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.starts_with("Duration:")) return std::nullopt;
  t = trim(t.substr(9));
  t = trim(t.substr(0, t.find(',')));
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t colon = t.find(':');
    // Hours and minutes must each end in a colon; the seconds are the last part and need none.
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    parts.push_back(i < 2 ? t.substr(0, colon) : t.substr(0, colon));
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
  }
  if (parts.size() < 3) return std::nullopt;
  auto h = decimal(parts[0]), m = decimal(parts[1]), s = decimal(parts[2]);
  if (!h || !m || !s) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

}  // namespace

Result<VideoEditorMeasureExportContentResult> parse_export_content_log(std::string_view log) {
  std::optional<double> duration;
  bool input = false, has_audio = false, silence_open = false;
  double black = 0, longest = 0, silent = 0, last_start = 0;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    // A last line without a newline takes all that is left, so the loop ends.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    const std::string_view trimmed = trim_start(line);
    if (trimmed.starts_with("Input #")) input = true;
    // ffmpeg also lists streams for its output, so audio counts only while the log describes the
    // input.
    if (trimmed.starts_with("Output #") || trimmed.starts_with("Stream mapping")) input = false;
    // The first readable duration wins; "N/A" leaves it empty and a later line is tried.
    if (!duration) duration = duration_of(line);
    if (input && trimmed.starts_with("Stream #") && trimmed.find(": Audio:") != std::string_view::npos) {
      has_audio = true;
    }
    if (auto b = value_after(line, "black_duration:")) {
      black += *b;
      longest = std::max(longest, *b);
    }
    auto start = value_after(line, "silence_start:");
    auto length = value_after(line, "silence_duration:");
    if (start) last_start = *start;
    if (length) silent += *length;
    // A start without a length opens a silence, and a line with a length closes it. One still open
    // after the last line runs to the end of the file.
    if (start && !length) silence_open = true;
    if (length) silence_open = false;
  }
  // The negated comparison refuses zero as well as negative values.
  if (!duration || !(*duration > 0)) return fail("video_export_content_duration_missing");
  VideoEditorMeasureExportContentResult m;
  m.duration_seconds = *duration;
  // Detector times can add up to more than the stated length: 5 black seconds in a 1 second file
  // are reported as 1.
  m.longest_black_seconds = std::min(longest, *duration);
  m.black_seconds = std::min(black, *duration);
  // With a duration of 10 and a last start at 8, 2 seconds are added to the 2.266 already summed,
  // giving 4.266. A start beyond the duration adds nothing.
  if (silence_open) silent += std::max(*duration - last_start, 0.0);
  m.has_audio = has_audio;
  m.silent_seconds = has_audio ? std::min(silent, *duration) : 0;
  return m;
}

Result<VideoEditorMeasureExportContentResult> measure_export_content(const fs::path& path) {
  std::error_code ec;
  // A directory exists too, so it is refused by name before ffmpeg is started.
  if (!fs::exists(path, ec) || fs::is_directory(path, ec)) {
    return fail("video_export_content_file_missing");
  }
  platform::SpawnRequest request;
  request.program = domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  // The info level is needed, as the duration, stream and detector lines are logged there. Black
  // or silence shorter than half a second is not reported, and the null output discards the
  // decoded media.
  request.args = {"-hide_banner", "-nostdin", "-nostats", "-v", "info", "-i", path.string(),
                  "-vf", "blackdetect=d=0.5:pix_th=0.10", "-af", "silencedetect=n=-50dB:d=0.5",
                  "-f", "null", "-"};
  auto run = platform::run_captured(request, std::nullopt);
  if (!run || !run->status.success()) return fail("video_export_content_measure_failed");
  // ffmpeg writes its log to standard error, not standard output.
  return parse_export_content_log(run->err);
}

std::uint32_t waveform_bucket_count(std::optional<double> duration_seconds) {
  // NaN would pass through clamp unchanged and has no defined conversion to an integer, so
  // non-finite values count as no duration.
  if (!duration_seconds || !std::isfinite(*duration_seconds)) return 60;
  return static_cast<std::uint32_t>(std::clamp(std::ceil(*duration_seconds), 24.0, 240.0));
}

// Pairs bytes with the low one first: 0x00 0x80 becomes 0x8000, which is -32768. An odd last byte
// is dropped.
std::vector<std::int16_t> decode_s16le_samples(std::string_view bytes) {
  std::vector<std::int16_t> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
    // half.
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

// Gives the loudest absolute sample of each bucket on a scale of 0 to 1. The result has one entry
// per bucket even without samples.
std::vector<double> waveform_peaks(const std::vector<std::int16_t>& samples, std::uint32_t buckets) {
  std::vector<double> peaks(buckets, 0.0);
  if (buckets == 0) return peaks;
  // The bucket width is rounded up so that no sample is left over. 100 samples in 60 buckets give
  // a width of 2, so the first 50 buckets hold everything and the last 10 stay 0.
  const std::size_t k = (samples.size() + buckets - 1) / buckets;
  for (std::size_t i = 0; i < buckets && k > 0; ++i) {
    const std::size_t from = i * k;
    // Past the last sample the end falls below the start, as with bucket 55 at 110 and 100, and
    // the inner loop does not run.
    const std::size_t to = std::min((i + 1) * k, samples.size());
    for (std::size_t s = from; s < to; ++s) {
      // Dividing by 32768 maps the lowest sample, -32768, to exactly 1.0.
      peaks[i] = std::max(peaks[i], std::abs(static_cast<double>(samples[s])) / 32768.0);
    }
  }
  return peaks;
}

Result<VideoEditorIngestWaveform> generate_audio_waveform(const fs::path& source,
                                                          const fs::path& directory,
                                                          std::optional<double> duration_seconds,
                                                          const std::string& generated_at) {
  const std::uint32_t buckets = waveform_bucket_count(duration_seconds);
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string name = ".tmp";
  // The random suffix makes it unlikely that two runs in one directory share a temporary file.
  for (int i = 0; i < 6; ++i) name += kChars[rd() % 36];
  const fs::path temporary = directory / name;
  std::error_code ec;
  // The error is not read here, because a directory that could not be made shows up when the file
  // below is opened.
  fs::create_directories(directory, ec);
  {
    std::ofstream create(temporary, std::ios::binary);
    if (!create) return fail("{}", std::strerror(errno));
  }
  // From here on every return removes the temporary file, failed or not. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove{temporary};
  platform::SpawnRequest request;
  request.program = domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  // The temporary file already exists, so -y is needed to let ffmpeg overwrite it. Mapping 0:a:0
  // makes a source without audio fail, and the error log level leaves little but the reason in the
  // text returned below.
  request.args = {"-y", "-hide_banner", "-loglevel", "error", "-i", source.string(), "-map",
                  "0:a:0", "-vn", "-ac", "1", "-ar", "200", "-c:a", "pcm_s16le", "-f", "s16le",
                  temporary.string()};
  auto run = run_ingest_tool(request, std::nullopt);
  if (!run) return fail("{}", run.error().message);
  if (!run->status.success()) return fail("{}", trim(run->err));
  auto bytes = storage::read_file_if_exists(temporary);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing file becomes an empty string and is reported as an empty stream.
  const std::string pcm = bytes->value_or("");
  if (pcm.empty()) return fail("decoded audio stream is empty");
  if (pcm.size() % 2 != 0) return fail("decoded audio stream is not aligned s16le PCM");
  VideoEditorIngestWaveform out;
  out.path = (directory / "waveform.json").string();
  // This has to agree with the -ar value given to ffmpeg.
  out.sample_rate = 200;
  out.bucket_count = buckets;
  out.peaks = waveform_peaks(decode_s16le_samples(pcm), buckets);
  out.generated_at = generated_at;
  bj::array peaks;
  for (double p : out.peaks) peaks.push_back(p);
  const bj::object doc{{"bucketCount", buckets},
                       {"generatedAt", generated_at},
                       {"peaks", std::move(peaks)},
                       {"sampleRate", 200},
                       {"source", "decoded-audio-peak-v1"}};
  // The JSON is written last, after the decoded audio has passed its checks, so a failed decode
  // leaves an earlier waveform.json as it was.
  NUVRA_TRY(storage::write_file_atomic(out.path, json::write(doc, json::Style::kPretty)));
  return out;
}

}  // namespace nuvra::commands::video_editor
