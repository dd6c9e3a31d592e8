// The work nodes of a board document's "nodes" array, read as views that borrow from it.
#pragma once

#include <optional>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/shared_helpers/neighbour_routines.h"

namespace nuvra::domain::design_boards {

// `label` is trimmed, empty when the node has none.
using BoardWorkNodeView = shared_helpers::CanvasNodeView;

// None unless the node is an object whose "data" object has a text "kind"; "label" is that
// object's text "label" trimmed, x and y the numbers of "position" (0 when absent).
std::optional<BoardWorkNodeView> read_board_work_node(const boost::json::value& node);
// The nodes whose "type" is exactly the text "work" and that read as work nodes, in order.
std::vector<BoardWorkNodeView> collect_board_work_nodes(const boost::json::array& nodes);

}  // namespace nuvra::domain::design_boards
