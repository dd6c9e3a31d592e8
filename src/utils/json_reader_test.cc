// Tests of the JSON text reader: every syntax error text with its position, the depth limit,
// number kinds, duplicate keys, and a bounded random-input round trip through the writer.
#include "utils/json_reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/json_keys.h"
#include "utils/json_writer.h"

namespace nuvra::json {
namespace {

// Pairs an input with the whole error string expected for it. The string is compared in full, so a
// change in wording, line or column breaks the case. Lines count from 1 and columns count bytes.
struct ErrorCase {
  std::string text;
  std::string error;
};

class JsonParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The ASSERT stops the case when the text parses, since there would be no error to read on the
// next line.
TEST_P(JsonParseErrorTest, GivesTextAndPosition) {
  auto result = parse(GetParam().text);
  ASSERT_FALSE(result) << GetParam().text;
  EXPECT_EQ(result.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonParseErrorTest,
    ::testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"   ", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"[1", "EOF while parsing a list at line 1 column 2"},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        ErrorCase{"\"ab\\n\\", "EOF while parsing a string at line 1 column 6"},
        ErrorCase{"[\"\\t\\u00", "EOF while parsing a string at line 1 column 8"},
        ErrorCase{"{\"a\":\"\\\"\\", "EOF while parsing a string at line 1 column 9"},
        ErrorCase{"[\"\\n\\q\"]", "invalid escape at line 1 column 6"},
        ErrorCase{"[\"\\n\\u12\"4\"]", "invalid escape at line 1 column 9"},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ErrorCase{"nulx", "expected ident at line 1 column 4"},
        ErrorCase{"nul", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"[,]", "expected value at line 1 column 2"},
        ErrorCase{"}", "expected value at line 1 column 1"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        ErrorCase{"01", "invalid number at line 1 column 2"},
        ErrorCase{"-a", "invalid number at line 1 column 2"},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"1.a", "invalid number at line 1 column 3"},
        ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1e", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1e+x", "invalid number at line 1 column 4"},
        ErrorCase{"1e400", "number out of range at line 1 column 5"},
        ErrorCase{"[-1.5e309]", "number out of range at line 1 column 9"},
        ErrorCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        ErrorCase{"\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 3"},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ErrorCase{"1 2", "trailing characters at line 1 column 3"},
        ErrorCase{"{} x", "trailing characters at line 1 column 4"},
        ErrorCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        ErrorCase{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        ErrorCase{"[\"a\n\"]",
                  "control character (\\u0000-\\u001F) found while parsing a string at "
                  "line 2 column 0"}));

// Opening a container uses one level of the default budget of 128, and the bracket that brings it
// to zero fails, so 127 levels are the most that parse. Each object prefix is 5 bytes, so the
// 128th brace stands at 127 * 5 + 1 = 636. Those objects are never closed, which shows that the
// depth error comes before the end of the text is reached.
TEST(JsonParseDepth, ReadsLevel127AndFailsAtThe128thBracket) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto result = parse(deep);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  auto nested = parse(objects);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "recursion limit exceeded at line 1 column 636");
  // A failure deep inside must not crash or blow the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

// A reader given a larger budget reads deeper than the quick path's own level stack.
TEST(JsonParseDepth, LargerBudgetReadsPastTheQuickPathsLevels) {
  // 200 levels lie above the default budget of 128 and below the 300 given to the reader. The text
  // must stay in a named string, because the reader keeps only a pointer and a size into it.
  std::string deep = std::string(200, '[') + "1" + std::string(200, ']');
  TextReader reader(deep, 300);
  boost::json::value v;
  ASSERT_TRUE(reader.read_any(v)) << reader.error().text();
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(write(v), deep);
  // The budget must be back at its starting value: a level taken on entering a container and not
  // given back on leaving would make later values fail too early.
  EXPECT_EQ(reader.depth_budget(), 300u);
}

