// The built-in functions of workflow expressions: recognising a call in an operand, checking
// it without data and evaluating it (list conditions, structure helpers, dates).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

// Views into the operand text the call was read from.
struct FunctionCall {
  std::string_view name;
  std::vector<std::string_view> arguments;  // trimmed, possibly empty
  std::string_view suffix;                  // "", or begins with "." or "["
};

// Nothing when the operand is not a call of a known function with balanced brackets.
std::optional<FunctionCall> parse_function_call(std::string_view operand);
Result<boost::json::value> call_function(const FunctionCall& call,
                                         const boost::json::value& context);
Result<std::vector<std::string>> validate_function_call(const FunctionCall& call);
// False for the for-each item's own paths: "$.each", "$.each.…" and "$.each[…".
bool is_outside_each_item_path(std::string_view path);
Result<std::vector<std::string>> validate_function_argument(std::string_view argument);
// The text of a quoted literal argument (a pattern, unit, part name or separator).
Result<std::string> literal_text_argument(std::string_view argument);

}  // namespace nuvra::domain::workflow_expressions
