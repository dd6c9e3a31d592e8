// A record as an ordered value: for an answer that puts a record beside other members, or
// adds to it, and must still read as the record does.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra {

// Puts the members of every object in `value` in the order the same object has in `text`, the
// JSON text of that value. Members the text lacks come after, in their order; text that is not
// JSON leaves the value as it was.
void order_like_text(boost::json::value& value, std::string_view text);

// A record (or a list, an optional, an enum of them) as its text is written: its own keys in
// declaration order, the free values inside it sorted, the numbers of the kinds to_json_value
// gives. Written as an OrderedJson it gives exactly to_json_text(value); a free value passed
// here comes out sorted.
template <class T>
OrderedJson to_ordered_json(const T& value) {
  boost::json::value out = to_json_value(value);
  order_like_text(out, to_json_text(value));
  return OrderedJson(std::move(out));
}

// A free map written as a free value is, its keys in ascending byte order, whose members keep
// the values as given: a record among them (to_ordered_json) keeps its own order.
OrderedJson sorted_members(boost::json::object members);

}  // namespace nuvra
