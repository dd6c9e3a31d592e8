// Shortest digits by the Schubfach method: the rounding interval of the double is scaled by a
// 128-bit power of ten so that at most one decimal one digit shorter than the scale can lie in
// it; the digits are then read off the scaled ends. Then their text, laid out from registers.
#include "utils/float_digits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace nuvra::json {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr int kMinPow10 = -292;
constexpr int kMaxPow10 = 326;

// floor(log10(2^q)) and floor(log10(3/4 * 2^q)) for |q| up to well past the double range.
constexpr int floor_log10_pow2(int q) { return (q * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 1262611 - 524031) >> 22; }
// floor(log2(10^e)).
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

struct Pow10 {
  std::uint64_t hi;
  std::uint64_t lo;
};

// A little-endian big number wide enough for 2^1300 and 10^326.
constexpr int kWords = 22;
using Big = std::array<std::uint64_t, kWords>;

constexpr int bit_length(const Big& x) {
  for (int i = kWords - 1; i >= 0; --i) {
    if (x[i] != 0) return i * 64 + 64 - std::countl_zero(x[i]);
  }
  return 0;
}

// floor(x / 2^shift) when shift >= 0, x * 2^-shift otherwise; only the low 128 bits are kept.
constexpr U128 shifted(const Big& x, int shift) {
  U128 r = 0;
  for (int bit = 127; bit >= 0; --bit) {
    int src = bit + shift;
    if (src < 0 || src >= kWords * 64) continue;
    if ((x[src / 64] >> (src % 64)) & 1) r |= U128{1} << bit;
  }
  return r;
}

constexpr void mul10(Big& x) {
  U128 carry = 0;
  for (int i = 0; i < kWords; ++i) {
    U128 t = U128{x[i]} * 10 + carry;
    x[i] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
}

constexpr void div10(Big& x) {
  U128 rem = 0;
  for (int i = kWords - 1; i >= 0; --i) {
    U128 t = (rem << 64) | x[i];
    x[i] = static_cast<std::uint64_t>(t / 10);
    rem = t % 10;
  }
}

// g(e) = floor(10^e * 2^(127 - floor(log2(10^e)))) + 1: the power of ten scaled into
// [2^127, 2^128), rounded up so that it always lies strictly above the true value.
constexpr std::array<Pow10, kMaxPow10 - kMinPow10 + 1> make_pow10_table() {
  std::array<Pow10, kMaxPow10 - kMinPow10 + 1> table{};
  auto put = [&](int e, U128 g) {
    g += 1;
    table[e - kMinPow10] = {static_cast<std::uint64_t>(g >> 64), static_cast<std::uint64_t>(g)};
  };
  // Non-negative powers exactly: 10^e, then its top 128 bits.
  Big x{};
  x[0] = 1;
  for (int e = 0; e <= kMaxPow10; ++e) {
    put(e, shifted(x, bit_length(x) - 128));
    mul10(x);
  }
  // Negative powers: floor(2^kTop / 10^m) by repeated division (the floors compose), then
  // shifted so that floor(2^(127 - beta) / 10^m) remains.
  constexpr int kTop = 1300;
  Big y{};
  y[kTop / 64] = std::uint64_t{1} << (kTop % 64);
  for (int m = 1; m <= -kMinPow10; ++m) {
    div10(y);
    int beta = floor_log2_pow10(-m);
    put(-m, shifted(y, kTop - (127 - beta)));
  }
  return table;
}

constexpr auto kPow10Table = make_pow10_table();

// Every entry has its top bit set, so the log formula agrees with the exact bit lengths.
constexpr bool table_is_normalised() {
  for (const Pow10& p : kPow10Table) {
    if ((p.hi >> 63) == 0) return false;
  }
  return true;
}
static_assert(table_is_normalised());

// The top 64 bits of g * cp (a 192-bit product), made odd when the part dropped is not zero,
// so that later comparisons see an inexact value as lying strictly between two whole numbers.
inline std::uint64_t round_to_odd(const Pow10& g, std::uint64_t cp) {
  U128 x = U128{g.lo} * cp;
  U128 y = U128{g.hi} * cp;
  U128 z = (y & ~std::uint64_t{0}) + (x >> 64);
  std::uint64_t vb = static_cast<std::uint64_t>((y >> 64) + (z >> 64));
  return vb | (static_cast<std::uint64_t>(z) > 1 ? 1 : 0);
}

inline DecimalDigits finish(std::uint64_t digits, int exponent) {
  // At most 17 significant digits, so a zero strip of eight first pays off on whole numbers.
  while (digits % 100000000 == 0) {
    digits /= 100000000;
    exponent += 8;
  }
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, digit_count(digits), exponent};
}

}  // namespace

namespace {

// The search itself, inlined into the text writer.
[[gnu::always_inline]] inline ScaledDigits search_shortest(double a) {
  constexpr int kSignificandBits = 52;
  constexpr int kExponentBias = 1023 + kSignificandBits;
  constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kSignificandBits;

  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof(bits));
  const std::uint64_t fraction = bits & (kHiddenBit - 1);
  const int biased = static_cast<int>((bits >> kSignificandBits) & 0x7ff);

  // Normal values carry the hidden bit; subnormals have the smallest exponent. Whole numbers
  // take the general path too: a shortcut for them is a branch that mixed numbers mispredict.
  const std::uint64_t c = biased != 0 ? (kHiddenBit | fraction) : fraction;
  const int q = (biased != 0 ? biased : 1) - kExponentBias;

  const bool even = (c % 2) == 0;
  // At a power of two the gap below is half the gap above.
  const bool lower_closer = fraction == 0 && biased > 1;

  const std::uint64_t cbl = 4 * c - 2 + (lower_closer ? 1 : 0);
  const std::uint64_t cb = 4 * c;
  const std::uint64_t cbr = 4 * c + 2;

