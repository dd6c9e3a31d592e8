// Shortest round-trip decimal digits of a double: the fewest digits that read back to the same
// value, the nearest such decimal when several have that length.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace nuvra::json {

// The value is `digits` * 10^`exponent`; `digits` has `count` decimal digits and no trailing
// zero.
struct DecimalDigits {
  std::uint64_t digits;
  int count;
  int exponent;
};

// The same decimal before its trailing zeros are taken off: `digits` * 10^`exponent`, with
// `digits` below 10^17. Text writers strip the zeros from the written digits more cheaply.
struct ScaledDigits {
  std::uint64_t digits;
  int exponent;
};

// `a` must be finite and greater than zero.
DecimalDigits shortest_digits(double a);
ScaledDigits shortest_digits_untrimmed(double a);

inline constexpr std::uint64_t kPowersOfTen[20] = {1ULL,
                                                   10ULL,
                                                   100ULL,
                                                   1000ULL,
                                                   10000ULL,
                                                   100000ULL,
                                                   1000000ULL,
                                                   10000000ULL,
                                                   100000000ULL,
                                                   1000000000ULL,
                                                   10000000000ULL,
                                                   100000000000ULL,
                                                   1000000000000ULL,
                                                   10000000000000ULL,
                                                   100000000000000ULL,
                                                   1000000000000000ULL,
                                                   10000000000000000ULL,
                                                   100000000000000000ULL,
                                                   1000000000000000000ULL,
                                                   10000000000000000000ULL};

// Number of decimal digits of `v` (1 for 0).
inline int digit_count(std::uint64_t v) {
  // bit_width * log10(2) is the count or one less; it is at most 19.
  const int n = (std::bit_width(v) * 1233) >> 12;
  const int count = n + (v >= kPowersOfTen[n] ? 1 : 0);
  return count == 0 ? 1 : count;
}

// The eight decimal digits of `v` (below 10^8, leading zeros included) as ASCII bytes, the
// first digit in the lowest byte: two lanes of four digits, then four of two, then eight of
// one, each split by a multiplication instead of a division.
inline std::uint64_t eight_digits(std::uint32_t v) {
  const std::uint64_t merged = v / 10000 | static_cast<std::uint64_t>(v % 10000) << 32;
  const std::uint64_t hundreds = ((merged * 10486) >> 20) & 0x0000007f0000007fULL;
  const std::uint64_t pairs = hundreds | (merged - hundreds * 100) << 16;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000f000f000f000fULL;
  return (tens | (pairs - tens * 10) << 8) + 0x3030303030303030ULL;
}

// Writes `v` (below 10^17) as exactly 17 digits, leading zeros included.
inline void write_17_digits(char* dst, std::uint64_t v) {
  const std::uint64_t top = v / 10000000000000000ULL;
  const std::uint64_t rest = v - top * 10000000000000000ULL;
  std::uint64_t high = eight_digits(static_cast<std::uint32_t>(rest / 100000000));
  std::uint64_t low = eight_digits(static_cast<std::uint32_t>(rest % 100000000));
  if constexpr (std::endian::native == std::endian::big) {
    high = std::byteswap(high);
    low = std::byteswap(low);
  }
  dst[0] = static_cast<char>('0' + top);
  std::memcpy(dst + 1, &high, 8);
  std::memcpy(dst + 9, &low, 8);
}

}  // namespace nuvra::json
