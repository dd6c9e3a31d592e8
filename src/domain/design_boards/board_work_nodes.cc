// Reading a board's work nodes.
#include "domain/design_boards/board_work_nodes.h"

#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "domain/shared_helpers/neighbour_routines.h"

namespace nuvra::domain::design_boards {
namespace bj = boost::json;

std::optional<BoardWorkNodeView> read_board_work_node(const bj::value& node) {
  return shared_helpers::read_board_canvas_node(node);
}

// The views borrow from `nodes`, which must outlive them unchanged. A work node without a text
// kind is left out silently, so the result may be shorter than the number of work nodes.
std::vector<BoardWorkNodeView> collect_board_work_nodes(const bj::array& nodes) {
  std::vector<BoardWorkNodeView> out;
  for (const bj::value& node : nodes) {
    const bj::object* o = node.if_object();
    const bj::value* type = o != nullptr ? o->if_contains("type") : nullptr;
    // A node that is no object also ends up here with a null `type`.
    if (type == nullptr || !type->is_string() || type->get_string() != "work") continue;
    if (auto view = read_board_work_node(node)) out.push_back(*view);
  }
  return out;
}

}  // namespace nuvra::domain::design_boards
