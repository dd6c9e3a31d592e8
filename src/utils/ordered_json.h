// A record as an ordered value: for an answer that puts a record beside other members, or
// adds to it, and must still read as the record does.
#pragma once

#include <string_view>

#include "utils/record.h"

namespace nuvra {

// The value of a JSON text with every object's members in the order the text has them. The
// text is JSON the writer made; anything else gives null.
OrderedJson ordered_json_of_text(std::string_view text);

// A record (or a list, an optional, an enum of them) as its text is written: its own keys in
// declaration order, the free values inside it sorted. Written as an OrderedJson it gives
// exactly to_json_text(value); a free value passed here comes out sorted.
template <class T>
OrderedJson to_ordered_json(const T& value) {
  return ordered_json_of_text(to_json_text(value));
}

}  // namespace nuvra