// The cases sit on both sides of the integer limits: 2^64 - 1 stays uint64 and 2^64 becomes a
// double, while -2^63 stays int64 and one below it becomes a double. A literal too small for a
// double, such as 1e-400, gives 0.0 without an error, unlike 1e400, which is out of range.
TEST(JsonParseNumbers, KeepsTheKindOfEachLiteral) {
  struct Case {
    std::string text;
    boost::json::kind kind;
    std::string written;
  };
  const Case cases[] = {
      {"0", boost::json::kind::uint64, "0"},
      {"18446744073709551615", boost::json::kind::uint64, "18446744073709551615"},
      {"18446744073709551616", boost::json::kind::double_, "1.8446744073709552e+19"},
      {"-1", boost::json::kind::int64, "-1"},
      {"-9223372036854775808", boost::json::kind::int64, "-9223372036854775808"},
      {"-9223372036854775809", boost::json::kind::double_, "-9.223372036854776e+18"},
      {"-0", boost::json::kind::double_, "-0.0"},
      {"-0.0", boost::json::kind::double_, "-0.0"},
      {"1.0", boost::json::kind::double_, "1.0"},
      {"1e2", boost::json::kind::double_, "100.0"},
      {"1E-2", boost::json::kind::double_, "0.01"},
      {"1e-400", boost::json::kind::double_, "0.0"},
      {"0.30000000000000004", boost::json::kind::double_, "0.30000000000000004"},
      {"1.7976931348623157e308", boost::json::kind::double_, "1.7976931348623157e+308"},
      {"123456789012345678901234567890", boost::json::kind::double_, "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
  // Negative zero compares equal to zero, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(parse("-0")->get_double()));
}

// Short decimals take a path of their own; each must give the very double from_chars gives.
TEST(JsonParseNumbers, DecimalsMatchFromCharsBitForBit) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(777);
  // Hand-picked hard cases. 9007199254740993 is 2^53 + 1, which no double holds, so it has to
  // round. 1e22 is the largest power of ten that a double holds exactly and 1e23 is the first that
  // needs rounding. The last text has more digits than 64 bits can hold.
  std::vector<std::string> texts = {"0.1",
                                    "0.2",
                                    "0.3",
                                    "3.25",
                                    "9007199254740993.0",
                                    "1e22",
                                    "1e23",
                                    "9007199254740992e22",
                                    "4.35",
                                    "1e-22",
                                    "123.456e-20",
                                    "-2.5e-3",
                                    "0.000001",
                                    "12345678901234567.5",
                                    "99999999999999999999.9"};
  for (int n = 0; n < 20000; ++n) {
    std::string t = (rng() % 4 == 0) ? "-" : "";
    // The random shift of 0 to 63 bits spreads the sizes, so short whole parts turn up as well as
    // long ones. Without it nearly all values would have the full twelve digits left by the modulo
    // below. Using to_string also avoids leading zeros, which the reader rejects.
    std::uint64_t whole = rng() >> (rng() % 64);
    t += std::to_string(whole % 1000000000000ULL);
    if (rng() % 4 != 0) {
      t += ".";
      int digits = 1 + static_cast<int>(rng() % 18);
      for (int k = 0; k < digits; ++k) t.push_back(static_cast<char>('0' + rng() % 10));
    }
    // The cast to int comes before the subtraction; in unsigned arithmetic a result below zero
    // would wrap. The exponent runs from -30 to 29.
    if (rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    double expected = 0;
    std::from_chars(t.data(), t.data() + t.size(), expected);
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    // A text with neither fraction nor exponent is read as an integer, except "-0", so it is
    // converted here. Random whole parts are below 10^12, well under 2^53, so that conversion
    // loses nothing.
    double got = v->is_double() ? v->get_double() : v->to_number<double>();
    // Comparing bits rather than values also tells -0.0 from 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << t;
  }
}

TEST(JsonParseStrings, DecodesEscapesAndKeepsUtf8) {
  // In a raw literal the escapes reach the reader undecoded. The pair d83d de00 combines as
  // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, whose UTF-8 form is the four bytes f0 9f 98 80. The
  // third element holds the same characters unescaped and must give equal bytes.
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀", ""])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = v->get_array();
  EXPECT_EQ(a[0].get_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].get_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].get_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].get_string(), "");
  // Long plain runs take the eight-byte path; an escape right after one must still count.
  std::string long_text = "\"" + std::string(37, 'x') + "\\n" + std::string(9, 'y') + "\"";
  EXPECT_EQ(parse(long_text)->get_string(), std::string(37, 'x') + "\n" + std::string(9, 'y'));
}

