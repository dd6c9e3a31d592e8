// JSON text read with each number literal's kind kept. The value model holds the integer literal
// "-0" as the float negative zero, as it holds "-0.0"; a canonical text that writes integers as
// integers and floats with their fraction needs the integer 0 for it.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::json {

// Whether `text`, a JSON text that parsed, holds the integer literal -0 outside its strings.
bool holds_integer_minus_zero(std::string_view text);

// parse() with "-0" read as the integer 0 at every depth; "-0.0" and "-0e0" stay floats.
// Everything else, the errors included, is parse()'s.
Result<boost::json::value> parse_keeping_integer_kind(std::string_view text);

}  // namespace nuvra::json
