// Reading members of a stored board document where a missing member reads as null: the scene
// bindings, the production source and the preset checks walk documents this way.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::design_boards::json_access {

inline const boost::json::value& null_value() {
  static const boost::json::value kNull = nullptr;
  return kNull;
}

inline const boost::json::value& at(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m ? *m : null_value();
}

inline bool is_text(const boost::json::value& v, std::string_view s) {
  return v.is_string() && v.as_string() == s;
}

// The first node whose id equals `id` as a JSON value.
inline const boost::json::value* node_by_id(const boost::json::value& document,
                                            const boost::json::value& id) {
  const auto* nodes = at(document, "nodes").if_array();
  if (nodes == nullptr) return nullptr;
  for (const auto& node : *nodes) {
    if (at(node, "id") == id) return &node;
  }
  return nullptr;
}

}  // namespace nuvra::domain::design_boards::json_access