// Strings are read in blocks of sixteen bytes, copied as they are scanned once an escape
// shows up: escapes, multi-byte characters and the closing quote at every offset around the
// block edges must decode to the same bytes, through parse() and through the pull reader.
TEST(JsonParseStrings, DecodesMixedPiecesAtEveryOffset) {
  // A fragment as spelled inside a JSON string, and the bytes it must decode to. Fragments are
  // independent, so joining texts and joining bytes in the same order gives a matching input and
  // result.
  struct Piece {
    std::string text;
    std::string bytes;
  };
  // The 23-byte run is longer than one block and not a multiple of sixteen, so it moves the pieces
  // after it to new offsets. The decoded NUL is built with a count, as a string made from the
  // literal "\0" would be empty.
  const Piece pieces[] = {
      {"a", "a"},
      {"plain words ", "plain words "},
      {std::string(23, 'z'), std::string(23, 'z')},
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\u0000", std::string(1, '\0')},
      {"\\u00e9", "\xc3\xa9"},
      {"\\u20ac", "\xe2\x82\xac"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "\"", bytes;
    // Between 0 and 11 pieces; zero covers the empty string.
    int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) {
      const Piece& piece = pieces[rng() % std::size(pieces)];
      text += piece.text;
      bytes += piece.bytes;
    }
    text += "\"";
    // Some documents end right after the string, where no full block is left to load.
    std::string doc = rng() % 2 ? text : "[" + text + "," + text + "]";
    // In the array form the second copy is the one checked, so the string starts at a later offset
    // and follows another string that has already been decoded.
    auto v = parse(doc);
    ASSERT_TRUE(v) << doc << ": " << v.error().text();
    const boost::json::string& got =
        v->is_array() ? v->get_array()[1].get_string() : v->get_string();
    // The view compares by length, so a decoded NUL in the middle does not cut the comparison
    // short.
    EXPECT_EQ(std::string_view(got), bytes) << doc;
    TextReader reader(text);
    std::string read;
    ASSERT_TRUE(reader.read_string(read)) << text << ": " << reader.error().text();
    EXPECT_EQ(read, bytes) << text;
  }
}

// A bad byte anywhere in a long string, before or after an escape, gives the same error at
// the same place: a control character where it stands, bad UTF-8 at the closing quote.
TEST(JsonParseStrings, BadBytesInLongStringsKeepTheirPositions) {
  const std::string controls =
      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column ";
  for (bool escaped : {false, true}) {
    for (std::size_t at = 0; at < 48; ++at) {
      std::string body = std::string(40, 'x') + (escaped ? "\\t" : "") + std::string(20, 'y');
      // From 40 on, the two bytes of the escape are skipped: at = 39 gives 39, still among the x
      // bytes, and at = 40 gives 42, the first y. A bad byte placed between the backslash and its
      // letter would cause an escape error instead.
      std::size_t pos = escaped ? at + 2 * (at >= 40) : at;  // past the escape, not into it
      // The three UTF-8 cases are a byte that can never appear, a two-byte lead with no
      // continuation, and a three-byte character cut after two bytes. The plain letter that
      // follows the inserted bytes cannot complete either sequence.
      for (const auto& [bad, error] : {std::pair<std::string, std::string>{"\x01", "control"},
                                       {"\xff", "utf8"},
                                       {"\xc3", "utf8"},
                                       {"\xe2\x82", "utf8"}}) {
        std::string text = "\"" + body.substr(0, pos) + bad + body.substr(pos) + "\"";
        auto v = parse(text);
        ASSERT_FALSE(v) << text;
        // The control character's column is the pos bytes before it, plus the opening quote, plus
        // itself. A UTF-8 error is expected at the last byte of the text, the closing quote: with
        // "\xff" and no escape that is 1 + 60 + 1 + 1 = 63.
        std::string expected = error == "control" ? controls + std::to_string(pos + 2)
                                                  : "invalid unicode code point at line 1 column " +
                                                        std::to_string(text.size());
        EXPECT_EQ(v.error().text(), expected) << escaped << " " << at;
      }
    }
  }
}

