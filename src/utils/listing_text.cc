// Small text and listing functions.
#include "utils/listing_text.h"

#include <system_error>
#include <vector>

#include "utils/text.h"

namespace nuvra {

namespace {

// The white-space separated tokens (Unicode white space).
std::vector<std::string_view> tokens(std::string_view text) {
  // The tokens are views into `text`, so they are valid only as long as the caller's text is.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // Decoding moves `i` past the whole character, so its first byte is kept here; a token then
    // ends before a multi-byte space such as U+3000.
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A token that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool lacks_whitespace_token(std::string_view text, std::string_view word) {
  for (std::string_view token : tokens(text)) {
    if (token == word) return false;
  }
  return true;
}

std::optional<std::uint32_t> first_u32_token(std::string_view line) {
  const std::vector<std::string_view> all = tokens(line);
  if (all.empty()) return std::nullopt;
  std::string_view token = all.front();
  if (token.starts_with('+')) token.remove_prefix(1);
  return parse_decimal_u32(token);
}

std::string normalize_line(std::string_view text) {
  std::string out;
  for (std::string_view token : tokens(text)) {
    // Tokens are never empty, so an empty `out` means that no word has been written yet.
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

std::pair<std::string, bool> clip_chars(std::string_view text, std::size_t max_chars) {
  std::string normalized = normalize_line(text);
  if (char_count(normalized) <= max_chars) return {std::move(normalized), false};
  // The "…" comes on top of the limit: 521 letters clipped to 520 give 521 characters in all.
  return {std::string(truncate_chars(normalized, max_chars)) + "…", true};
}

std::optional<std::string> collapse_whitespace_and_truncate(std::string_view text,
                                                            std::size_t max_chars) {
  std::string joined = normalize_line(text);
  if (joined.empty()) return std::nullopt;
  if (char_count(joined) <= max_chars) return joined;
  // Here the "…" counts towards the limit: 40 letters at 32 give 31 and "…". The test for 0 keeps
  // the unsigned subtraction from wrapping round.
  return std::string(truncate_chars(joined, max_chars == 0 ? 0 : max_chars - 1)) + "…";
}

std::optional<std::pair<std::size_t, std::string>> numbered_text_block(std::size_t index,
                                                                       std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  // When `start` equals the size, the pass sees one empty last line, which is dropped, and `end +
  // 1` then ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = normalize_line(text.substr(start, end - start));
    if (!line.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    start = end + 1;
  }
  if (joined.empty()) return std::nullopt;
  return std::pair(index + 1, std::move(joined));
}

std::optional<std::pair<std::string, std::size_t>> clipped_text_block(
    const std::pair<std::size_t, std::string>& block, bool& clipped) {
  auto [text, was_clipped] = clip_chars(block.second, 520);
  // The flag is only ever raised, so a caller can pass one flag, first set to false, through many
  // blocks.
  if (was_clipped) clipped = true;
  if (text.empty()) return std::nullopt;
  return std::pair(std::move(text), block.first);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // An error and a "not found" status both count as absent, and the error code keeps `status` from
  // throwing.
  return !ec && std::filesystem::exists(std::filesystem::status(path, ec));
}

bool differs_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return true;
  }
  return false;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  if (text.size() < lower_needle.size()) return false;
  for (std::size_t i = 0; i < lower_needle.size(); ++i) {
    // Only the text is lowered, so a needle with an ASCII capital in it never matches.
    if (ascii_lower(text[i]) != lower_needle[i]) return false;
  }
  return true;
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  // Adding on the left avoids `text.size() - lower_needle.size()`, which would wrap when the
  // needle is the longer one.
  for (std::size_t at = 0; at + lower_needle.size() <= text.size(); ++at) {
    if (starts_with_ignoring_ascii_case(text.substr(at), lower_needle)) return true;
  }
  return false;
}

bool is_foreign_agent_adapter(std::string_view kind, std::string_view id) {
  return kind.size() > 5 && kind.starts_with("agent.") && id != "openclaw_gateway" &&
         id != "nuvra_runtime";
}

}  // namespace nuvra
