// The integer literal -0 found in a text and read as the integer 0.
#include "utils/json_literal_kinds.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::json {

bool holds_integer_minus_zero(std::string_view text) {
  // The text parsed, so outside strings a "-" only ever starts a number.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      if (i + 2 == text.size()) return true;
      const char next = text[i + 2];
      if (next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  return false;
}

namespace {

// The value at the reader's position, built as parse() builds it (a later key wins) but with a
// "-0" literal as the integer 0.
bool read_keeping_kind(TextReader& reader, boost::json::value& out) {
  const int c = reader.peek();
  if (c == '{' || c == '[') {
    char open = 0;
    if (!reader.begin(true, true, "a value", open)) return false;
    bool first = true;
    if (open == '{') {
      boost::json::object object;
      for (;;) {
        std::string_view name;
        const int more = reader.next_key(first, name);
        if (more < 0) return false;
        if (more == 0) break;
        // The name lasts only until the next read.
        std::string key(name);
        if (!reader.colon()) return false;
        boost::json::value member;
        if (!read_keeping_kind(reader, member)) return false;
        object.insert_or_assign(key, std::move(member));
      }
      if (!reader.end_object()) return false;
      reader.leave();
      out = std::move(object);
    } else {
      boost::json::array array;
      for (;;) {
        const int more = reader.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        boost::json::value element;
        if (!read_keeping_kind(reader, element)) return false;
        array.push_back(std::move(element));
      }
      if (!reader.end_array()) return false;
      reader.leave();
      out = std::move(array);
    }
    return true;
  }
  if (c == '-') {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!reader.capture_value(begin, end)) return false;
    if (reader.text().substr(begin, end - begin) == "-0") {
      out = std::uint64_t{0};
      return true;
    }
    TextReader number(reader.text().substr(begin, end - begin));
    return number.read_any(out);
  }
  return reader.read_any(out);
}

}  // namespace

Result<boost::json::value> parse_keeping_integer_kind(std::string_view text) {
  // Whatever the text holds, parse() decides whether it reads and with which error.
  NUVRA_TRY_LET(boost::json::value parsed, parse(text));
  if (!holds_integer_minus_zero(text)) return parsed;
  TextReader reader(text);
  boost::json::value out;
  if (!read_keeping_kind(reader, out) || !reader.finish()) return parsed;
  return out;
}

}  // namespace nuvra::json
