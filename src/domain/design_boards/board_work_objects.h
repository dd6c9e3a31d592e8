// The planning objects drawn on a board (tables, tickets, kanbans, selects, timelines, notes,
// headings, walls, sketches) and the work origin a media node keeps. Pure; the first failure is
// the answer.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// Runs once over every node when a board has a work node or a node with a work origin.
Status validate_board_work_objects(const boost::json::array& nodes);
Status validate_sketch(const boost::json::object& data);
Status check_sketch_number(const boost::json::value* value, double minimum, double maximum);

Result<std::string> validate_work_object_id(const boost::json::value* value);
// At most `limit` UTF-16 code units, without NUL or an inline data URL.
Status validate_work_text(const boost::json::value* value, std::size_t limit, bool required);
Status validate_work_list(const boost::json::value* value, std::size_t maximum);
Status validate_work_date(const boost::json::value* value, bool allow_empty);
Status validate_work_tags(const boost::json::value* value);

}  // namespace nuvra::domain::design_boards
