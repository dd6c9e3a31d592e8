/*
 * Compares two versions of a board document and refuses the new one if a scene asset node found in
 * both has a different selection. Each stored scene node is paired with the first new node of
 * equal id, and the selections go through a JSON comparison stricter than the library's. Documents
 * without a node list pass, and neither document is modified.
 */
#include "domain/shared_helpers/board_and_note_helpers.h"

#include <string_view>

#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

const bj::array* nodes_of(const bj::value& document) {
  const bj::object* o = document.if_object();
  const bj::value* nodes = o ? o->if_contains("nodes") : nullptr;
  return nodes ? nodes->if_array() : nullptr;
}

// A missing key reads as null.
bj::value member(const bj::value& v, std::string_view key) {
  // Null for a non-object as well lets lookups be nested: a node without "data" simply has a null
  // selection.
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m ? *m : bj::value(nullptr);
}

bool is_scene_asset(const bj::value& node) {
  const bj::value type = member(node, "type");
  return type.is_string() && type.get_string() == "scene_asset";
}

// Boost.JSON compares 1 and 1.0 equal across kinds; the guard does not.
bool same_json(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const bj::object& x = a.get_object();
    const bj::object& y = b.get_object();
    if (x.size() != y.size()) return false;
    // With equal sizes and unique keys, finding every key of x in y is enough; key order does not
    // matter.
    for (const auto& entry : x) {
      const bj::value* other = y.if_contains(entry.key());
      if (other == nullptr || !same_json(entry.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const bj::array& x = a.get_array();
    const bj::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_json(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

Status check_scene_source_identity(const bj::value& stored, const bj::value& replacement) {
  const bj::array* before = nodes_of(stored);
  if (before == nullptr) return ok();
  const bj::array* after = nodes_of(replacement);
  for (const bj::value& old_node : *before) {
    if (!is_scene_asset(old_node)) continue;
    const bj::value id = member(old_node, "id");
    // Without a node list in the replacement, no node was kept, so there is nothing to refuse.
    if (after == nullptr) continue;
    for (const bj::value& new_node : *after) {
      if (!same_json(member(new_node, "id"), id)) continue;
      if (is_scene_asset(new_node) && !same_json(member(member(new_node, "data"), "selection"),
                                                 member(member(old_node, "data"), "selection"))) {
        return fail("Scene source identity is immutable; create a new fixed node");
      }
      // Only the first node with this id is examined.
      break;
    }
  }
  return ok();
}

}  // namespace nuvra::domain::shared_helpers
