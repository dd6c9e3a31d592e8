// The connector service utilities.
#include "domain/connectors/service/service_utilities.h"

#include <filesystem>

#include <fmt/core.h>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {

// Derives identifiers and cache keys from text and pulls the JSON out of an event block. The slug
// rules are the base: template_id_from_name tries them on the name, then on the source file's
// stem, and at last spells the name in hex, so a name made of punctuation still gets an
// identifier. The functions share no state and can be called in any order.
std::string slugify(std::string_view text) {
  std::string out;
  bool gap = false;
  auto separate = [&] {
    if (!out.empty() && out.back() != '-') out.push_back('-');
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) separate();
      gap = false;
      out.push_back(static_cast<char>(std::tolower(static_cast<int>(c))));
    } else if (c >= 0x80 && is_unicode_alphanumeric(c)) {
      // Such a character stands between dashes of its own, and a dash already there is not
      // doubled: "Q3 中" gives "q3-u4e2d".
      separate();
      out += fmt::format("u{:x}", static_cast<std::uint32_t>(c));
      gap = true;
    } else {
      gap = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '-') ++lead;
  return out.substr(lead);
}

std::string template_id_from_name(std::string_view name,
                                  const std::optional<std::string>& source_path) {
  std::string slug = slugify(name);
  if (!slug.empty()) return slug;
  if (source_path) {
    const std::string file = std::filesystem::path(*source_path).filename().string();
    std::string stem = file;
    const std::size_t dot = file.rfind('.');
    // A leading dot starts no extension, so ".hidden" stays whole, while "Retail.Pack.json" loses
    // just ".json" and slugs to "retail-pack".
    if (file != ".." && dot != std::string::npos && dot != 0) stem = file.substr(0, dot);
    // File names may hold bytes that are not UTF-8; such a stem is passed over and the hex form is
    // used.
    if (is_valid_utf8(stem)) {
      slug = slugify(stem);
      if (!slug.empty()) return slug;
    }
  }
  std::string out = "template-";
  bool first = true;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_utf8_scalar(name, i);
    if (!first) out.push_back('-');
    first = false;
    out += fmt::format("{:x}", static_cast<std::uint32_t>(c));
  }
  return out;
}

std::string scoped_cache_key(std::string_view first, std::string_view second,
                             const std::optional<std::string>& third) {
  std::string out = std::string(first) + ":" + std::string(second);
  if (third && !third->empty()) out += ":" + *third;
  return out;
}

std::optional<boost::json::value> parse_stream_event_json(std::string_view block) {
  std::string joined;
  bool any = false;
  std::size_t at = 0;
  // With `at` equal to the size, the last pass sees an empty line, and `end + 1` then ends the
  // loop.
  while (at <= block.size()) {
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = trim_start(block.substr(at, end - at));
    if (line.starts_with("data:")) {
      if (any) joined.push_back('\n');
      joined.append(trim(line.substr(5)));
      any = true;
    }
    at = end + 1;
  }
  const std::string_view data = trim(joined);
  if (data.empty() || data == "[DONE]") return std::nullopt;
  auto parsed = json::parse(data);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace nuvra::domain::connectors::service
