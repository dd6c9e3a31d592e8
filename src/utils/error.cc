// Error helpers.
#include "utils/error.h"

namespace nuvra {

std::string_view Error::code() const {
  std::string_view t = text_;
  size_t i = 0;
  while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= '0' && t[i] <= '9') ||
                          t[i] == '_')) {
    ++i;
  }
  // A code starts with a letter and ends the text or is followed by ":".
  if (i == 0 || !(t[0] >= 'a' && t[0] <= 'z')) return {};
  if (i != t.size() && t[i] != ':') return {};
  return t.substr(0, i);
}

Error Error::with_prefix(std::string_view prefix) const {
  std::string s;
  s.reserve(prefix.size() + text_.size());
  s.append(prefix);
  s.append(text_);
  return Error(std::move(s));
}

}  // namespace nuvra
