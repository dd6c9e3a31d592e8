// White-space folding over the Unicode white space of utils/text.
#include "utils/white_space.h"

#include "utils/text.h"

namespace nuvra {

// Walks the UTF-8 text one scalar at a time, next_utf8_scalar moving the index past each, and
// copies or slices the original bytes between white-space runs. The split words are views into the
// caller's text, which has to outlive them.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      // Stays false while nothing is written, which drops a leading run; a trailing run sets it,
      // but no character follows to write the space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split_white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace nuvra
