// Shortest round-trip decimal digits of a double: the fewest digits that read back to the same
// value, the nearest such decimal when several have that length.
#pragma once

#include <cstdint>

namespace nuvra::json {

// The value is `digits` * 10^`exponent`; `digits` has `count` decimal digits and no trailing
// zero.
struct DecimalDigits {
  std::uint64_t digits;
  int count;
  int exponent;
};

// `a` must be finite and greater than zero.
DecimalDigits shortest_digits(double a);

// Writes the `count` decimal digits of `digits` (at most 20, no leading zero) at `dst`.
void write_digits(char* dst, std::uint64_t digits, int count);

}  // namespace nuvra::json
