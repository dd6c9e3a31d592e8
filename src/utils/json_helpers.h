// Lookups over free JSON values: trimmed text members, first-of-keys and JSON-pointer
// searches, parse-or-default, and configuration texts that may name an environment variable.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra {

// Any JSON number as a double; none for a missing value or any other kind.
std::optional<double> json_number(const boost::json::value* value);
// Every element as a single-precision number (unsigned, signed and floating ones alike); none
// as soon as one element is not a number.
std::optional<std::vector<float>> json_numbers_as_f32(const boost::json::array& values);

// For the first pointer whose target is a string that is not blank, that string trimmed.
// Pointers that are malformed, find nothing, a non-string or a blank string are skipped.
std::optional<std::string> json_first_string_of_keys(const boost::json::value& value,
                                                     std::span<const std::string_view> pointers);
std::optional<std::string> json_first_string_of_keys(
    const boost::json::value& value, std::initializer_list<std::string_view> pointers);

// When the value is an object, the first listed member that is a non-blank string, trimmed.
// Also named json_object_first_string_of_keys_b.
std::optional<std::string> json_object_first_string_of_keys(const boost::json::value& value,
                                                            std::span<const std::string_view> keys);
std::optional<std::string> json_object_first_string_of_keys(
    const boost::json::value& value, std::initializer_list<std::string_view> keys);

// The same with a preferred member tried first when one is given (an empty name is tried like
// any other). Also named payload_first_text.
std::optional<std::string> first_json_string_field(const boost::json::value& value,
                                                   std::optional<std::string_view> preferred,
                                                   std::span<const std::string_view> names);
std::optional<std::string> first_json_string_field(const boost::json::value& value,
                                                   std::optional<std::string_view> preferred,
                                                   std::initializer_list<std::string_view> names);

// The member's string trimmed, borrowed from the value, when the value is an object and the
// member is a string that is not blank; else nothing. Also named trimmed_text_field.
std::optional<std::string_view> json_object_trimmed_str(const boost::json::value& value,
                                                        std::string_view key);
// The same over a value that may be absent (nullptr).
std::optional<std::string_view> optional_json_object_trimmed_str(const boost::json::value* value,
                                                                 std::string_view key);
// The same rule with an owned copy.
std::optional<std::string> json_object_trimmed_string(const boost::json::value& value,
                                                      std::string_view key);

// One reference token of a JSON pointer: "~" written "~0", then "/" written "~1".
std::string json_pointer_token(std::string_view key);

// The value at a JSON pointer; nothing for a malformed pointer or one that finds nothing.
const boost::json::value* json_at_pointer(const boost::json::value& value,
                                          std::string_view pointer);

// The text, or null when there is none.
boost::json::value text_or_null(const std::optional<std::string>& text);

// The parsed value, or `fallback` when parsing failed (the error is dropped).
boost::json::value json_result_or_default(Result<boost::json::value> parsed,
                                          boost::json::value fallback);

// A configuration member that is either a string (its trimmed text when not blank) or
// {"source": "env", "id": NAME} (the environment variable NAME, untrimmed, when it is set,
// valid UTF-8 and not blank). Anything else, or an absent config (nullptr), gives nothing.
// Also named resolve_config_text_value.
std::optional<std::string> read_config_text_or_env(const boost::json::value* config,
                                                   std::string_view member);

}  // namespace nuvra
