// A JSON text read whole, with where and how the reading stopped when it did not parse: for
// answers whose faults are reported by position.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::json {

// Where a JSON text stopped reading: 1-based line and column, and "Syntax" or "Eof".
struct JsonTextFault {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string_view category;
};
// One whole value (nothing after it), or where and how reading stopped.
std::expected<boost::json::value, JsonTextFault> parse_json_located(std::string_view text);

}  // namespace nuvra::json
