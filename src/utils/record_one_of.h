// Enums whose refusal of an unknown name lists two names as "one of `a`, `b`", the way longer
// lists read, for records whose stored error texts are worded so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::record {

// "one of `a`, `b`, ..." whatever the count; the list longer enums get.
std::string one_of_list(const std::vector<std::string_view>& names);

inline EnumTable listed_as_one_of(EnumTable t) {
  std::vector<std::string_view> names;
  names.reserve(t.variants.size());
  for (const auto& v : t.variants) names.push_back(v.name);
  t.names_list = one_of_list(names);
  return t;
}

}  // namespace nuvra::record

// NUVRA_STRING_ENUM with the "one of" listing.
#define NUVRA_STRING_ENUM_ONE_OF(Type, Name, ...)                                               \
  [[maybe_unused]] inline const ::nuvra::record::EnumTable& nuvra_enum_table(Type*) {           \
    using namespace ::nuvra::record;                                                            \
    static const EnumTable table = listed_as_one_of(make_string_enum<Type>(Name, __VA_ARGS__)); \
    return table;                                                                               \
  }

// NUVRA_ENUM with the "one of" listing.
#define NUVRA_ENUM_ONE_OF(Type, Name, Form, ...)                                      \
  [[maybe_unused]] inline const ::nuvra::record::EnumTable& nuvra_enum_table(Type*) { \
    using namespace ::nuvra::record;                                                  \
    static const EnumTable table =                                                    \
        listed_as_one_of(make_variant_enum<Type>(Name, Form, __VA_ARGS__));           \
    return table;                                                                     \
  }
