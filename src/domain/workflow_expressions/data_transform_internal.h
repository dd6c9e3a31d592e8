// Spec readers shared by the data.transform sources of this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::workflow_expressions::transform_detail {

// The trimmed non-blank text of `key`, else of `alias`.
std::optional<std::string_view> trimmed_str(const boost::json::value& spec, std::string_view key,
                                            std::string_view alias = {});
const boost::json::value* member(const boost::json::value& spec, std::string_view key);
// `key` when present (any type), else `alias`.
const boost::json::value* member_or_alias(const boost::json::value& spec, std::string_view key,
                                          std::string_view alias);
// A string as stored (not trimmed, empty allowed).
std::optional<std::string_view> raw_str(const boost::json::value& spec, std::string_view key,
                                        std::string_view alias = {});
// A JSON integer of zero or more (no fraction, no exponent).
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* value);
// The trimmed non-blank string entries of an array, in order.
std::vector<std::string> trimmed_string_entries(const boost::json::value* list);
Status validate_format_template(std::string_view tmpl);
// Consecutive pieces of `n` characters; an empty text gives none.
boost::json::array chunk_text_by_chars(std::string_view text, std::uint64_t n);

// The operations in other sources: merge and the text operations.
Result<boost::json::value> run_merge(const boost::json::value& spec,
                                     const boost::json::value& source);
Result<boost::json::value> run_text_chunk(const boost::json::value& spec,
                                          const boost::json::value& source);
Result<boost::json::value> run_csv_parse(const boost::json::value& spec,
                                         const boost::json::value& source);
// Fills `summary` too.
Result<boost::json::value> run_jsonl_parse(const boost::json::value& spec,
                                           const boost::json::value& source,
                                           boost::json::value& summary);
Result<boost::json::value> run_format(const boost::json::value& spec,
                                      const boost::json::value& source);
Result<std::string> render_format_template(std::string_view tmpl, const boost::json::value& value);

}  // namespace nuvra::domain::workflow_expressions::transform_detail
