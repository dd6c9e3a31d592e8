// Tests of the literal kinds: the integer -0 found outside strings and read as the integer 0.
#include "utils/json_literal_kinds.h"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::json {
namespace {

// At any depth, told from -0.0, -0e0 and a "-0" inside a string (escaped quotes included).
TEST(JsonLiteralKinds, FindsTheIntegerMinusZero) {
  const std::pair<std::string_view, bool> cases[] = {
      {"-0", true},
      {R"({"a":[1,{"b":-0}]})", true},
      {"[-0,1]", true},
      {"[-0 ]", true},
      {"-0.0", false},
      {"-0e0", false},
      {"-0E1", false},
      {"[-10,0,-1.5]", false},
      {R"({"-0":"-0"})", false},
      {R"(["a\"-0", "\\", -0.5])", false},
      {R"(["\\",-0])", true},
  };
  for (const auto& [text, held] : cases) EXPECT_EQ(holds_integer_minus_zero(text), held) << text;
}

// "-0" is the integer 0 at any depth, a later key still wins, every float stays a float, and
// a text that does not parse fails as parse() fails.
TEST(JsonLiteralKinds, ReadsMinusZeroAsTheIntegerZero) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"-0e0", "-0.0"},
      {R"({"a":[-0,-0.0,-1,-2.5e3,"-0"],"b":-0})", R"({"a":[0,-0.0,-1,-2500.0,"-0"],"b":0})"},
      {R"({"k":-0,"k":-0.0,"j":{"x":-0.0,"x":-0}})", R"({"j":{"x":0},"k":-0.0})"},
      {R"([true,null,{"s":"\u00e9"},-18446744073709551616,-0])",
       R"([true,null,{"s":"é"},-1.8446744073709552e+19,0])"},
  };
  for (const auto& [text, written] : cases) {
    auto v = parse_keeping_integer_kind(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(write(*v), written) << text;
  }
  EXPECT_EQ(parse_keeping_integer_kind("-0")->kind(), boost::json::kind::uint64);
  for (std::string_view bad : {"[-0,", "{\"a\":-0}x", "-"}) {
    EXPECT_EQ(parse_keeping_integer_kind(bad).error().text(), parse(bad).error().text()) << bad;
  }
}

}  // namespace
}  // namespace nuvra::json
