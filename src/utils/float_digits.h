// Shortest round-trip decimal digits of a double (the fewest digits that read back to the same
// value, the nearest such decimal when several have that length), their text in the JSON
// layout, and the digit writers the JSON writer shares.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Writes the shortest text that reads back to `d` at `dst`, which has room for 48 bytes (stores
// go past the text): plain decimal with at least one digit after the point when the first
// digit's exponent is -5..15 ("1.0", "0.00012"), else "1e+16" / "1.5e-7"; NaN and infinities
// as "null". Returns the end of the text.
char* write_double_text(char* dst, double d);
// The same layout for the positive decimal `digits` * 10^`exponent10`, `digits` between 1 and
// 10^17 - 1, without a sign.
char* write_decimal_text(char* dst, std::uint64_t digits, int exponent10);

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

// Sixteen characters, the first in the lowest byte.
__extension__ typedef unsigned __int128 Chars16;

// The sixteen decimal digits of `v` (below 10^16, leading zeros included) as characters, the
// first in the lowest byte.
inline Chars16 sixteen_digits(std::uint64_t v) {
  const std::uint64_t high = v / kPowersOfTen[8];
  const std::uint64_t low = v - high * kPowersOfTen[8];
#if defined(__SSE2__)
  // Four groups of four digits, each group in four 16-bit lanes holding 4x; two high-half
  // multiplications per lane give x / 1000, x / 100, x / 10 and x, and subtracting ten times
  // the lane before leaves one digit per lane.
  const auto h1 = static_cast<std::uint32_t>(high / 10000);
  const auto h0 = static_cast<std::uint32_t>(high - h1 * 10000ULL);
  const auto l1 = static_cast<std::uint32_t>(low / 10000);
  const auto l0 = static_cast<std::uint32_t>(low - l1 * 10000ULL);
  constexpr std::uint64_t kFourTimesInLanes = 0x0004000400040004ULL;
  const __m128i first = _mm_set_epi64x(static_cast<long long>(h0 * kFourTimesInLanes),
                                       static_cast<long long>(h1 * kFourTimesInLanes));
  const __m128i second = _mm_set_epi64x(static_cast<long long>(l0 * kFourTimesInLanes),
                                        static_cast<long long>(l1 * kFourTimesInLanes));
  const __m128i divide = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
  const __m128i shift = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11,
                                       1 << 13, -32768);
  auto digits = [&](__m128i lanes) {
    const __m128i q = _mm_mulhi_epu16(_mm_mulhi_epu16(lanes, divide), shift);
    return _mm_sub_epi16(q, _mm_mullo_epi16(_mm_slli_epi64(q, 16), _mm_set1_epi16(10)));
  };
  const __m128i text =
      _mm_add_epi8(_mm_packus_epi16(digits(first), digits(second)), _mm_set1_epi8('0'));
  Chars16 out;
  std::memcpy(&out, &text, 16);
  return out;
#else
  return static_cast<Chars16>(eight_digits(static_cast<std::uint32_t>(high))) |
         static_cast<Chars16>(eight_digits(static_cast<std::uint32_t>(low))) << 64;
#endif
}

}  // namespace nuvra::json
