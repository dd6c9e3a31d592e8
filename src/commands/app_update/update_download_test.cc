// The header readers the resumable download trusts.
#include "commands/app_update/update_download.h"

#include <gtest/gtest.h>

namespace nuvra::commands::app_update {
namespace {

// Weak tags (the W/ prefix), unquoted text, a lone quote and a tag with a line feed inside give no
// tag, so no resume can rest on them. An empty quoted tag still counts, and an accepted tag keeps
// its quotes.
TEST(UpdateDownloadHeaders, OnlyStrongEntityTagsAllowAResume) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases =
      {{"\"abc\"", "\"abc\""},  {"\"\"", "\"\""},        {"W/\"abc\"", std::nullopt},
       {"abc", std::nullopt},   {"\"", std::nullopt},    {"\"a\nb\"", std::nullopt},
       {std::nullopt, std::nullopt}};
  for (const auto& [value, tag] : cases) EXPECT_EQ(parse_strong_etag(value), tag);
}

TEST(UpdateDownloadHeaders, ContentRangeWithinTheLimit) {
  using Range = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  // The limit includes the total itself: 2147483648 passes with last byte 2147483647, one byte
  // more fails. The whole text must match, so the trailing space is refused.
  const std::vector<std::pair<std::string_view, std::optional<Range>>> cases = {
      {"bytes 0-9/10", Range{0, 9, 10}},
      {"bytes 5-9/10", Range{5, 9, 10}},
      {"bytes 0-2147483647/2147483648", Range{0, 2147483647, 2147483648}},
      {"bytes 0-2147483648/2147483649", std::nullopt},
      {"bytes 5-4/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"bytes=0-9/10", std::nullopt},
      {"bytes 0-9/10 ", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
  };
  for (const auto& [text, range] : cases) EXPECT_EQ(parse_content_range(text), range) << text;
  EXPECT_EQ(parse_content_range(std::nullopt), std::nullopt);
}

TEST(UpdateDownloadHeaders, OperationLockIsNeverWaitedFor) {
  ASSERT_TRUE(try_lock_update_operation());
  // This thread already holds the lock, so a call that waited would hang here.
  EXPECT_FALSE(try_lock_update_operation());
  unlock_update_operation();
  EXPECT_TRUE(try_lock_update_operation());
  // The lock is process-wide, so it is left free for other tests.
  unlock_update_operation();
}

}  // namespace
}  // namespace nuvra::commands::app_update
