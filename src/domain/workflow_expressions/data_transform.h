// The data.transform capability: the spec document ("nuvra.data_transform.v1", one of 17
// operations), its validation, source root and manifest summary, and the pure run that turns
// a node input into the output envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

inline constexpr std::string_view kDataTransformSchemaVersion = "nuvra.data_transform.v1";

// The first problem, as its readable text.
Status parse_data_transform_spec(const boost::json::value& spec);
// The first segment of `source` ("/a~1b/c" gives "a/b", "$.node1.items" gives "node1").
std::optional<std::string> data_transform_source_root(const boost::json::value& spec);
// The manifest summary stored with transform artifacts; never copies payload values.
boost::json::value summarize_data_transform_spec(const boost::json::value* spec);

// The output envelope {<outputKey>: result, "operation", ["summary"]}, or one error text.
Result<boost::json::value> apply_data_transform(const boost::json::value& spec,
                                                const boost::json::value& input);
// A merge-by-fields pair: a list whose first two items are texts gives them; anything else,
// nothing. Further items are ignored.
std::optional<std::pair<std::string, std::string>> field_pair_from_item(
    const boost::json::value& item);
// A field map member: a value that is a text not blank after trimming gives (name, trimmed
// text); anything else, nothing.
std::optional<std::pair<std::string, std::string>> field_map_entry(std::string_view name,
                                                                   const boost::json::value& value);

// Field rules of the spec, each over an optional member (null when absent).
// Some element is a text not blank after trimming.
bool has_nonblank_field(const boost::json::value* list);
// A non-empty list whose every element is a list of exactly two texts, neither blank.
bool are_field_pairs(const boost::json::value* list);
// Some entry has a non-blank key and a text value that is not blank.
bool has_usable_field_map(const boost::json::value* map);
// Some key is not blank.
bool has_named_default(const boost::json::value* defaults);
// The condition text when it parses as a condition, else "filter condition is not a valid
// condition".
Result<std::string_view> require_valid_condition(const boost::json::value* condition);

// Label "input" or "output": 5 MiB of compact JSON and 10,000 array items at most.
Status check_transform_value_limits(std::string_view label, const boost::json::value& value);

}  // namespace nuvra::domain::workflow_expressions
