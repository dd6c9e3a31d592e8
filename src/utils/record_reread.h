// Reading a record that is held as a parsed value beside the text it was parsed from. The parse
// kept only the last value of a key an object names twice, which a record refuses; the record
// is read from that text then.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/json_members.h"
#include "utils/record.h"

namespace nuvra {

// `value` read as T, or `text` (the text `value` was parsed from, none when it is not at hand)
// read as T when it names some key twice. Without a doubled key, the common case, the text is
// only walked once and the record comes from the value.
template <class T>
Result<T> from_json_value_or_doubled_text(const boost::json::value& value,
                                          std::optional<std::string_view> text) {
  if (text && json::names_a_key_twice(*text)) return from_json_text<T>(*text);
  return from_json_value<T>(value);
}

}  // namespace nuvra
