// The notice documents: written whole, the folder made, the earlier one kept on a failure.
#include "domain/shared_helpers/notice_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

class NoticeFilesTest : public nuvra::testing::TestEnvironment {};

TEST_F(NoticeFilesTest, WritesPrettyDocumentsAndKeepsTheOldOneOnFailure) {
  ProductNoticeState state;
  state.enabled = false;
  state.dismissed = {"n-1", 7};
  ASSERT_TRUE(write_notice_state(state));
  EXPECT_EQ(nuvra::testing::read_file(notice_state_path()),
            "{\n  \"enabled\": false,\n  \"dismissed\": [\n    \"n-1\",\n    7\n  ]\n}");
  FeedCache feed;
  feed.fetched_at = "2026-01-01T00:00:00Z";
  feed.notices = boost::json::array{};
  ASSERT_TRUE(write_notice_feed_cache(feed));
  EXPECT_NE(nuvra::testing::read_file(notice_feed_cache_path()).find("\"fetchedAt\""),
            std::string::npos);

  // A target that is a folder with content cannot be replaced: the write fails and leaves no
  // temporary file behind.
  const fs::path blocked = notice_state_path().parent_path() / "blocked.json";
  fs::create_directories(blocked / "inner");
  EXPECT_EQ(write_notice_file(blocked, "{}").error().text(), "notice_state_write_failed");
  EXPECT_EQ(write_notice_file("state.json", "{}").error().text(), "notice_state_path_invalid");
  for (const auto& entry : fs::directory_iterator(notice_state_path().parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "state.json" || name == "feed.json" || name == "blocked.json") << name;
  }
  EXPECT_NE(nuvra::testing::read_file(notice_state_path()).find("\"enabled\": false"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
