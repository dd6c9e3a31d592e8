#include "domain/chat_office/office_text.h"

#include <algorithm>

#include "platform/file_system.h"
#include "utils/markup.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;

bool is_xml_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    const bool allowed = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || c > 0xFFFF;
    if (!allowed) return false;
  }
  return true;
}

std::string clip_text(std::string_view text, std::optional<std::size_t> limit) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (c == '\r' || c == '\n' || c == '\t' || is_unicode_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  if (limit && char_count(out) > *limit) {
    out = std::string(truncate_chars(out, *limit > 0 ? *limit - 1 : 0)) + "\u2026";
  }
  return out;
}

std::string clip_label(std::string_view text) {
  return std::string(truncate_chars(trim(text), 160));
}

Result<std::string> require_source_path(std::string_view text) {
  const std::string_view path = trim(text);
  if (path.empty()) return fail("sourcePath is required");
  return std::string(path);
}

bool same_file_path(std::string_view a, std::string_view b) {
  const std::string_view left = trim(a);
  const std::string_view right = trim(b);
  if (left == right) return true;
  auto l = platform::canonical_path(fs::path(std::string(left)));
  auto r = platform::canonical_path(fs::path(std::string(right)));
  return l && r && *l == *r;
}

std::string artifact_relative_path(const fs::path& path, const fs::path& folder) {
  // "a/b/" iterates with an empty last part, which no path below it has.
  const fs::path base = folder.has_filename() ? folder : folder.parent_path();
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (b != base.end() || p == path.end()) return path.string();
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  std::string text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace nuvra::domain::chat_office
