// A size read and written as a JSON integer whose messages name "usize".
#pragma once

#include <cstdint>
#include <limits>

#include "utils/record.h"

namespace nuvra {

struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

}  // namespace nuvra

namespace nuvra::record {

template <>
struct Codec<Usize> {
  static bool read(json::TextReader& r, Usize& out) {
    return r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize", out.value);
  }
  static bool read(ValueReader& r, const boost::json::value& v, Usize& out) {
    return value_unsigned(r, v, std::numeric_limits<std::uint64_t>::max(), "usize", out.value);
  }
  static void write(json::Writer& w, Usize v) { w.uint64(v.value); }
  static void to_value(boost::json::value& out, Usize v) { out = v.value; }
};

}  // namespace nuvra::record
