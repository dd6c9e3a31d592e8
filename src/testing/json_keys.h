// Test support for answers whose keys have an order of their own: an object's member keys in
// the order its text had them (the readers of the outside surfaces keep that order).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace nuvra::testing {

// The members "k<from>":<from>, ... up to "k<to - 1>":<to - 1>, comma-separated without braces:
// the body of a test object of any size, large ones past the readers' small-object search.
inline std::string numbered_members(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) {
    if (!s.empty()) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s;
}

// Empty for anything but an object.
inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> keys;
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) keys.emplace_back(member.key());
  }
  return keys;
}

// True when the object's keys, and those of every object inside it, are in ascending byte order.
inline bool sorted_at_every_level(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    std::string_view last;
    bool first = true;
    for (const auto& member : *o) {
      if (!first && !(last < member.key())) return false;
      first = false;
      last = member.key();
      if (!sorted_at_every_level(member.value())) return false;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& element : *a) {
      if (!sorted_at_every_level(element)) return false;
    }
  }
  return true;
}

}  // namespace nuvra::testing
