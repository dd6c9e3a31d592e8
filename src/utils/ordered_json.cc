// A record as an ordered value, read back from the text the record writer made.
#include "utils/ordered_json.h"

#include <boost/json/value.hpp>

#include "utils/json_reader.h"

namespace nuvra {

OrderedJson ordered_json_of_text(std::string_view text) {
  // The reader builds each object in text order, which the ordered writer keeps.
  auto parsed = json::parse(text);
  return parsed ? OrderedJson(std::move(*parsed)) : OrderedJson(nullptr);
}

}  // namespace nuvra
