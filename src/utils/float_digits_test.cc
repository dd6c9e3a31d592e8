// Checks the shortest digits of doubles against std::to_chars, which gives the shortest
// round-trip text, over random bit patterns and the values where rounding is hardest.
#include "utils/float_digits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::json {
namespace {

double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

struct Expected {
  std::uint64_t digits;
  int count;
  int exponent;
};

// Digits without trailing zeros and the power of ten of the last one, read from the shortest
// text std::to_chars gives for a positive value. The exponent form is asked for: the plain
// form writes whole numbers past 2^53 with all their exact digits, not the shortest ones.
Expected reference(double a) {
  // Seventeen digits, a point and an exponent such as "e+308" need 23 characters, so the
  // conversion cannot run out of room.
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  int exponent = 0;
  if (auto e = text.find('e'); e != std::string_view::npos) {
    exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    text = text.substr(0, e);
  }
  std::uint64_t digits = 0;
  int count = 0;
  bool after_point = false;
  for (char ch : text) {
    if (ch == '.') {
      after_point = true;
      continue;
    }
    // The exponent in the text belongs to the first digit, so each digit after the point lowers it
    // by one. For 1234000 the text is "1.234e+06": 6 drops to 3 and the digits become 1234, giving
    // 1234 * 10^3.
    if (after_point) --exponent;
    if (count == 0 && ch == '0') continue;
    digits = digits * 10 + static_cast<std::uint64_t>(ch - '0');
    ++count;
  }
  // Needs a non-zero value: with digits at 0 this loop would never end, which is why the callers
  // leave zero out.
  while (digits % 10 == 0) {
    digits /= 10;
    --count;
    ++exponent;
  }
  return {digits, count, exponent};
}

// The ASSERT macros return from this function only, so a caller that loops must test
// HasFatalFailure itself or it would go on after the first mismatch.
void expect_same(double a) {
  Expected want = reference(a);
  DecimalDigits got = shortest_digits(a);
  ASSERT_EQ(got.digits, want.digits) << a;
  ASSERT_EQ(got.count, want.count) << a;
  ASSERT_EQ(got.exponent, want.exponent) << a;
}

TEST(ShortestDigitsTest, RandomBitPatternsMatchToChars) {
  // The fixed seed gives the same sequence on every run, so a failing value can be reproduced.
  std::mt19937_64 rng(20240601);
  int checked = 0;
  while (checked < 2'100'000) {
    double d = std::fabs(from_bits(rng()));
    // NaN, infinity and zero are outside what shortest_digits accepts. They are drawn again
    // without being counted, so the full number of usable values is still compared.
    if (!std::isfinite(d) || d == 0) continue;
    expect_same(d);
    if (::testing::Test::HasFatalFailure()) return;
    ++checked;
  }
}

// Every binary exponent, with the significands next to the edges (where the gap below
// differs) and a few random ones.
TEST(ShortestDigitsTest, EveryExponentBoundaryMatchesToChars) {
  std::mt19937_64 rng(99);
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  // Exponent 0 covers the subnormals, and the loop stops before 0x7ff, which encodes infinity and
  // NaN.
  for (std::uint64_t biased = 0; biased < 0x7ff; ++biased) {
    // Fraction 0 is a power of two, where the search uses its narrower lower bound; kFraction is
    // the last value before the next power. Together they test both sides of each change in
    // spacing.
    std::vector<std::uint64_t> fractions = {
        0, 1, 2, 3, kFraction, kFraction - 1, std::uint64_t{1} << 51};
    for (int i = 0; i < 64; ++i) fractions.push_back(rng() & kFraction);
    for (std::uint64_t f : fractions) {
      double d = from_bits(biased << 52 | f);
      // Only exponent 0 with fraction 0 gives zero.
      if (d == 0) continue;
      expect_same(d);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// `exponent` is the power of ten of the last digit, not of the first: 0.30000000000000004 is
// 30000000000000004 with exponent -17. `name` becomes part of the test name, so it must be unique
// and hold only letters, digits and underscores.
struct EdgeCase {
  const char* name;
  double value;
  std::uint64_t digits;
  int exponent;
};

class ShortestDigitsEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ShortestDigitsEdgeTest, GivesKnownDigits) {
  const EdgeCase& c = GetParam();
  DecimalDigits got = shortest_digits(c.value);
  EXPECT_EQ(got.digits, c.digits);
  EXPECT_EQ(got.exponent, c.exponent);
  EXPECT_EQ(got.count, static_cast<int>(std::to_string(c.digits).size()));
  // Comparing with std::to_chars as well shows whether a failure comes from the search or from a
  // wrong number in the case list.
  expect_same(c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortestDigitsEdgeTest,
    ::testing::Values(
        EdgeCase{"smallest_subnormal", 5e-324, 5, -324},
        EdgeCase{"largest_subnormal",
                 std::numeric_limits<double>::denorm_min() * 4503599627370495.0, 2225073858507201,
                 -323},
        EdgeCase{"smallest_normal", std::numeric_limits<double>::min(), 22250738585072014, -324},
        EdgeCase{"largest", std::numeric_limits<double>::max(), 17976931348623157, 292},
        EdgeCase{"one", 1.0, 1, 0}, EdgeCase{"two_to_53", 9007199254740992.0, 9007199254740992, 0},
        EdgeCase{"two_to_53_minus_one", 9007199254740991.0, 9007199254740991, 0},
        EdgeCase{"two_to_54", 18014398509481984.0, 18014398509481984, 0},
        EdgeCase{"ten_to_22", 1e22, 1, 22}, EdgeCase{"ten_to_23", 1e23, 1, 23},
        EdgeCase{"tenth", 0.1, 1, -1}, EdgeCase{"third", 1.0 / 3, 3333333333333333, -16},
        EdgeCase{"two_to_minus_1074_times_3", 1.5e-323, 15, -324},
        EdgeCase{"point_three", 0.30000000000000004, 30000000000000004, -17},
        EdgeCase{"whole_with_zeros", 1234000.0, 1234, 3},
        EdgeCase{"two_to_minus_1022_halved", 0x1p-1023, 11125369292536007, -324}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShortestDigitsTest, PowersOfTwoAndTenMatchToChars) {
  // The range runs from the smallest subnormal, 2^-1074, to the largest finite power of two.
  for (int e = -1074; e <= 1023; ++e) {
    double p = std::ldexp(1.0, e);
    expect_same(p);
    // Below 2^-1074 the next value is zero, which the reference cannot handle.
    if (e > -1074) expect_same(std::nextafter(p, 0.0));
    // At 1023 the direction argument 2 * p would overflow to infinity.
    if (e < 1023) expect_same(std::nextafter(p, 2 * p));
    if (::testing::Test::HasFatalFailure()) return;
  }
  // 1e-323 is the lowest power of ten that does not read as zero; 1e-324 is less than half the
  // smallest subnormal and rounds down to it.
  for (int e = -323; e <= 308; ++e) {
    std::string text = "1e" + std::to_string(e);
    double p = std::strtod(text.c_str(), nullptr);
    expect_same(p);
    if (p > std::numeric_limits<double>::denorm_min()) expect_same(std::nextafter(p, 0.0));
    // At 308 the target equals p, so nextafter would only return p again.
    if (e < 308) expect_same(std::nextafter(p, 1e308));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Whole numbers take their own path up to 2^53; both sides of that edge must agree.
TEST(ShortestDigitsTest, WholeNumbersMatchToChars) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // Choosing the bit length first makes short numbers as frequent as long ones. It stays within
    // 1 to 60, so the shift below is 4 to 63 and never the undefined 64. Above 53 bits the
    // conversion to double may round.
    int bits = 1 + static_cast<int>(rng() % 60);
    double d = static_cast<double>(rng() >> (64 - bits));
    if (d == 0) continue;
    expect_same(d);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::string padded_text(std::uint64_t v, int width) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
  const auto length = static_cast<int>(end - buf);
  // A text longer than `width` is kept whole; without the max, the negative difference would turn
  // into a huge size. Width 1 thus gives the plain number, whose length serves to check
  // digit_count.
  return std::string(static_cast<std::size_t>(std::max(0, width - length)), '0') +
         std::string(buf, end);
}

std::string chars_text(Chars16 chars) {
  char buf[16];
  // The copy keeps memory order, so the lowest byte comes out first only on a little-endian
  // machine.
  std::memcpy(buf, &chars, 16);
  return std::string(buf, 16);
}

// Each group of four digits takes every value from 0 to 9999 with random digits around it,
// plus every length and the values either side of each power of ten.
TEST(WriteDigitsTest, SixteenDigitsMatchToChars) {
  std::mt19937_64 rng(8);
  std::vector<std::uint64_t> values;
  for (int group = 0; group < 4; ++group) {
    std::uint64_t scale = 1;
    // Group 0 is the leading four digits, with scale 10^12; group 3 is the last four, with scale
    // 1.
    for (int i = 0; i < 4 * (3 - group); ++i) scale *= 10;
    for (std::uint64_t x = 0; x < 10000; ++x) {
      std::uint64_t around = rng() % 10000000000000000ULL;
      // Sets the group under test to zero so that adding x * scale cannot carry into its
      // neighbours. With scale 10^4, 1234567890123456 loses 9012 * 10^4 and becomes
      // 1234567800003456.
      around -= (around / scale) % 10000 * scale;
      values.push_back(around + x * scale);
    }
  }
  // Starting at 1 also brings in 0, which must count as one digit.
  for (std::uint64_t p = 1; p < 10000000000000000ULL; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  values.push_back(9999999999999999ULL);
  for (std::uint64_t v : values) {
    ASSERT_EQ(chars_text(sixteen_digits(v)), padded_text(v, 16)) << v;
    ASSERT_EQ(digit_count(v), static_cast<int>(padded_text(v, 1).size())) << v;
  }
}

TEST(WriteDigitsTest, EightDigitsMatchToChars) {
  std::mt19937 rng(9);
  for (int i = 0; i < 100000; ++i) {
    // The first 10000 values fill only the lower four digits, which checks the leading zeros; the
    // rest are spread over all eight.
    const std::uint32_t v = i < 10000 ? static_cast<std::uint32_t>(i) : rng() % 100000000;
    const std::uint64_t word = eight_digits(v);
    char buf[8];
    std::memcpy(buf, &word, 8);
    ASSERT_EQ(std::string(buf, 8), padded_text(v, 8)) << v;
  }
}

TEST(ShortestDigitsTest, UntrimmedFormHoldsTheSameDecimal) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    double a = std::fabs(from_bits(rng()));
    if (!std::isfinite(a) || a == 0) continue;
    ScaledDigits raw = shortest_digits_untrimmed(a);
    DecimalDigits trimmed = shortest_digits(a);
    // The text layout multiplies by kPowersOfTen[17 - count], so an eighteenth digit would index
    // before the table.
    ASSERT_LT(raw.digits, 100000000000000000ULL) << a;
    std::uint64_t d = raw.digits;
    int e = raw.exponent;
    // Zeros come off one at a time here, while shortest_digits first removes them in groups of
    // eight; both must end at the same digits and exponent.
    while (d % 10 == 0) {
      d /= 10;
      ++e;
    }
    ASSERT_EQ(d, trimmed.digits) << a;
    ASSERT_EQ(e, trimmed.exponent) << a;
  }
}

}  // namespace
}  // namespace nuvra::json
