// The two pointer lookups the phone's views use on free JSON: the value found, and its text
// when the value is a string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/json_helpers.h"

namespace nuvra::domain::nuvra_link {

inline const boost::json::value* at_pointer(const boost::json::value& value,
                                            std::string_view pointer) {
  return json_at_pointer(value, pointer);
}

inline std::optional<std::string> text_at(const boost::json::value& value,
                                          std::string_view pointer) {
  const boost::json::value* found = json_at_pointer(value, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

}  // namespace nuvra::domain::nuvra_link