// Right after a run of non-ASCII characters: the closing quote, an escape, a control
// character, a bad byte and the end of the text, each read as it would be after ASCII.
TEST(JsonParseStrings, StopsRightAfterNonAsciiRuns) {
  // The run is 2 + 3 + 4 = 9 bytes. After the opening quote, a text cut off there ends at column
  // 10, a control character stands at 11, and with a bad byte at 11 the closing quote, where the
  // error is reported, is at 12.
  const std::string run = "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";  // é 日 😀
  struct Case {
    std::string text;
    std::string value;  // empty when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\"" + run + "\"", run, ""},
      {"\"" + run + run + "\"", run + run, ""},
      {"\"a" + run + "\\n" + run + "\"", "a" + run + "\n" + run, ""},
      {"\"" + run + "\\\"b\"", run + "\"b", ""},
      {"\"" + run + "\x01\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"\"" + run + "\xff\"", "", "invalid unicode code point at line 1 column 12"},
      {"\"" + run, "", "EOF while parsing a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().text();
      EXPECT_EQ(std::string_view(v->get_string()), c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
  }
}

TEST(JsonParseObjects, LaterDuplicateReplacesEarlier) {
  auto v = parse(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(v);
  // The size counts distinct keys, so the replaced member must not remain as a hidden second
  // entry.
  EXPECT_EQ(v->get_object().size(), 2u);
  EXPECT_EQ(write(*v), R"({"a":{"c":3},"b":2})");
}

// Members in the order the value keeps them, each as key=value.
std::vector<std::string> members_in_order(const boost::json::object& o) {
  std::vector<std::string> out;
  // Keys are added as decoded bytes but values as JSON text, so a key with a newline shows a real
  // newline, while a string value keeps its quotes.
  for (const auto& m : o)
    out.push_back(std::string(m.key()) + "=" + boost::json::serialize(m.value()));
  return out;
}

using nuvra::testing::numbered_members;

// A repeated key keeps the place of its first appearance and takes the value of its last,
// in small objects (searched in a line) and large ones (hashed), spelled plain or escaped.
TEST(JsonParseObjects, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  struct Case {
    std::string text;
    std::vector<std::string> members;
  };
  // The expected list for the large case: k7 appears again at the end of the text with 70, and
  // that value must show up in the eighth place, not the last.
  std::vector<std::string> large;
  for (int i = 0; i < 40; ++i) large.push_back(fmt::format("k{}={}", i, i == 7 ? 70 : i));
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", {"a=3", "b=2"}},
      {R"({"a":1,"b":2,"a":3,"a":4})", {"a=4", "b=2"}},
      {R"({"\u0061":1,"b":2,"a":{"c":[1]}})", {"a={\"c\":[1]}", "b=2"}},
      {R"({"x\n":1,"y":2,"x\u000a":"z"})", {"x\n=\"z\"", "y=2"}},
      {R"({"b":{"q\t":1,"q\t":2},"a\"":[],"b":{}})", {"b={}", "a\"=[]"}},
      {"{" + numbered_members(0, 40) + ",\"k7\":70}", large},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(members_in_order(v->get_object()), c.members) << c.text;
  }
}

