// The workflow expression language: conditions over the run's JSON data ("||", "&&", text
// and comparison operators, functions), "$" paths and their resolution, literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_services.h"
#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

using workflow::ExpressionSegment;

// True, false, or the language's message ("表达式不能为空", ...). Pure; any thread.
Result<bool> evaluate_condition(std::string_view expression, const boost::json::value& context);
// Checks without data; the "$" references in order of appearance, duplicates kept.
Result<std::vector<std::string>> validate_condition(std::string_view expression);
bool is_valid_condition(std::string_view expression);

// One operand: a path (missing gives null), a function call or a literal.
Result<boost::json::value> evaluate_operand(std::string_view operand,
                                            const boost::json::value& context);
Result<boost::json::value> parse_literal(std::string_view operand,
                                         const boost::json::value& context);

Result<std::vector<ExpressionSegment>> parse_path(std::string_view path);
// A copy of the value the path reaches.
Result<boost::json::value> resolve_path(std::string_view path, const boost::json::value& value);
// The same without the copy: the reached value lives inside `value`.
Result<const boost::json::value*> resolve_path_ref(std::string_view path,
                                                   const boost::json::value& value);

// Text form for the text operators: booleans, numbers (JSON text) and texts only.
std::optional<std::string> value_text(const boost::json::value& value);
// Text of a section paragraph: null empty, texts cut to 600 characters, containers compact.
std::string value_text_for_items(const boost::json::value& value);

// Truthiness of a lone operand.
bool value_truth(const boost::json::value& value);

// Reads a trimmed text as a finite decimal float ("1.5", "-2e3"); nothing otherwise.
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace nuvra::domain::workflow_expressions
