// Tests of the JSON text writer: exact float, integer and string texts, key order of free
// values, compact and pretty layouts, and round trips through boost::json::parse.
#include "utils/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::json {
namespace {

std::string double_text(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

std::string float_text(float f) {
  std::string out;
  append_float(out, f);
  return out;
}

struct DoubleCase {
  const char* name;
  double value;
  const char* text;
};

class DoubleTextTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleTextTest, WritesShortestForm) {
  const DoubleCase& c = GetParam();
  EXPECT_EQ(double_text(c.value), c.text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleTextTest,
    ::testing::Values(
        DoubleCase{"one", 1.0, "1.0"}, DoubleCase{"quarter", 0.25, "0.25"},
        DoubleCase{"hundred", 100.0, "100.0"}, DoubleCase{"minus_hundred", -100.0, "-100.0"},
        DoubleCase{"three", 3.0, "3.0"}, DoubleCase{"tenth", 0.1, "0.1"},
        DoubleCase{"sum_not_exact", 0.1 + 0.2, "0.30000000000000004"},
        DoubleCase{"pi", 3.141592653589793, "3.141592653589793"},
        DoubleCase{"lowest_plain", 0.00001, "0.00001"},
        DoubleCase{"minus_lowest_plain", -0.00001, "-0.00001"},
        DoubleCase{"lowest_plain_digits", 0.000012345, "0.000012345"},
        DoubleCase{"below_plain", 0.000001, "1e-6"},
        DoubleCase{"just_below_lowest_plain", 9.999999999999999e-6, "9.999999999999999e-6"},
        DoubleCase{"exponent_limit", 1e16, "1e+16"},
        DoubleCase{"minus_exponent_limit", -1e16, "-1e+16"},
        DoubleCase{"largest_plain", 9999999999999998.0, "9999999999999998.0"},
        DoubleCase{"fifteen_digit_power", 1e15, "1000000000000000.0"},
        DoubleCase{"plain_fraction", 123456.789, "123456.789"},
        DoubleCase{"small_exponent", 1.5e-7, "1.5e-7"},
        DoubleCase{"large_exponent", 1.234e+33, "1.234e+33"},
        DoubleCase{"seventeen_digits", 1.2345678901234568e+17, "1.2345678901234568e+17"},
        DoubleCase{"three_digit_exponent", 1e100, "1e+100"},
        // Seventeen digits split at the far ends of the plain layout.
        DoubleCase{"sixteen_integer_digits_and_fraction", 1234567890123456.8, "1234567890123456.8"},
        DoubleCase{"seventeen_digits_below_one", 0.12345678901234568, "0.12345678901234568"},
        DoubleCase{"seventeen_digits_lowest_plain", 1.2345678901234568e-5,
                   "0.000012345678901234568"},
        DoubleCase{"seventeen_digits_three_digit_exponent", -1.2345678901234568e-300,
                   "-1.2345678901234568e-300"},
        DoubleCase{"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        DoubleCase{"min_normal", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        DoubleCase{"min_subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        DoubleCase{"zero", 0.0, "0.0"}, DoubleCase{"negative_zero", -0.0, "-0.0"},
        DoubleCase{"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
        DoubleCase{"negative_nan", -std::numeric_limits<double>::quiet_NaN(), "null"},
        DoubleCase{"infinity", kInf, "null"}, DoubleCase{"negative_infinity", -kInf, "null"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
  const char* name;
  float value;
  const char* text;
};

class FloatTextTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatTextTest, WritesShortestFloat32Form) {
  const FloatCase& c = GetParam();
  EXPECT_EQ(float_text(c.value), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FloatTextTest,
    ::testing::Values(FloatCase{"tenth", 0.1f, "0.1"}, FloatCase{"one", 1.0f, "1.0"},
                      FloatCase{"third", 1.0f / 3.0f, "0.33333334"},
                      FloatCase{"lowest_plain", 0.00001f, "0.00001"},
                      FloatCase{"below_plain", 0.000001f, "1e-6"},
                      FloatCase{"exponent_limit", 1e16f, "1e+16"},
                      FloatCase{"plain_integer", 16777216.0f, "16777216.0"},
                      FloatCase{"max", std::numeric_limits<float>::max(), "3.4028235e+38"},
                      FloatCase{"min_subnormal", std::numeric_limits<float>::denorm_min(), "1e-45"},
                      FloatCase{"zero", 0.0f, "0.0"}, FloatCase{"negative_zero", -0.0f, "-0.0"},
                      FloatCase{"nan", std::numeric_limits<float>::quiet_NaN(), "null"},
                      FloatCase{"infinity", std::numeric_limits<float>::infinity(), "null"},
                      FloatCase{"negative_infinity", -std::numeric_limits<float>::infinity(),
                                "null"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shortest digits must still read back exactly, across the whole exponent range and both
// layouts.
TEST(FloatRoundTripTest, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) continue;
    std::string text = double_text(d);
    double back_value = std::strtod(text.c_str(), nullptr);
    std::uint64_t back;
    std::memcpy(&back, &back_value, sizeof(back));
    ASSERT_EQ(back, bits) << text;
  }
}

// Significant digits (no leading or trailing zeros) and the decimal exponent of the first
// one, from plain or exponent text; the same number gives the same pair in either form.
std::pair<std::string, int> significant(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  int exponent_part = 0;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string exp(text.substr(e + 1));
    exponent_part = std::stoi(exp);
    text = text.substr(0, e);
  }
  std::string digits;
  int point = static_cast<int>(text.find('.'));
  if (point < 0) point = static_cast<int>(text.size());
  int first = -1;
  for (int i = 0; i < static_cast<int>(text.size()); ++i) {
    if (text[i] == '.') continue;
    if (first < 0 && text[i] == '0') continue;
    if (first < 0) first = i;
    digits += text[i];
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (first < 0) return {"0", 0};
  int exponent = first < point ? point - first - 1 : point - first;
  return {digits, exponent + exponent_part};
}

// Short decimals (few digits, few places), the common numbers of records: their digits must
// be the same as the shortest digits of std::to_chars.
TEST(FloatRoundTripTest, ShortDecimalsMatchShortestDigits) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 50000; ++i) {
    int places = static_cast<int>(rng() % 10);
    std::uint64_t limit = (i % 2 == 0) ? 1000000 : 1000000000000000ULL;
    double d = static_cast<double>(rng() % limit);
    for (int p = 0; p < places; ++p) d /= 10;
    if (rng() % 2 == 0) d = -d;
    char reference[64];
    char* end =
        std::to_chars(reference, reference + sizeof(reference), d, std::chars_format::scientific)
            .ptr;
    std::string text = double_text(d);
    ASSERT_EQ(significant(text), significant(std::string_view(reference, end - reference)))
        << text << " vs " << std::string_view(reference, end - reference);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

// The layout rules written out plainly over std::to_chars' shortest digits: plain decimal
// with at least one digit after the point when the first digit's exponent is -5..15, else
// "d.ddde+XX".
template <typename Float>
std::string reference_layout(Float d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  char* end =
      std::to_chars(buf, buf + sizeof(buf), std::fabs(d), std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = std::signbit(d) ? "-" : "";
  if (exponent >= 0 && exponent < 16) {
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      return out + digits + std::string(int_digits - digits.size(), '0') + ".0";
    }
    return out + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
  }
  if (exponent < 0 && exponent >= -5) {
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
}

// Every layout and digit count: random significands of 1..17 digits scaled to every
// exponent from -12 to 22, whole numbers near the layout limits, and neighbours of powers
// of ten, where the digit count changes.
TEST(FloatLayoutTest, MatchesTheRulesAtEveryExponentAndLength) {
  std::mt19937_64 rng(2718);
  std::vector<double> values;
  for (int exponent = -12; exponent <= 22; ++exponent) {
    for (int length = 1; length <= 17; ++length) {
      for (int k = 0; k < 40; ++k) {
        std::uint64_t limit = 1;
        for (int i = 0; i < length; ++i) limit *= 10;
        std::uint64_t digits = limit / 10 + rng() % (limit - limit / 10);
        if (k % 4 == 0) digits -= digits % 1000;  // trailing zeros
        values.push_back(
            std::stod(std::to_string(digits) + "e" + std::to_string(exponent - length + 1)));
      }
    }
    const double power = std::pow(10.0, exponent);
    values.push_back(power);
    values.push_back(std::nextafter(power, 0.0));
    values.push_back(std::nextafter(power, 1e300));
  }
  for (double whole : {1.0, 9.0, 10.0, 123.0, 9007199254740992.0, 9007199254740993.0,
                       999999999999999.0, 1e15, 1e16, 12345678901234567.0, 0.1, 0.2, 0.3}) {
    values.push_back(whole);
  }
  for (double d : values) {
    ASSERT_EQ(double_text(d), reference_layout(d)) << d;
    ASSERT_EQ(double_text(-d), reference_layout(-d)) << d;
  }
}

// Float 32 values take their own shortest digits through the same layout.
TEST(FloatLayoutTest, Float32MatchesTheRules) {
  std::mt19937 rng(1618);
  for (int i = 0; i < 100000; ++i) {
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    if (!std::isfinite(f)) continue;
    std::string text;
    append_float(text, f);
    ASSERT_EQ(text, reference_layout(f)) << bits;
  }
  for (float f : {1.0f, 0.1f, 1e-5f, 1e-6f, 123456.0f, 1e15f, 1e16f, 3.4028235e38f}) {
    std::string text;
    append_float(text, f);
    ASSERT_EQ(text, reference_layout(f)) << f;
  }
}

TEST(FloatRoundTripTest, RandomFloatsReadBackExactly) {
  std::mt19937 rng(54321);
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    if (!std::isfinite(f)) continue;
    std::string text = float_text(f);
    float back = std::strtof(text.c_str(), nullptr);
    std::uint32_t back_bits;
    std::memcpy(&back_bits, &back, sizeof(back_bits));
    ASSERT_EQ(back_bits, bits) << text;
  }
}

struct StringCase {
  const char* name;
  std::string input;
  std::string text;
};

class StringTextTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTextTest, EscapesExactly) {
  const StringCase& c = GetParam();
  EXPECT_EQ(string_text(c.input), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringTextTest,
    ::testing::Values(
        StringCase{"empty", "", "\"\""}, StringCase{"plain", "abc", "\"abc\""},
        StringCase{"quote", "a\"b", "\"a\\\"b\""}, StringCase{"backslash", "a\\b", "\"a\\\\b\""},
        StringCase{"short_escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        StringCase{"nul", std::string("\0", 1), "\"\\u0000\""},
        StringCase{"unit_separator", "\x1f", "\"\\u001f\""},
        StringCase{"vertical_tab", "\x0b", "\"\\u000b\""},
        StringCase{"escape_char", "\x1b[0m", "\"\\u001b[0m\""},
        StringCase{"space_and_delete_raw", " \x7f", "\" \x7f\""},
        StringCase{"solidus_raw", "a/b</script>", "\"a/b</script>\""},
        StringCase{"non_ascii_raw", "ü中文😀", "\"ü中文😀\""},
        StringCase{"line_separators_raw", "\u2028\u2029", "\"\u2028\u2029\""},
        // Escapes at every position of an eight-byte block and across block boundaries.
        StringCase{"escape_at_block_end", "1234567\"", "\"1234567\\\"\""},
        StringCase{"escape_after_block", "12345678\n9", "\"12345678\\n9\""},
        StringCase{"non_ascii_then_escape", "ééé\"é\\ \x01", "\"ééé\\\"é\\\\ \\u0001\""},
        StringCase{"high_bytes_not_escapes", "\xc2\xa2\xdc\x9f\xe2\x82\xac",
                   "\"\xc2\xa2\xdc\x9f\xe2\x82\xac\""},
        // Bytes that are not text become U+FFFD, one for each maximal ill-formed part, so the
        // written text is always UTF-8; the well-formed pair among them stays.
        StringCase{"ill_formed_bytes_replaced", "\xa2\xa2\xdc\xdc\x9f\x9f\x80\xff",
                   "\"\uFFFD\uFFFD\uFFFD\xdc\x9f\uFFFD\uFFFD\uFFFD\""},
        StringCase{"cut_sequence_then_escape", "ok\xe4\xb8\"", "\"ok\uFFFD\\\"\""},
        StringCase{"surrogate_and_overlong", "\xed\xa0\x80\xc0\xaf",
                   "\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\""},
        StringCase{"long_plain", std::string(100, 'x'), "\"" + std::string(100, 'x') + "\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringTextTest, EveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    switch (c) {
      case '\b':
        expected = "\\b";
        break;
      case '\f':
        expected = "\\f";
        break;
      case '\n':
        expected = "\\n";
        break;
      case '\r':
        expected = "\\r";
        break;
      case '\t':
        expected = "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        expected = std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
      }
    }
    // Alone, and in the middle of a long run, so both scanning paths see it.
    std::string alone(1, static_cast<char>(c));
    EXPECT_EQ(string_text(alone), "\"" + expected + "\"") << c;
    std::string padded = "abcdefghij" + alone + "klmnopqrst";
    EXPECT_EQ(string_text(padded), "\"abcdefghij" + expected + "klmnopqrst\"") << c;
  }
  // Every other ASCII byte is copied as it is; a byte above it alone is no text.
  for (int c = 0x20; c < 0x100; ++c) {
    if (c == '"' || c == '\\') continue;
    std::string s = "abcdefgh" + std::string(1, static_cast<char>(c)) + "ijklmnop";
    const std::string expected = c < 0x80 ? s : "abcdefgh\uFFFDijklmnop";
    EXPECT_EQ(string_text(s), "\"" + expected + "\"") << c;
  }
}

// A plain escaper to check the fast scans against.
std::string reference_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Every length up to a few vectors with one escape at every position, so that each word,
// vector and overlapping tail load meets it; and texts on both sides of the length up to
// which room for the worst case is made at once.
// `n` bytes of two-byte characters, an ASCII letter where one is left over, and `c` at `at`.
std::string text_with(std::size_t n, std::size_t at, char c) {
  std::string s;
  const auto fill = [&](std::size_t to) {
    while (s.size() + 2 <= to) s += "\xc3\xa9";
    if (s.size() < to) s += 'a';
  };
  fill(at);
  s += c;
  fill(n);
  return s;
}

TEST(StringTextTest, EscapeAtEveryPositionAndLength) {
  for (std::size_t n = 1; n <= 48; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (char escape : {'"', '\x01', '\\'}) {
        const std::string text = text_with(n, at, escape);
        ASSERT_EQ(string_text(text), reference_escape(text)) << n << " " << at;
        // Among bytes that are not text, which are replaced first.
        std::string bytes(n, '\xc3');
        bytes[at] = escape;
        ASSERT_EQ(string_text(bytes), reference_escape(utf8_lossy(bytes))) << n << " " << at;
      }
    }
  }
  for (std::size_t n : {4095u, 4096u, 4097u, 10000u}) {
    std::string quotes(n, '"');
    EXPECT_EQ(string_text(quotes), reference_escape(quotes)) << n;
    std::string controls(n, '\x1f');
    controls[n / 2] = 'x';
    EXPECT_EQ(string_text(controls), reference_escape(controls)) << n;
    // Inside a document too, where the text goes after what was written before it.
    boost::json::value v = boost::json::array{"x", boost::json::string(controls)};
    EXPECT_EQ(write(v), "[\"x\"," + reference_escape(controls) + "]") << n;
  }
}

TEST(StringTextTest, AppendsToExistingText) {
  std::string out = "prefix:";
  append_string(out, "v");
  EXPECT_EQ(out, "prefix:\"v\"");
  // Many texts in one string, short and long, escaped or not: the string grows under them
  // and keeps every byte written before.
  std::string many;
  std::string expected;
  for (std::size_t n : {0, 1, 7, 16, 33, 300, 4096, 4097, 9000, 2}) {
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; i += 5) text[i] = i % 2 == 0 ? '"' : '\n';
    append_string(many, text);
    many += ',';
    expected += reference_escape(text) + ",";
  }
  EXPECT_EQ(many, expected);
}

// Keys with their values under one reservation: the same bytes as writing each part alone,
// for raw texts of every length the short copies treat apart, and a long text among them.
TEST(StringTextTest, RawTextsAndStringsInOneGo) {
  std::string out = "{";
  std::string expected = "{";
  for (std::size_t raw_size : {0u, 1u, 3u, 4u, 8u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 70u}) {
    std::string raw(raw_size, 'k');
    for (std::size_t i = 0; i < raw_size; i += 3) raw[i] = ':';
    const std::string text = "v\"" + std::string(raw_size, 'x') + "\n";
    append_raw_and_strings(out, {{raw, text}, {",", ""}, {raw, "plain"}});
    expected +=
        raw + reference_escape(text) + "," + reference_escape("") + raw + reference_escape("plain");
  }
  const std::string big(5000, '\x02');
  append_raw_and_strings(out, {{"\"a\":", "1"}, {",\"b\":", big}});
  expected += "\"a\":" + reference_escape("1") + ",\"b\":" + reference_escape(big);
  EXPECT_EQ(out, expected);
}

struct IntegerCase {
  const char* name;
  boost::json::value value;
  const char* text;
};

class IntegerTextTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTextTest, WritesPlainDecimal) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(write(c.value), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerTextTest,
    ::testing::Values(
        IntegerCase{"zero", std::int64_t{0}, "0"}, IntegerCase{"minus_one", std::int64_t{-1}, "-1"},
        IntegerCase{"int64_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        IntegerCase{"int64_max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        IntegerCase{"uint64_max", std::numeric_limits<std::uint64_t>::max(),
                    "18446744073709551615"},
        IntegerCase{"uint64_zero", std::uint64_t{0}, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterIntegerTest, FullRanges) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.int64(std::numeric_limits<std::int64_t>::min());
  w.int64(std::numeric_limits<std::int64_t>::max());
  w.uint64(std::numeric_limits<std::uint64_t>::max());
  w.uint64(0);
  w.end_array();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
}

// Every digit count, either side of each power of ten (the 8- and 16-digit splits among
// them), signed and unsigned, as a free value inside an array and through the Writer.
TEST(WriterIntegerTest, EveryLengthMatchesToChars) {
  std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t p = 1; p <= 10000000000000000000ULL; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
    if (p > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  std::mt19937_64 rng(31);
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  auto reference = [](auto v) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
  };
  for (std::uint64_t u : values) {
    const auto i = static_cast<std::int64_t>(u);
    const std::string want = "[" + reference(u) + "," + reference(i) + "]";
    EXPECT_EQ(write(boost::json::array{u, i}), want) << u;
    std::string out;
    Writer w(out);
    w.begin_array();
    w.uint64(u);
    w.int64(i);
    w.end_array();
    EXPECT_EQ(out, want) << u;
  }
}

struct ValueCase {
  const char* name;
  const char* input;
  const char* compact;
  const char* pretty;
};

class ValueTextTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTextTest, WritesBothForms) {
  const ValueCase& c = GetParam();
  boost::json::value v = boost::json::parse(c.input);
  EXPECT_EQ(write(v), c.compact);
  EXPECT_EQ(write(v, Style::kPretty), c.pretty);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueTextTest,
    ::testing::Values(
        ValueCase{"null", "null", "null", "null"}, ValueCase{"true", "true", "true", "true"},
        ValueCase{"false", "false", "false", "false"},
        ValueCase{"string", "\"a\"", "\"a\"", "\"a\""},
        ValueCase{"float_from_parse", "1.5E0", "1.5", "1.5"},
        ValueCase{"whole_float_keeps_point", "2.0", "2.0", "2.0"},
        ValueCase{"empty_array", "[]", "[]", "[]"}, ValueCase{"empty_object", "{}", "{}", "{}"},
        ValueCase{"flat_array", "[1, 2]", "[1,2]", "[\n  1,\n  2\n]"},
        ValueCase{"flat_object", "{\"a\": 1}", "{\"a\":1}", "{\n  \"a\": 1\n}"},
        ValueCase{"nested_empty", "{\"a\": [], \"b\": {}, \"c\": [[], {}]}",
                  "{\"a\":[],\"b\":{},\"c\":[[],{}]}",
                  "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    [],\n    {}\n  ]\n}"},
        ValueCase{"nested", "{\"x\": [1, {\"y\": [true, null]}], \"z\": \"s\"}",
                  "{\"x\":[1,{\"y\":[true,null]}],\"z\":\"s\"}",
                  "{\n"
                  "  \"x\": [\n"
                  "    1,\n"
                  "    {\n"
                  "      \"y\": [\n"
                  "        true,\n"
                  "        null\n"
                  "      ]\n"
                  "    }\n"
                  "  ],\n"
                  "  \"z\": \"s\"\n"
                  "}"},
        ValueCase{"array_of_objects", "[{\"b\": 1, \"a\": 2}, {}]", "[{\"a\":2,\"b\":1},{}]",
                  "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  },\n  {}\n]"},
        ValueCase{"escaped_key", "{\"a\\nb\": \"\\u0001\"}", "{\"a\\nb\":\"\\u0001\"}",
                  "{\n  \"a\\nb\": \"\\u0001\"\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyOrderCase {
  const char* name;
  std::vector<std::string> keys;  // insertion order
  const char* compact;
};

class KeyOrderTest : public ::testing::TestWithParam<KeyOrderCase> {};

TEST_P(KeyOrderTest, SortsByBytes) {
  const KeyOrderCase& c = GetParam();
  boost::json::object o;
  int n = 0;
  for (const std::string& k : c.keys) o[k] = n++;
  EXPECT_EQ(write(boost::json::value(o)), c.compact);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyOrderTest,
    ::testing::Values(
        KeyOrderCase{"reversed", {"c", "b", "a"}, "{\"a\":2,\"b\":1,\"c\":0}"},
        KeyOrderCase{
            "upper_before_lower", {"b", "B", "a", "A"}, "{\"A\":3,\"B\":1,\"a\":2,\"b\":0}"},
        KeyOrderCase{"prefix_first", {"ab", "a", "abc", ""}, "{\"\":3,\"a\":1,\"ab\":0,\"abc\":2}"},
        KeyOrderCase{
            "digits_and_underscore", {"_", "z", "9", "Z"}, "{\"9\":2,\"Z\":3,\"_\":0,\"z\":1}"},
        // Non-ASCII bytes are above every ASCII byte (unsigned comparison).
        KeyOrderCase{
            "non_ascii_after_ascii", {"é", "z", "~", "中"}, "{\"z\":1,\"~\":2,\"é\":0,\"中\":3}"},
        KeyOrderCase{"utf8_byte_order", {"😀", "\uffff", "é"}, "{\"é\":2,\"\uffff\":1,\"😀\":0}"},
        KeyOrderCase{"already_sorted", {"a", "b", "c"}, "{\"a\":0,\"b\":1,\"c\":2}"},
        // Keys alike in their first eight bytes are told apart by the rest.
        KeyOrderCase{"same_first_eight_bytes",
                     {"abcdefghZ", "abcdefgh", "abcdefghA"},
                     "{\"abcdefgh\":1,\"abcdefghA\":2,\"abcdefghZ\":0}"},
        KeyOrderCase{"lengths_around_eight",
                     {"aaaaaaaaa", "aaaaaaaa", "aaaaaaa", "aaaa", "aaa", "a"},
                     "{\"a\":5,\"aaa\":4,\"aaaa\":3,\"aaaaaaa\":2,\"aaaaaaaa\":1,"
                     "\"aaaaaaaaa\":0}"},
        // A NUL byte sorts after the end of a shorter key, not level with it.
        KeyOrderCase{"nul_after_shorter_key",
                     {std::string("ab\0", 3), "ab", std::string("a\0", 2), "a"},
                     "{\"a\":3,\"a\\u0000\":2,\"ab\":1,\"ab\\u0000\":0}"},
        KeyOrderCase{"last_byte_of_short_key",
                     {"abcdeg", "abcdef", "xyz", "xyy"},
                     "{\"abcdef\":1,\"abcdeg\":0,\"xyy\":3,\"xyz\":2}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyOrderTest, NestedUnsortedObjectsEachSorted) {
  // Inner objects sort while the outer one is mid-way through its own sorted members.
  boost::json::object inner1{{"y", 1}, {"x", 2}};
  boost::json::object inner2;
  for (int i = 40; i > 0; --i) inner2[std::to_string(i)] = i;
  boost::json::object outer{{"b", inner1}, {"a", inner2}, {"c", boost::json::array{inner1}}};
  std::string text = write(boost::json::value(outer));
  std::string inner2_text = "{";
  std::vector<std::string> keys;
  for (int i = 1; i <= 40; ++i) keys.push_back(std::to_string(i));
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) {
    if (inner2_text.size() > 1) inner2_text += ",";
    inner2_text += "\"" + k + "\":" + k;
  }
  inner2_text += "}";
  EXPECT_EQ(text, "{\"a\":" + inner2_text + ",\"b\":{\"x\":2,\"y\":1},\"c\":[{\"x\":2,\"y\":1}]}");
}

// Random keys over bytes that stress the comparison (NUL, high bytes, a quote) against the
// order of std::map, for objects on both sides of the small-object limit.
TEST(KeyOrderTest, RandomKeysMatchByteOrder) {
  std::mt19937 rng(7);
  const char alphabet[] = {'\0', 'a', 'b', '"', '\x7f', '\x80', '\xff'};
  for (int round = 0; round < 300; ++round) {
    std::size_t size = 1 + rng() % 70;
    // Half the rounds share a long common start, so most keys tie on their first bytes.
    std::string common = round % 2 == 0 ? "" : std::string(rng() % 12, 'k');
    boost::json::object o;
    std::map<std::string, int> expected;
    for (std::size_t i = 0; i < size; ++i) {
      std::string key = common;
      for (std::size_t n = rng() % 11; n > 0; --n) key += alphabet[rng() % sizeof(alphabet)];
      int value = static_cast<int>(i);
      if (expected.emplace(key, value).second) o[key] = value;
    }
    std::string text = "{";
    for (const auto& [key, value] : expected) {
      if (text.size() > 1) text += ",";
      append_string(text, key);
      text += ":" + std::to_string(value);
    }
    text += "}";
    ASSERT_EQ(write(boost::json::value(o)), text) << round;
  }
}

// Objects of many shapes, written in turn: the same keys in different orders, some of them
// alike in their first eight bytes, and shapes seen again after others came between.
TEST(KeyOrderTest, ManyShapesWrittenInTurn) {
  const std::vector<std::string> keys = {
      "id", "name",     "createdAt", "createdAtMs", "createdBy",           "a",
      "ab", "abcdefgh", "abcdefghi", "abcdefgh2",   std::string("z\0", 2), "z"};
  std::mt19937 rng(5150);
  std::vector<std::vector<std::string>> shapes;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> shape = keys;
    std::shuffle(shape.begin(), shape.end(), rng);
    shape.resize(2 + rng() % (keys.size() - 1));
    shapes.push_back(shape);
  }
  for (int round = 0; round < 2000; ++round) {
    const std::vector<std::string>& shape = shapes[rng() % shapes.size()];
    boost::json::object o;
    std::map<std::string, int> expected;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      o[shape[i]] = static_cast<std::int64_t>(i);
      expected[shape[i]] = static_cast<int>(i);
    }
    std::string want = "{";
    for (const auto& [k, v] : expected) {
      if (want.size() > 1) want += ",";
      std::string key;
      append_string(key, k);
      want += key + ":" + std::to_string(v);
    }
    want += "}";
    ASSERT_EQ(write(o), want) << round;
  }
}

TEST(KeyOrderTest, DoesNotChangeTheValue) {
  boost::json::value v = boost::json::object{{"b", 1}, {"a", 2}};
  boost::json::value before = v;
  (void)write(v);
  EXPECT_EQ(v.get_object().begin()->key(), "b");
  EXPECT_EQ(v, before);
}

// Nested containers, deeper than the indentation written in one store, close in the right
// order with the right indentation.
struct NestingCase {
  const char* name;
  int depth;
  bool objects;
};

class NestingTest : public ::testing::TestWithParam<NestingCase> {};

TEST_P(NestingTest, DeepContainersInBothForms) {
  const NestingCase& c = GetParam();
  boost::json::value v = boost::json::array{1.5, "s"};
  for (int i = 1; i < c.depth; ++i) {
    if (c.objects) {
      v = boost::json::object{{"z", nullptr}, {"k", std::move(v)}};
    } else {
      v = boost::json::array{std::move(v), 2};
    }
  }
  std::string compact = "[1.5,\"s\"]";
  std::string pretty;
  for (int level = c.depth - 1; level >= 0; --level) {
    std::string in(2 * (level + 1), ' ');
    std::string at(2 * level, ' ');
    if (level == c.depth - 1) {
      pretty = "[\n" + in + "1.5,\n" + in + "\"s\"\n" + at + "]";
      continue;
    }
    if (c.objects) {
      compact = "{\"k\":" + compact + ",\"z\":null}";
      pretty = "{\n" + in + "\"k\": " + pretty + ",\n" + in + "\"z\": null\n" + at + "}";
    } else {
      compact = "[" + compact + ",2]";
      pretty = "[\n" + in + pretty + ",\n" + in + "2\n" + at + "]";
    }
  }
  EXPECT_EQ(write(v), compact);
  EXPECT_EQ(write(v, Style::kPretty), pretty);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestingTest,
                         ::testing::Values(NestingCase{"one_array", 1, false},
                                           NestingCase{"arrays_to_sixteen_spaces", 8, false},
                                           NestingCase{"arrays_past_sixteen_spaces", 9, false},
                                           NestingCase{"objects_past_sixteen_spaces", 9, true},
                                           NestingCase{"deep_arrays", 300, false},
                                           NestingCase{"deep_objects", 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteToTest, AppendsAfterExistingText) {
  std::string out = "x=";
  write_to(out, boost::json::parse("[1,{\"a\":null}]"));
  EXPECT_EQ(out, "x=[1,{\"a\":null}]");
}

TEST(RoundTripTest, WrittenTextParsesBackToTheSameValue) {
  const char* inputs[] = {
      "{\"z\":[1,-2,18446744073709551615,-9223372036854775808,0.5,1e300,5e-324],"
      "\"a\":{\"s\":\"\\u0000\\\"\\\\/\\b\\f\\n\\r\\t\\u001f é😀\",\"t\":true,\"n\":null},"
      "\"m\":[[],{},[[{}]]]}",
      "[0.1,0.000001,1e16,9999999999999998,-0.0,123456789012345678901234567890]",
  };
  for (const char* input : inputs) {
    boost::json::value v = boost::json::parse(input);
    for (Style style : {Style::kCompact, Style::kPretty}) {
      std::string text = write(v, style);
      boost::json::value back = boost::json::parse(text);
      EXPECT_EQ(back, v) << text;
      // Writing the read-back value gives the same text again.
      EXPECT_EQ(write(back, style), text);
    }
  }
}

// Whatever bytes a string, a key or a raw field holds, the text written is UTF-8 that parses
// back, with U+FFFD where the bytes were not text: short texts, texts past the length that gets
// its room at once, and through each way in.
TEST(RoundTripTest, BytesThatAreNotTextStillGiveJsonText) {
  std::mt19937_64 rng(11);
  const std::string pieces[] = {
      "a",    "\"",   "\n",       "\xc3\xa9",     "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
      "\xff", "\x80", "\xe4\xb8", "\xed\xa0\x80", "\xc0\x80",     std::string(40, 'x')};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const std::size_t target = round % 10 == 0 ? 5000 + rng() % 200 : rng() % 120;
    while (bytes.size() < target) bytes += pieces[rng() % std::size(pieces)];
    const std::string text = utf8_lossy(bytes);
    boost::json::object o;
    o[bytes] = boost::json::string(bytes);
    boost::json::value v = boost::json::array{boost::json::string(bytes), o};
    for (Style style : {Style::kCompact, Style::kPretty}) {
      const std::string written = write(v, style);
      ASSERT_TRUE(is_valid_utf8(written)) << round;
      boost::json::value back = boost::json::parse(written);
      ASSERT_EQ(back.at(0).as_string(), text) << round;
      ASSERT_EQ(back.at(1).as_object().begin()->key(), text) << round;
    }
    ASSERT_EQ(string_text(bytes), reference_escape(text)) << round;
    std::string record;
    Writer w(record);
    w.begin_object();
    w.key(bytes);
    w.string(bytes);
    w.key("raw");
    w.raw("[\"" + bytes.substr(0, bytes.find_first_of("\"\n")) + "\"]");
    w.end_object();
    ASSERT_TRUE(is_valid_utf8(record)) << round;
    EXPECT_TRUE(boost::json::parse(record).is_object()) << record;
  }
}

// The streaming writer, fed tokens the way the record codec feeds them.
TEST(WriterTest, CompactRecord) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("zeta");
  w.string("v\n");
  w.key("alpha");
  w.float64(3.0);
  w.key("f32");
  w.float32(0.1f);
  w.key("nan");
  w.float64(std::nan(""));
  w.key("list");
  w.begin_array();
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("free");
  w.value(boost::json::parse("{\"b\":1,\"a\":[]}"));
  w.key("raw");
  w.raw("{\"keep\" : [1, 2]}");
  w.end_object();
  // Record keys stay in the order given; only the free value's keys are sorted.
  EXPECT_EQ(out,
            "{\"zeta\":\"v\\n\",\"alpha\":3.0,\"f32\":0.1,\"nan\":null,\"list\":[true,false,"
            "null],\"empty\":{},\"free\":{\"a\":[],\"b\":1},\"raw\":{\"keep\" : [1, 2]}}");
}

TEST(WriterTest, PrettyRecord) {
  std::string out;
  Writer w(out, Style::kPretty);
  w.begin_object();
  w.key("name");
  w.string("x");
  w.key("items");
  w.begin_array();
  w.int64(1);
  w.begin_object();
  w.key("k");
  w.uint64(2);
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("free");
  w.value(boost::json::parse("{\"b\":{\"c\":[1]},\"a\":{}}"));
  w.key("last");
  w.null();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": 2\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"free\": {\n"
            "    \"a\": {},\n"
            "    \"b\": {\n"
            "      \"c\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"last\": null\n"
            "}");
}

TEST(WriterTest, EmptyContainersInBothForms) {
  for (Style style : {Style::kCompact, Style::kPretty}) {
    std::string out;
    Writer w(out, style);
    w.begin_array();
    w.end_array();
    EXPECT_EQ(out, "[]");
    out.clear();
    Writer o(out, style);
    o.begin_object();
    o.end_object();
    EXPECT_EQ(out, "{}");
  }
}

TEST(WriterTest, ScalarAtTopLevelAndAppends) {
  std::string out = "data: ";
  Writer w(out, Style::kPretty);
  w.float64(1e16);
  EXPECT_EQ(out, "data: 1e+16");
}

TEST(WriterTest, FreeValueMatchesWholeWrite) {
  // A free value inside a record is indented as if it had been written there directly.
  boost::json::value v = boost::json::parse("[{\"b\":[1,2],\"a\":\"x\"},[]]");
  std::string out;
  Writer w(out, Style::kPretty);
  w.begin_array();
  w.value(v);
  w.end_array();
  boost::json::value wrapped = boost::json::array{v};
  EXPECT_EQ(out, write(wrapped, Style::kPretty));
}

}  // namespace
}  // namespace nuvra::json