// Documents nested deeper than the quick path goes are built by the exact reader instead;
// both must give the same value, member order and string bytes included.
TEST(JsonParseObjects, QuickAndExactReadersBuildTheSameValue) {
  std::vector<std::string> docs = {
      R"({"a":1,"b":[true,false,null,-1,2.5,"s"],"a":{"k\"":"v\\","k\"":[{}]},"c":{}})",
      R"([{"\u00e9t\u00e9":"\ud83d\ude00 \n"},{"z":1,"y":2,"x":3,"y":4},[],[[["deep"]]]])",
      "{" + numbered_members(0, 30) + ",\"k3\":[3]," + numbered_members(25, 35) + "}",
  };
  // Escapes near both ends of strings of every length around the sixteen-byte blocks.
  for (std::size_t n = 0; n < 40; ++n) {
    // Each length gives four strings: an escape before the run, one after it, escapes at both
    // ends, and a raw two-byte character with an escape between two runs.
    std::string x(n, 'x');
    docs.push_back("[\"\\n" + x + "\",\"" + x + "\\t\",\"\\u00e9" + x + "\\\"\",\"" + x +
                   "\xc3\xa9" + "\\/" + x + "\"]");
  }
  // 130 wrapping arrays exceed what parse() allows, so the wrapped text goes to a reader with a
  // budget of 300. That leaves 170 levels for the document inside.
  constexpr int kWrap = 130;
  for (const auto& doc : docs) {
    auto quick = parse(doc);
    ASSERT_TRUE(quick) << doc << ": " << quick.error().text();
    std::string wrapped = std::string(kWrap, '[') + doc + std::string(kWrap, ']');
    TextReader reader(wrapped, 300);
    boost::json::value exact;
    ASSERT_TRUE(reader.read_any(exact)) << doc << ": " << reader.error().text();
    const boost::json::value* inner = &exact;
    // Takes off one wrapping array per step. The pointer goes into exact and copies nothing, so
    // exact must stay alive and unchanged while inner is used.
    for (int i = 0; i < kWrap; ++i) inner = &inner->get_array()[0];
    // Both comparisons are needed: Boost.JSON treats objects as equal whatever their member order,
    // so only the serialized text shows a difference in order.
    EXPECT_EQ(boost::json::serialize(*quick), boost::json::serialize(*inner)) << doc;
    EXPECT_EQ(*quick, *inner) << doc;
  }
}

TEST(JsonParseWhitespace, AcceptsTheFourWhitespaceBytesOnly) {
  EXPECT_TRUE(parse(" \t\r\n[ 1 ,\t2 ]\r\n "));
  // A form feed counts as a space for the C function isspace, but it is not JSON whitespace. The
  // reader has to stop on it at column 1 rather than skip to the digit.
  auto v = parse("\f1");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "expected value at line 1 column 1");
}

TEST(JsonDescribeFloat, UsesShortestDigitsWithPointOrExponent) {
  // The cases mark where the form changes: 1e15 is still written out in full and 1e16 takes an
  // exponent, while 1e-5 stays plain and 1.5e-7 does not. Unlike the writer's output, a positive
  // exponent has no plus sign here.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},           {1.5, "1.5"},
      {0.0, "0.0"},           {-0.0, "-0.0"},
      {1e16, "1e16"},         {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},      {123456.0, "123456.0"},
      {1.234e33, "1.234e33"}, {1e15, "1000000000000000.0"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(describe_float(d), text);
}

// Mutates valid documents at random: the reader must never crash, and what it accepts must
// write back and read again to the same value.
TEST(JsonParseRandom, AcceptedInputRoundTripsThroughTheWriter) {
  const std::string seeds[] = {
      R"({"a":[1,-2,3.5,true,false,null],"b":{"c":"d\n\u00e9"},"e":"f"})",
      R"([[[{}]],[],"x",-0,1e10,18446744073709551615,-9223372036854775808])",
      R"({"k":"\ud83d\ude00","n":0.1,"m":{"x":{"y":[null]}}})",
  };
  // Mostly bytes that mean something in JSON, so many edits stay close to valid text, plus a
  // control character and the two halves of a UTF-8 character, which an edit can insert singly.
  // The size less one, used below, leaves out the terminating NUL.
  const char alphabet[] = "{}[],:\"\\ntrufalse0123456789.eE+-u \x01\xc3\xa9";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, so an insertion can append. Erasing and replacing need
      // an existing byte, so they check the bound and do nothing at the end. Adding one also keeps
      // the modulo from dividing by zero if the text is empty.
      std::size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    auto v = parse(text);
    if (!v) {
      // Any rejection by parse() must carry a position, whatever the cause.
      EXPECT_NE(v.error().text().find(" at line "), std::string::npos) << text;
      continue;
    }
    ++accepted;
    std::string written = write(*v);
    auto again = parse(written);
    ASSERT_TRUE(again) << text << " -> " << written << ": " << again.error().text();
    // The text check shows that writing is stable after one pass, and it also catches a changed
    // member order, which the value comparison on the next line ignores.
    EXPECT_EQ(write(*again), written);
    EXPECT_EQ(*again, *v) << text;
  }
  // If every mutated text were rejected, the round-trip checks above would never run and the test
  // would pass without testing them.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace nuvra::json