  const int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const Pow10& g = kPow10Table[-k - kMinPow10];

  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);

  const std::uint64_t lower = vbl + (even ? 0 : 1);
  const std::uint64_t upper = vbr - (even ? 0 : 1);

  // Every candidate is worked out and one is selected without a branch: which one wins
  // depends on the value alone, and mixed numbers would mispredict any branch on it.
  const std::uint64_t s = vb / 4;
  // One digit shorter: at most one multiple of ten lies in the interval.
  const std::uint64_t sp = s / 10;
  const bool up_inside = lower <= 40 * sp;
  const bool wp_inside = 40 * sp + 40 <= upper;
  const bool shorter = (s >= 10) & (up_inside != wp_inside);
  const bool u_inside = lower <= 4 * s;
  const bool w_inside = 4 * s + 4 <= upper;
  // Both neighbours read back: take the nearer, the even one on a tie.
  const std::uint64_t mid = 4 * s + 2;
  const bool round_up = (vb > mid) | ((vb == mid) & ((s & 1) != 0));
  const bool near_up = u_inside != w_inside ? w_inside : round_up;
  const std::uint64_t digits = shorter ? sp + (wp_inside ? 1 : 0) : s + (near_up ? 1 : 0);
  return {digits, k + (shorter ? 1 : 0)};
}

}  // namespace

ScaledDigits shortest_digits_untrimmed(double a) { return search_shortest(a); }

namespace {

// Stores sixteen characters held in `chars` (the first in the lowest byte) at `p`.
inline void store16(char* p, Chars16 chars) { std::memcpy(p, &chars, 16); }

// Writes the exponent form's "e+XX" / "e-XXX" at `p`; returns its end.
inline char* put_exponent(char* p, int exponent) {
  p[0] = 'e';
  p[1] = exponent < 0 ? '-' : '+';
  unsigned e = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  p += 2;
  // Exponents here are 16..308 or 6..324.
  if (e >= 100) {
    p[0] = static_cast<char>('0' + e / 100);
    p[1] = static_cast<char>('0' + e / 10 % 10);
    p[2] = static_cast<char>('0' + e % 10);
    return p + 3;
  }
  if (e >= 10) {
    p[0] = static_cast<char>('0' + e / 10);
    p[1] = static_cast<char>('0' + e % 10);
    return p + 2;
  }
  p[0] = static_cast<char>('0' + e);
  return p + 1;
}

// The digits are laid out from registers with whole-word stores, never read back from memory:
// a load spanning several fresh stores waits for all of them.
[[gnu::always_inline]] inline char* layout_decimal(char* dst, std::uint64_t digits,
                                                   int exponent10) {
  static_assert(std::endian::native == std::endian::little,
                "the digit layout below keeps the first character in the lowest byte");
  const ScaledDigits scaled{digits, exponent10};
  const int count = digit_count(scaled.digits);
  // Decimal exponent of the first significant digit.
  const int exponent = scaled.exponent + count - 1;
  // The digits moved up to seventeen places: the first is never zero, zeros pad the end.
  const std::uint64_t v = scaled.digits * kPowersOfTen[17 - count];
  const std::uint64_t top = v / kPowersOfTen[16];
  const char first = static_cast<char>('0' + top);
  const Chars16 rest = sixteen_digits(v - top * kPowersOfTen[16]);
  // Trailing zeros: the last character sits in the highest byte.
  constexpr std::uint64_t kZeroChars = 0x3030303030303030ULL;
  const std::uint64_t head = static_cast<std::uint64_t>(rest) ^ kZeroChars;
  const std::uint64_t tail = static_cast<std::uint64_t>(rest >> 64) ^ kZeroChars;
  // countl_zero of zero is 64, so an all-zero word counts eight.
  const int tail_zeros = std::countl_zero(tail) / 8;
  const int zeros = tail_zeros + (tail_zeros == 8 ? std::countl_zero(head) / 8 : 0);
  const int significant = 17 - zeros;

  dst[0] = first;
  if (exponent >= 0 && exponent < 16) {
    // The integer digits, the point, then the others moved up by one. Past the significant
    // digits the characters are zeros, so a whole value reads "ddd.0" from the same stores
    // and only its length differs.
    store16(dst + 1, rest);
    dst[exponent + 1] = '.';
    store16(dst + exponent + 2, rest >> (8 * exponent));
    return dst + std::max(significant + 1, exponent + 3);
  }
  if (exponent < 0 && exponent >= -5) {
    // "0." and up to four zeros, then the digits.
    std::memcpy(dst, "0.000000", 8);
    dst += 1 - exponent;
    dst[0] = first;
    store16(dst + 1, rest);
    return dst + significant;
  }
  // Exponent form: the first digit, then the others after a point.
  if (significant > 1) {
    dst[1] = '.';
    store16(dst + 2, rest);
    dst += significant + 1;
  } else {
    dst += 1;
  }
  return put_exponent(dst, exponent);
}

}  // namespace

char* write_decimal_text(char* dst, std::uint64_t digits, int exponent10) {
  return layout_decimal(dst, digits, exponent10);
}

char* write_double_text(char* dst, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  *dst = '-';
  dst += std::signbit(d) ? 1 : 0;
  const double a = std::fabs(d);
  if (a == 0) {
    std::memcpy(dst, "0.0", 3);
    return dst + 3;
  }
  const ScaledDigits scaled = search_shortest(a);
  return layout_decimal(dst, scaled.digits, scaled.exponent);
}

DecimalDigits shortest_digits(double a) {
  const ScaledDigits d = shortest_digits_untrimmed(a);
  return finish(d.digits, d.exponent);
}

}  // namespace nuvra::json
