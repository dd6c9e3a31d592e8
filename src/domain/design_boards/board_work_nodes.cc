// Reading a board's work nodes.
#include "domain/design_boards/board_work_nodes.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

double number_or_zero(const bj::object* o, std::string_view key) {
  const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  if (v == nullptr) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

}  // namespace

std::optional<BoardWorkNodeView> read_board_work_node(const bj::value& node) {
  const bj::object* o = node.if_object();
  const bj::value* data = o != nullptr ? o->if_contains("data") : nullptr;
  const bj::object* d = data != nullptr ? data->if_object() : nullptr;
  const bj::value* kind = d != nullptr ? d->if_contains("kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  BoardWorkNodeView view;
  view.kind = kind->get_string();
  if (const bj::value* label = d->if_contains("label"); label != nullptr && label->is_string()) {
    view.label = trim(std::string_view(label->get_string()));
  }
  const bj::value* position = o->if_contains("position");
  const bj::object* p = position != nullptr ? position->if_object() : nullptr;
  view.x = number_or_zero(p, "x");
  view.y = number_or_zero(p, "y");
  view.node = &node;
  return view;
}

std::vector<BoardWorkNodeView> collect_board_work_nodes(const bj::array& nodes) {
  std::vector<BoardWorkNodeView> out;
  for (const bj::value& node : nodes) {
    const bj::object* o = node.if_object();
    const bj::value* type = o != nullptr ? o->if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string() || type->get_string() != "work") continue;
    if (auto view = read_board_work_node(node)) out.push_back(*view);
  }
  return out;
}

}  // namespace nuvra::domain::design_boards
