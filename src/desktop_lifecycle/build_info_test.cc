// The build information answer: its build time constant, build line and key order.
#include "desktop_lifecycle/build_info.h"

#include <gtest/gtest.h>

#include <regex>

#include "utils/product_version.h"

namespace nuvra::desktop_lifecycle {
namespace {

TEST(BuildInfoTest, TheBuildTimeIsZeroForAnyNonDigit) {
  struct Case {
    std::string_view constant;
    std::uint64_t expected;
  };
  // One bad character anywhere voids the whole value, even after valid digits: a letter O among
  // the digits, a leading blank or sign, or a final line break. Leading zeros are harmless, and
  // empty text gives 0. The last row is the largest 64-bit value, which must come through without
  // wrapping.
  const Case cases[] = {
      {"1767139200", 1767139200u},
      {"0000000001", 1u},
      {"", 0u},
      {"17671392O0", 0u},
      {" 1767139200", 0u},
      {"-176713920", 0u},
      {"1767139200\n", 0u},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_build_time(c.constant), c.expected) << c.constant;
  }
}

TEST(BuildInfoTest, TheLineIsTwoLowercaseDigitsABytePaddedAndInOrder) {
  // 0x0a and 0x00 need their leading zero; without padding the text would shrink to "aff07c" or
  // similar and no longer map back to four bytes.
  const std::uint8_t bytes[4] = {0x0a, 0xff, 0x00, 0x7c};
  EXPECT_EQ(build_line_text(bytes), "0aff007c");
}

TEST(BuildInfoTest, ThisBuildsAnswerHasSevenKeysInOrder) {
  const DesktopBuildInfo info = desktop_build_info();
  EXPECT_EQ(info.version, kProductVersion);
  EXPECT_TRUE(std::regex_match(info.commit, std::regex("[0-9a-f]{40}"))) << info.commit;
  EXPECT_TRUE(std::regex_match(info.line, std::regex("[0-9a-f]{8}"))) << info.line;
  EXPECT_EQ(info.line, info.commit.substr(0, 8)) << "the line is named by the commit's bytes";
  // A build time that failed to parse would be 0, so this lower bound catches a malformed
  // constant.
  EXPECT_GT(info.built_at, 1700000000u);
  EXPECT_FALSE(info.target.empty());
  const std::string text = to_json_text(info);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"version":"[^"]+","commit":"[0-9a-f]{40}","builtAt":[0-9]+,)"
                       R"("profile":"[^"]*","target":"[^"]+","line":"[0-9a-f]{8}",)"
                       R"("portable":(true|false)\})")))
      << text;
  auto back = from_json_text<DesktopBuildInfo>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, info);
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
