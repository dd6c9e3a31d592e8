// The previs value rules at their bounds.
#include "domain/design_boards/previs_value_rules.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Turns success into an empty string, so one comparison checks both the verdict and the exact
// message.
std::string error_of(const Status& s) { return s ? "" : s.error().text(); }
// The same for rules that return a value; the value itself is dropped, so these tests look at
// acceptance and not at what was read.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(PrevisValueRules, IdsAndNames) {
  // The first two rows stand on either side of the 64-character limit. "1abc" and "-abc" fail on
  // their first character alone, since digits and hyphens are allowed further on, as
  // "cam-1:main_2" shows.
  const struct {
    bj::value id;
    bool ok;
  } ids[] = {{bj::value(std::string(64, 'a')), true},
             {bj::value(std::string(65, 'a')), false},
             {bj::value("1abc"), false},
             {bj::value("-abc"), false},
             {bj::value("a b"), false},
             {bj::value("a.b"), false},
             {bj::value("cam-1:main_2"), true},
             {bj::value(3), false}};
  for (const auto& c : ids) {
    EXPECT_EQ(error_of(check_previs_id(c.id)), c.ok ? "" : "Invalid previs ID")
        << bj::serialize(c.id);
  }
  std::string wide;
  // One character in three bytes: 120 of them make 360 bytes and still fit the limit of 120
  // characters. Adding "x" makes 121.
  for (int i = 0; i < 120; ++i) wide += "\xe5\xbd\xb1";
  // The tab and the two-byte U+0085 cover both branches of the control character test. That
  // literal is split before "b" because a hex escape would otherwise take the b as another digit.
  const struct {
    bj::value name;
    bool ok;
  } names[] = {{bj::value(wide), true},
               {bj::value(wide + "x"), false},
               {bj::value("a\tb"), false},
               {bj::value("a\xc2\x85"
                          "b"),
                false},
               {bj::value("   "), false},
               {bj::value("Hero"), true}};
  for (const auto& c : names) {
    EXPECT_EQ(error_of(check_previs_name(c.name)), c.ok ? "" : "Invalid previs name");
  }
}

TEST(PrevisValueRules, NumbersVectorsQuaternionsAndTransforms) {
  // Both ends of the range belong to it, and 15.0 is as good as 15; 14.999 shows that nothing is
  // rounded up into range.
  EXPECT_EQ(error_of(check_previs_number(bj::value(15), 15, 100)), "");
  EXPECT_EQ(error_of(check_previs_number(bj::value(100), 15, 100)), "");
  EXPECT_EQ(error_of(check_previs_number(bj::value(15.0), 15, 100)), "");
  EXPECT_EQ(error_of(check_previs_number(bj::value(14.999), 15, 100)),
            "Invalid shot previs number");
  // 20 lies within the bounds, so this fails for being a string: numbers in text are not
  // converted.
  EXPECT_EQ(error_of(check_previs_number(bj::value("20"), 15, 100)), "Invalid shot previs number");
  // The messages show which stage refused. An element outside [-1, 1] gives the number message; a
  // wrong count, or a length off by more than 0.001, gives the quaternion message. 0.998 is off by
  // 0.002.
  const struct {
    const char* q;
    const char* error;
  } quaternions[] = {{"[0,0,0,1]", ""},
                     // Each element keeps to [-1, 1] before the length is looked at.
                     {"[0,0,0,1.0009]", "Invalid shot previs number"},
                     {"[0,0,0.03,0.9999]", ""},
                     {"[0,0,0,0.998]", "Invalid previs quaternion"},
                     {"[0,0,0,2]", "Invalid shot previs number"},
                     {"[0,0,1]", "Invalid previs quaternion"}};
  for (const auto& c : quaternions) {
    EXPECT_EQ(error_of(check_previs_quaternion(bj::parse(c.q))), c.error) << c.q;
  }
  // Each bad row breaks one thing, so its message names the step of the transform check that
  // stopped it. A missing scale gives the same message as the scalar 1, because an absent member
  // reads as null and null is no vector either.
  const struct {
    const char* t;
    const char* error;
  } transforms[] = {
      {R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})", ""},
      {R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":1})", "Invalid shot previs vector"},
      {R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1],"pivot":1})",
       "Unsupported previs field"},
      {R"({"position":[21,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})",
       "Invalid shot previs number"},
      {R"({"position":[0,0,0],"rotation":[0,0,0,1]})", "Invalid shot previs vector"},
      {R"([1])", "Invalid previs object"},
  };
  for (const auto& c : transforms) {
    EXPECT_EQ(error_of(check_previs_transform(bj::parse(c.t))), c.error) << c.t;
  }
}

TEST(PrevisValueRules, ChoicesColoursAndBooleans) {
  EXPECT_EQ(error_of(check_previs_choice(bj::value("wide"), {"wide", "close"})), "");
  // Choices are compared byte for byte, so a different case is a different word.
  EXPECT_EQ(error_of(check_previs_choice(bj::value("Wide"), {"wide", "close"})),
            "Invalid shot previs choice");
  EXPECT_TRUE(is_previs_hex_colour(bj::value("#aB09fF")));
  // Five digits after the sign, one short.
  EXPECT_FALSE(is_previs_hex_colour(bj::value("#aB09f")));
  // Seven characters long, so it passes the length test and fails on the missing "#".
  EXPECT_FALSE(is_previs_hex_colour(bj::value("aB09fF0")));
  // 1 is not taken as true.
  EXPECT_EQ(error_of(check_previs_bool(bj::value(1))), "Invalid previs boolean");
  // An empty object passes whatever list is given, since the rule looks for surplus keys and not
  // for missing ones.
  EXPECT_EQ(error_of(check_previs_fields(bj::object{}, {})), "");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
