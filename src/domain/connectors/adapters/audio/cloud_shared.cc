// The cloud speech request utilities.
#include "domain/connectors/adapters/audio/cloud_shared.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Settles a provider's output format and a result's project from loosely written input, measures
// media by running ffprobe, and tests the character before a text position. Both duration
// functions go through one ffprobe helper and differ in what a failed measurement becomes: no
// value in one, 0 in the other. The functions share no state, so they can be called in any order.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

Result<std::string> negotiate_output_format(std::string_view provider_label,
                                            std::string_view requested,
                                            const std::vector<std::string>& allowed) {
  // Only the request is trimmed and lowercased, so the allowed names must be lowercase already: "
  // MP3 " finds "mp3" but would miss an allowed "MP3".
  const std::string normal = ascii_lowercase(trim(requested));
  for (const std::string& name : allowed) {
    if (name == normal) return name;
  }
  return fail(fmt::format("{} cannot produce {} audio; choose one of: {}", provider_label,
                          requested, join(allowed)));
}

std::optional<std::string> resolve_audio_project_id(const bj::value& input,
                                                    std::string_view scope_kind,
                                                    std::string_view scope_id) {
  if (input.is_object()) {
    const bj::object& o = input.as_object();
    const bj::value* v = o.if_contains("projectId");
    // The second spelling is read only when the first key is absent. A blank or non-string
    // projectId therefore hides project_id, and the scope decides.
    if (!v) v = o.if_contains("project_id");
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  if (ascii_lowercase(trim(scope_kind)) == "project" && !is_blank(scope_id)) {
    return std::string(trim(scope_id));
  }
  return std::nullopt;
}

namespace {

// ffprobe's "format=duration" in seconds of the file the last arguments name; none when the
// program cannot tell.
std::optional<double> probe_duration_seconds(std::vector<std::string> file_args,
                                             std::optional<std::chrono::milliseconds> timeout) {
  // These options reduce the output to the bare number that the parsing below expects.
  platform::SpawnRequest request{
      .program = platform::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe"),
      .args = {"-v", "error", "-show_entries", "format=duration", "-of",
               "default=noprint_wrappers=1:nokey=1"}};
  for (std::string& arg : file_args) request.args.push_back(std::move(arg));
  auto run = platform::run_captured(request, timeout);
  if (!run || !run->status.success()) return std::nullopt;
  const std::string out(trim(utf8_lossy(run->out)));
  char* end = nullptr;
  const double seconds = std::strtod(out.c_str(), &end);
  // The number must fill the whole output: "12.3456" passes, while "N/A" stops strtod at its first
  // character. strtod also accepts "inf" and "nan", hence the finite check.
  if (out.empty() || end != out.c_str() + out.size() || !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

std::optional<double> probe_media_duration(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // No time limit is given here, unlike the five seconds of probe_audio_duration_ms.
  return probe_duration_seconds({path.string()}, std::nullopt);
}

Result<std::uint64_t> probe_audio_duration_ms(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) {
    return fail(fmt::format("读取音频时长元数据失败: {}",
                            ec ? ec.message() : std::string("No such file or directory")));
  }
  // A speech provider's answer waits on this: a probe that hangs counts as no measurement.
  const std::optional<double> seconds =
      probe_duration_seconds({"-i", utf8_lossy(path.string())}, std::chrono::seconds(5));
  if (!seconds) return std::uint64_t{0};
  const double ms = std::round(*seconds * 1000.0);
  // As a double this literal is 2^64, the first value that no longer fits, and casting it would be
  // undefined.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

bool ends_with_any_char(std::string_view text, std::size_t end,
                        const std::vector<std::string_view>& characters) {
  // The end is a byte offset just past the character to test, not a character count.
  if (end == 0 || end > text.size()) return false;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the start moves back to the lead
  // byte. For "Hello。" with end 8 it goes from 7 to 5, and all three bytes are compared.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const std::string_view last = text.substr(start, end - start);
  for (std::string_view c : characters) {
    if (c == last) return true;
  }
  return false;
}

}  // namespace nuvra::domain::connectors::adapters::audio
