// The reusable rules of a board document: text fields, node colours, the annotation list and a
// workflow node's data. Pure; each returns its first failure as one fixed text.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// A string not blank after trimming, returned untrimmed; else "Invalid Design Board <label>".
// Also named expect_board_text.
Result<std::string> check_design_board_required_text(const boost::json::value* value,
                                                     std::string_view label);
// The same, at most `max_bytes` untrimmed and without NUL. Also named expect_bounded_board_text.
Result<std::string> check_design_board_text(const boost::json::value* value, std::string_view label,
                                            std::size_t max_bytes);
// Absent, one of the six names, or "#" and six hexadecimal digits.
bool is_board_node_color(const boost::json::value* value);
Result<std::string> check_annotation_id(const boost::json::value* value);
// Also named validate_board_annotations.
Status check_design_board_annotations(const boost::json::object& document,
                                      const std::set<std::string, std::less<>>& node_ids);
Status check_workflow_node_id(const boost::json::value* value, bool required);
Status check_workflow_node_text(const boost::json::value* value, std::size_t max_chars);
Status check_workflow_node_data(const boost::json::object& data);

}  // namespace nuvra::domain::design_boards
