// Tests of UUID v4 generation and the UUID shape check.
#include "utils/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nuvra {
namespace {

TEST(NewUuidV4Test, HasVersionVariantAndLowerCaseShape) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
}

TEST(NewUuidV4Test, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10'000; ++i) EXPECT_TRUE(seen.insert(new_uuid_v4()).second);
}

TEST(NewUuidV4Test, EveryRandomNibbleVaries) {
  // A position stuck at one digit would mean bytes are not all drawn from the source.
  std::set<char> digits[36];
  for (int i = 0; i < 2'000; ++i) {
    const std::string id = new_uuid_v4();
    for (std::size_t k = 0; k < id.size(); ++k) digits[k].insert(id[k]);
  }
  for (std::size_t k = 0; k < 36; ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23 || k == 14) {
      EXPECT_EQ(digits[k].size(), 1u) << k;
    } else if (k == 19) {
      EXPECT_EQ(digits[k].size(), 4u) << k;
    } else {
      EXPECT_EQ(digits[k].size(), 16u) << k;
    }
  }
}

TEST(IsUuidTest, AcceptsOnlyTheHyphenatedForm) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b42d3a456426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nuvra
