// Plain words from markup, without an HTML parser.
#include "commands/chat/markup_text.h"

#include <array>
#include <utility>

#include "utils/text.h"

namespace nuvra::commands::chat {

namespace {

// Drops everything from `open` to the next `close`, both included; an unclosed one drops the
// rest. A `close` outside a span stays.
std::string drop_spans(std::string_view text, char open, char close) {
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == open) {
      inside = true;
    } else if (inside) {
      if (c == close) inside = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string markup_to_plain_text(std::string_view text) {
  std::string s = drop_spans(text, '<', '>');
  // Each entity once, in this order: "&amp;lt;" ends as "&lt;".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {
      {{"&gt;", ">"},
       {"&lt;", "<"},
       {"&amp;", "&"},
       {"&quot;", "\""},
       {"&#39;", "'"},
       {"&nbsp;", " "}}};
  for (const auto& [from, to] : kEntities) replace_all(s, from, to);
  s = drop_spans(s, '[', ']');
  replace_all(s, ">>", " ");
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(s, i);
    if (is_unicode_white_space(c)) {
      flush();
    } else {
      word.append(s, start, i - start);
    }
  }
  flush();
  return out;
}

}  // namespace nuvra::commands::chat
