// Tests of the member walks: a key named twice found in any object, and one top-level
// member's own text.
#include "utils/json_members.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/json_keys.h"

namespace nuvra::json {
namespace {

using nuvra::testing::numbered_members;

// A key named twice in whichever object it happens, spelled plain or escaped, in small and
// large objects and under many levels.
TEST(JsonMembers, FindsAKeyNamedTwiceInAnyObject) {
  struct Case {
    std::string text;
    bool doubled;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":{"x":1},"b":{"x":2},"c":[{"x":3}]})", false},
      {R"({"a":1,"a":2})", true},
      {R"([{"a":1},{"a":1,"a":1}])", true},
      {R"({"a":{"b":1,"b":2},"a":3})", true},
      {R"({"\u0061":1,"a":2})", true},
      {R"({"k\n":[{"z":1}],"k\u000a":[]})", true},
      {R"([1,[2,{}],"a"])", false},
      {"3", false},
      {"{" + numbered_members(0, 40) + "}", false},
      {"{" + numbered_members(0, 40) + R"(,"k39":1})", true},
      {std::string(120, '[') + R"({"a":1,"a":2})" + std::string(120, ']'), true},
      {std::string(120, '[') + R"({"a":1,"b":2})" + std::string(120, ']'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_a_key_twice(c.text), c.doubled) << c.text;
}

// The text of one top-level member: the last when named twice, found past values nested
// deeper than a parse allows and in a text whose end does not read.
TEST(JsonMembers, GivesTheTopLevelMembersOwnText) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {R"({"id":7,"args":{"a":[1,{"b":2}]}})", "args", R"({"a":[1,{"b":2}]})"},
      {R"({"args":1,"x":{"args":3},"args": [ 2 ] })", "args", "[ 2 ]"},
      {R"({"\u0061rgs":true})", "args", "true"},
      {R"({"args":{"t":"a","t":"b"}})", "args", R"({"t":"a","t":"b"})"},
      {R"({"a":1})", "args", std::nullopt},
      {R"([{"args":1}])", "args", std::nullopt},
      {R"({"args":)" + deep + R"(,"id":"x"})", "id", R"("x")"},
      {R"({"id":5,"args":[[[)", "id", "5"},
  };
  for (const Case& c : cases) {
    auto found = member_text(c.text, c.key);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.found) << c.text;
  }
}

// The text of one array element, found past deep values; none past the end or outside arrays.
TEST(JsonMembers, GivesAnArrayElementsOwnText) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::size_t index;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {R"([{"a":1,"a":2}, [3] ,"x"])", 0, R"({"a":1,"a":2})"},
      {R"([{"a":1,"a":2}, [3] ,"x"])", 1, "[3]"},
      {"[" + deep + R"(,"x"])", 1, R"("x")"},
      {R"([1,2])", 2, std::nullopt},
      {R"({"0":1})", 0, std::nullopt},
      {"[]", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = element_text(c.text, c.index);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.found) << c.text;
  }
}

// The key a reader names in its refusal: of the first object that ends with a key named twice,
// the first such key in byte order; escapes decoded.
TEST(JsonMembers, NamesTheKeyNamedTwice) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {R"({"id":1,"mode":2})", std::nullopt},
      {R"({"mode":1,"id":2,"mode":3,"id":4})", "id"},
      {R"({"a":1,"b":{"x":1,"y":2,"x":3},"a":2})", "x"},
      {R"({"\u0069d":1,"id":2})", "id"},
      {R"(["a",{"k":1,"k":2}])", "k"},
      {std::string(100, '[') + R"({"a":1,"a":2})" + std::string(100, ']'), "a"},
      {"{" + numbered_members(0, 40) + R"(,"k7":1})", "k7"},
      {R"({"a":1,"a")", std::nullopt},
      {"7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_named_twice(c.text), c.found) << c.text;
}

}  // namespace
}  // namespace nuvra::json
