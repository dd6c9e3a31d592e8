// Small rules about JSON values that the data transform operations share: dot-path lookup,
// the total order of values, item lists, key and cell texts, `where` conditions, and two
// text helpers other features use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

// "$.a.b", "a.b" or ".a": object keys only, empty segments skipped; "" is the whole value.
const boost::json::value* json_dot_path_lookup(const boost::json::value& value,
                                               std::string_view path);

// Missing < strings < numbers < arrays < false < null < true < objects; -1, 0 or 1.
int compare_json_values(const boost::json::value* a, const boost::json::value* b);

// null: none; array: its items; object: itself; other kinds: "<operation> requires a list or
// an item". Pointers into `value`.
Result<std::vector<const boost::json::value*>> json_value_as_item_list(
    const boost::json::value& value, std::string_view operation);

// The item lists of a merge's inputs, one per input: an input whose upstream status (same
// index, a string) is failed, skipped, blocked, canceled or cancelled contributes none; the
// others go through json_value_as_item_list ("merge requires a list or an item").
Result<std::vector<std::vector<const boost::json::value*>>> merge_transform_input_items(
    const boost::json::array& inputs, const boost::json::array* upstream_statuses);

std::string json_compact_text(const boost::json::value& value);
// Missing or null: none; a string itself; other values their compact text ("7" for 7).
std::optional<std::string> json_field_key_text(const boost::json::value& item,
                                               std::string_view path);
bool evaluate_where_condition(const boost::json::value& item, const boost::json::value& where);
std::string escape_csv_field(std::string_view text);
// One line, at most `max_chars` characters plus "…", secrets redacted.
std::string compact_redacted_preview(std::string_view text, std::size_t max_chars);
std::optional<std::string> absolute_path_field_fallback(std::optional<std::string> path,
                                                        const boost::json::value& value);

}  // namespace nuvra::domain::workflow_expressions
