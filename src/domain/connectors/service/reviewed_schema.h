// The reviewed subset of JSON Schema that foreign-host tools may declare: the review of a
// schema, the validation of a value against a reviewed one, and the canonical bytes that tell
// array members apart. Every failure is the same one, with no keyword, path or position.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::service {

inline constexpr std::string_view kProviderOutputSchemaInvalid =
    "[provider_output_schema_invalid] The foreign-host provider output did not match the "
    "reviewed schema.";
inline constexpr int kSchemaDepthLimit = 16;

// The node and its nested schemas use only the accepted keywords, each well formed.
Status review_json_schema_node(const boost::json::value& schema, int depth = 0);

// The value against a node that passed review.
Status validate_json_schema_node(const boost::json::value& value, const boost::json::value& schema,
                                 int depth = 0);

// Kind letters, big-endian lengths and IEEE-754 numbers: 1 and 1.0 encode alike.
Result<std::string> canonical_value_bytes(const boost::json::value& value);

// Depth, safe numbers, texts, keys, arrays and objects within the limits of the boundary.
Status check_foreign_host_value_bounds(const boost::json::value& value, int depth = 0);

}  // namespace nuvra::domain::connectors::service
