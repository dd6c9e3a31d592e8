// The readiness vocabulary and the optional file reader.
#include "domain/nuvra_link/readiness_words.h"

#include <gtest/gtest.h>

#include "domain/nuvra_link/link_files.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::nuvra_link {
namespace {

TEST(ReadinessWords, Vocabulary) {
  struct Case {
    const char* status;
    const char* word;
    bool available;
  };
  const Case cases[] = {
      {"  Connected ", "ready", true},
      {"FAILED", "blocked", true},
      {"Token_Expired", "needs_auth", true},
      {"pending", "unavailable", true},
      {"", "unavailable", false},
      {"NOT CONFIGURED", "unavailable", false},
      {" disabled", "unavailable", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readiness_word(c.status), c.word) << c.status;
    EXPECT_EQ(is_available_status(c.status), c.available) << c.status;
  }
}

class OptionalJsonFileTest : public nuvra::testing::TestEnvironment {};

TEST_F(OptionalJsonFileTest, MissingUnreadableAndParsed) {
  const auto path = temp_path() / "none" / "outcome.json";
  auto missing = read_optional_json_file<LinkOutcome>(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  nuvra::testing::write_file(temp_path() / "bad.json", "{");
  auto bad = read_optional_json_file<LinkOutcome>(temp_path() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().text().starts_with("解析 " + (temp_path() / "bad.json").string() + " 失败: "));
  // A folder, or bytes that are not UTF-8, cannot be read as the file's text.
  for (const std::string name : {"folder.json", "latin1.json"}) {
    const auto at = temp_path() / name;
    if (name == "folder.json") {
      std::filesystem::create_directories(at);
    } else {
      nuvra::testing::write_file(at, "{\"status\":\"caf\xe9\"}");
    }
    auto unread = read_optional_json_file<LinkOutcome>(at);
    ASSERT_FALSE(unread) << name;
    EXPECT_TRUE(unread.error().text().starts_with("读取 " + at.string() + " 失败: "))
        << unread.error().text();
  }
  nuvra::testing::write_file(temp_path() / "ok.json", R"({"status":"s","message":"m"})");
  auto good = read_optional_json_file<LinkOutcome>(temp_path() / "ok.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, (LinkOutcome{"s", "m"}));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
