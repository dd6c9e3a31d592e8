// Delivery media read-back.
#include "commands/delivery_media_readback/delivery_media_readback.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "utils/text.h"

namespace nuvra::commands::delivery_media_readback {

namespace fs = std::filesystem;
namespace audio = domain::connectors::adapters::audio;

namespace {

// Accepts digits only: an empty text, a sign or a blank gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leaves room for another digit before multiplying. The limit is 1844674407370955160, so the
    // largest value accepted is 18446744073709551609, slightly below the type's maximum.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, as it would match forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string lowercase_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return ascii_lowercase(extension);
}

}  // namespace

// Splits the clock at its colons and reads the fraction apart. "01:02:03,5" gives the fields 1, 2,
// 3 and the fraction "500", so (3600 + 120 + 3) * 1000 + 500 = 3723500.
std::optional<std::uint64_t> parse_subtitle_timestamp_ms(std::string_view raw) {
  std::string text(trim(raw));
  replace_all(text, ",", ".");
  const std::size_t dot = text.find('.');
  const std::string clock = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "0" : text.substr(dot + 1);
  std::vector<std::uint64_t> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = clock.find(':', start);
    auto field = parse_unsigned(std::string_view(clock).substr(
        start, colon == std::string::npos ? std::string::npos : colon - start));
    // An empty field, as in "1::2", ends the parse here.
    if (!field) return std::nullopt;
    fields.push_back(*field);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::uint64_t hours = 0, minutes = 0, seconds = 0;
  // Two fields are minutes and seconds, three add hours. Neither is held below 60, so "00:90" is
  // 90 seconds.
  if (fields.size() == 2) {
    minutes = fields[0];
    seconds = fields[1];
  } else if (fields.size() == 3) {
    hours = fields[0];
    minutes = fields[1];
    seconds = fields[2];
  } else {
    return std::nullopt;
  }
  // The first three characters (not bytes of a longer digit run) are the milliseconds.
  std::string millis;
  // Steps by the length the lead byte announces, so a multi-byte character is taken whole;
  // parse_unsigned then rejects it. Short fractions are padded on the right: "5" becomes 500,
  // while "1234" keeps 123.
  for (std::size_t i = 0, taken = 0; i < fraction.size() && taken < 3; ++taken) {
    const std::size_t length = std::min<std::size_t>(
        fraction.size() - i, (static_cast<unsigned char>(fraction[i]) < 0x80)    ? 1
                             : (static_cast<unsigned char>(fraction[i]) >= 0xF0) ? 4
                             : (static_cast<unsigned char>(fraction[i]) >= 0xE0) ? 3
                                                                                 : 2);
    millis += fraction.substr(i, length);
    i += length;
  }
  while (millis.size() < 3) millis.push_back('0');
  std::string_view digits = millis;
  // The sign is dropped after padding, so "+5" becomes "+50" and reads as 50 ms.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto ms = parse_unsigned(digits);
  if (!ms) return std::nullopt;
  return (hours * 3600 + minutes * 60 + seconds) * 1000 + *ms;
}

// Looks only for lines with an arrow, so cue numbers, headers and spoken text are passed over and
// SRT and VTT share one path. Scanning goes on after a problem, so the count and end time cover
// the whole text.
DeliveryMediaSubtitleReadback read_back_subtitle_text(std::string_view text) {
  DeliveryMediaSubtitleReadback out;
  std::uint64_t latest_end = 0;
  bool any_end = false;
  // Keeps the first problem; later ones are dropped.
  const auto note = [&](std::string problem) {
    if (!out.problem) out.problem = std::move(problem);
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line = text.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    // One past the size ends the loop after a last line without a newline.
    start = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    const std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) continue;
    const auto begin_ms = parse_subtitle_timestamp_ms(trim(line.substr(0, arrow)));
    std::string_view rest = trim_start(line.substr(arrow + 3));
    // Only the first word after the arrow is the end time. WebVTT allows settings such as
    // "align:start" behind it, and a CR before the newline is cut off here too.
    std::size_t word_end = 0;
    while (word_end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[word_end]))) {
      ++word_end;
    }
    const auto end_ms = parse_subtitle_timestamp_ms(rest.substr(0, word_end));
    if (!begin_ms || !end_ms) {
      // The unreadable cue is not counted, hence the + 1; the next readable cue takes the same
      // number.
      note(fmt::format("cue {} has a time that cannot be read", out.cues + 1));
      continue;
    }
    ++out.cues;
    if (*begin_ms < *end_ms) {
      // Compares with the latest end so far, not just that of the cue before. A cue that starts
      // exactly at that end is no overlap.
      if (any_end && *begin_ms < latest_end) {
        note(fmt::format("cue {} starts before the previous one ends", out.cues));
      }
    } else {
      note(fmt::format("cue {} ends before it starts", out.cues));
    }
    latest_end = std::max(latest_end, *end_ms);
    any_end = true;
  }
  out.end_ms = latest_end;
  // An unreadable cue has already left its own problem, which says more than this one.
  if (out.cues == 0 && !out.problem) out.problem = "the subtitle file has no cues";
  return out;
}

// Subtitle files return early with their cues; everything else goes on to the container and
// duration probes.
DeliveryMediaReadbackResult read_back_delivery_media(const fs::path& path) {
  DeliveryMediaReadbackResult out;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // status follows links, so symlink_status is asked as well to see the link itself. Each refusal
  // returns the untouched record, with exists false.
  if (ec || !path.is_absolute() || !fs::exists(status) || fs::is_directory(status) ||
      fs::is_symlink(fs::symlink_status(path, ec))) {
    return out;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  out.exists = true;
  out.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  const std::string extension = lowercase_extension(path);
  if (extension == "srt" || extension == "vtt") {
    DeliveryMediaSubtitleReadback subtitles;
    // Checked before reading, so an oversized file is never loaded. A file of exactly 8 MiB is
    // still read.
    if (out.bytes > kSubtitleReadLimit) {
      subtitles.problem = "the subtitle file is too large";
    } else if (auto bytes = audio::read_audio_file(path); !bytes) {
      subtitles.problem = "the subtitle file could not be read";
    } else {
      subtitles = read_back_subtitle_text(utf8_lossy(*bytes));
    }
    out.subtitles = std::move(subtitles);
    return out;
  }
  std::string head(64, '\0');
  std::ifstream file(path, std::ios::binary);
  if (file) {
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 64 bytes fails the read, but gcount still tells how much arrived;
    // without the resize the zero padding would be sniffed as content.
    head.resize(static_cast<std::size_t>(file.gcount()));
  } else {
    head.clear();
  }
  if (auto container = audio::sniff_audio_container(head)) {
    out.container = std::string(audio::audio_container_name(*container));
  }
  if (Status matches = audio::validate_audio_container(head, extension); !matches) {
    // The shared check words its message for a download. Both phrases are adapted to a file
    // already on disk, and a message without them stays as it is.
    std::string problem = matches.error().text();
    replace_all(problem, "the provider returned", "the file holds");
    replace_all(problem, "; nothing was saved", "");
    out.container_problem = std::move(problem);
  }
  // Nearest whole millisecond, halves away from zero; a sub-millisecond clip still reads as 0.
  if (std::optional<double> seconds = audio::probe_media_duration(path)) {
    const double ms = std::round(*seconds * 1000.0);
    // Converting a double beyond the integer's range is undefined, so such values become the
    // maximum. The literal itself rounds up to 2^64, the first value that does not fit.
    out.duration_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(ms);
  }
  return out;
}

}  // namespace nuvra::commands::delivery_media_readback
