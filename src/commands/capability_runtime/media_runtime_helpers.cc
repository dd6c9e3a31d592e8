// Media runtime helpers.
#include "commands/capability_runtime/media_runtime_helpers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_input_projection.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime {

namespace bj = boost::json;

namespace {

// Stateless helpers that turn loosely typed input into predictable values: names into identifier
// segments, JSON members into numbers, and status fields into a patch laid over an existing JSON
// object. Input that does not qualify gives a fallback or an empty optional rather than an error.
// The status patch goes through the general merge, so its keys replace those of the base and the
// rest survive.
bool is_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xE5 matches 1110xxxx and means 3 bytes. A
  // continuation byte such as 0x9B matches none of the masks and counts as 1.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string sanitize_identifier_segment(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto lead = static_cast<unsigned char>(trimmed[i]);
    if (lead < 0x80) {
      out.push_back(is_identifier_byte(trimmed[i]) ? trimmed[i] : '_');
      ++i;
      continue;
    }
    // One "_" per character, not per byte.
    out.push_back('_');
    // The clamp stops a sequence cut off at the end of the text from moving `i` past the end.
    i += std::min(sequence_length(lead), trimmed.size() - i);
  }
  // Underscores at the ends go even if the caller wrote them, while inner runs stay. Different
  // inputs can share a result: "a/b" and "a b" both become "a_b".
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "artifact";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string_view media_generation_label(bool is_video) {
  return is_video ? "Generated video" : "Generated image";
}

std::optional<double> json_field_as_f64(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* member = object->if_contains(key);
  if (member == nullptr) return std::nullopt;
  if (member->is_double()) return member->get_double();
  if (member->is_int64()) return static_cast<double>(member->get_int64());
  if (member->is_uint64()) return static_cast<double>(member->get_uint64());
  if (!member->is_string()) return std::nullopt;
  const std::string text(trim(std::string_view(member->get_string())));
  // strtod consumes nothing of an empty text, so the end check below would pass and report 0.
  if (text.empty()) return std::nullopt;
  // strtod also takes hexadecimal forms, which a float literal is not.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed: "12x" stops after two characters and is refused. "NaN" and
  // "inf" do parse, so a caller can receive a value that is not finite.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

bj::object merge_media_json_objects(const bj::value& base, const bj::value& overlay) {
  bj::object merged;
  if (const bj::object* b = base.if_object()) merged = *b;
  if (const bj::object* o = overlay.if_object()) {
    // The merge is shallow: a nested object is replaced as a whole, and a null in the overlay
    // overwrites the value instead of removing the key.
    for (const auto& member : *o) merged[member.key()] = member.value();
  }
  return merged;
}

bj::object media_runtime_status_patch(const bj::value& base, std::string_view state,
                                      std::optional<std::string_view> artifact_id,
                                      std::optional<std::string_view> remote_status,
                                      std::optional<std::string_view> error,
                                      std::uint64_t latency_ms) {
  // An absent value becomes an explicit null, so the merge clears what an earlier status left
  // there, such as an old error.
  const auto text = [](std::optional<std::string_view> v) {
    return v ? bj::value(bj::string(*v)) : bj::value(nullptr);
  };
  const bj::value patch = bj::object{{"state", state},
                                     {"artifactId", text(artifact_id)},
                                     {"remoteStatus", text(remote_status)},
                                     {"error", text(error)},
                                     {"latencyMs", latency_ms},
                                     {"updatedAt", now_rfc3339()}};
  return merge_media_json_objects(base, patch);
}

std::optional<std::string> velkora_artifact_url(bool is_video, std::string_view provider_id,
                                                std::optional<std::string_view> output_url) {
  // The provider id is compared exactly, including case.
  if (is_video || provider_id != "velkora" || !output_url || !is_http_url(*output_url)) {
    return std::nullopt;
  }
  if (output_url->find("/tasks/") == std::string_view::npos ||
      output_url->find("/artifacts/") == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(*output_url);
}

}  // namespace nuvra::commands::capability_runtime
