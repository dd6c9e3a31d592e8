// A record as an ordered value: the value of the record codec, its objects put in the order of
// the record's text.
#include "utils/ordered_json.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/json_reader.h"

namespace nuvra {

namespace {

// Reorders object members either by key or after a record's text, relying on Boost.JSON objects
// keeping insertion order. The text is parsed into a second value that supplies order only, and
// order_like walks both together, so values never come from the text. Members the text lacks
// follow at the end, and array elements are paired by index without being moved.
void order_like(boost::json::value& value, const boost::json::value& shape) {
  if (auto* object = value.if_object()) {
    const auto* model = shape.if_object();
    if (!model) return;
    boost::json::object ordered;
    ordered.reserve(object->size());
    for (const auto& member : *model) {
      auto found = object->find(member.key());
      if (found == object->end()) continue;
      // Nested values are ordered before the move empties this one.
      order_like(found->value(), member.value());
      ordered.emplace(member.key(), std::move(found->value()));
    }
    for (auto& member : *object) {
      if (!ordered.contains(member.key())) ordered.emplace(member.key(), std::move(member.value()));
    }
    *object = std::move(ordered);
  } else if (auto* array = value.if_array()) {
    const auto* model = shape.if_array();
    if (!model) return;
    const std::size_t n = std::min(array->size(), model->size());
    for (std::size_t i = 0; i < n; ++i) order_like((*array)[i], (*model)[i]);
  }
}

}  // namespace

// Sorts the top level only, by bytes, so "B" precedes "a". Pointers are sorted and the values
// moved afterwards.
OrderedJson sorted_members(boost::json::object members) {
  std::vector<boost::json::key_value_pair*> entries;
  entries.reserve(members.size());
  for (auto& member : members) entries.push_back(&member);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(entries.size());
  for (auto* entry : entries) out.emplace(entry->key(), std::move(entry->value()));
  return OrderedJson(std::move(out));
}

void order_like_text(boost::json::value& value, std::string_view text) {
  // The reader builds each object in text order.
  auto shape = json::parse(text);
  // Text that does not parse leaves the value's order unchanged.
  if (shape) order_like(value, *shape);
}

}  // namespace nuvra
