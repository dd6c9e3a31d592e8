// White-space folding over the Unicode white space of utils/text.
#include "utils/white_space.h"

#include "utils/text.h"

namespace nuvra {

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace nuvra
