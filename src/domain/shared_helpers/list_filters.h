// Predicates and accessors that list operations of several features share, so that every
// caller removes duplicates and looks up members the same way. None keeps state: the
// de-duplicating filters extend the set of seen values their caller hands in, one set per list.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "storage/sqlite.h"

namespace nuvra::domain::shared_helpers {

// Keep a non-empty text whose full Unicode lower-case form is not yet seen (then it is).
// White space is not trimmed.
bool dedupe_case_insensitive(std::string_view text, std::set<std::string>& seen);

// The value's key: its first candidate member that is a text, else its compact JSON text;
// trimmed, trailing "/" removed and lower-cased. An empty key drops the value.
bool dedupe_by_first_string_field(const boost::json::value& value,
                                  const std::vector<std::string>& candidate_keys,
                                  std::set<std::string>& seen);

// Present and equal byte for byte.
bool optional_string_field_equals(const std::optional<std::string>& field, std::string_view text);

std::optional<boost::json::value> clone_json_value_field(const std::optional<boost::json::value>& field);

// The path itself, links not followed, is a directory; false when it cannot be read.
bool is_plain_directory(const std::filesystem::path& path);

// The member's text when `value` is an object whose `key` member is a text.
std::optional<std::string> json_string_member(const boost::json::value& value, std::string_view key);

// Passes over a list that keep the input order.

// Each summary whose `session` object has a string `id` is replaced by that session's stored
// detail in the snapshot; a missing row or any failure to load it keeps the summary.
boost::json::array expand_session_details(boost::json::array values, storage::Connection& c,
                                          std::string_view snapshot_id);
// Drops the values whose `trackId` (null when absent or not an object) equals, as JSON, one
// of `excluded`; an integer never equals a float, nor a number a string.
boost::json::array drop_excluded_tracks(boost::json::array values,
                                        const boost::json::array& excluded);
// Keeps the values whose [startSeconds, endSeconds] range, in milliseconds, touches the window
// (bounds included). A start is 0 when absent, an end the start; a time may also be a string
// holding a decimal number. NaN times never pass.
boost::json::array keep_in_time_window(boost::json::array values, double start_ms, double end_ms);
// The string `id` of each object that has one, in order.
std::vector<std::string> collect_string_ids(const boost::json::array& values);

}  // namespace nuvra::domain::shared_helpers
