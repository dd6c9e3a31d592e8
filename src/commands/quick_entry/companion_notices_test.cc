// Companion notices: five a call, newest first, never twice, and those kept for the work bar
// or unreadable left where they are.
#include "commands/quick_entry/companion_notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class CompanionNoticesTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    folder_ = work_bar_notice_dir();
    fs::create_directories(folder_);
  }
  // Notice n is n minutes old, so higher numbers are older.
  void notice(int n, const std::string& extra = "") {
    const fs::path file = folder_ / fmt::format("n{}.pending", n);
    testing::write_file(file, fmt::format(R"({{"id":"n{0}","title":"T{0}","body":"B{0}"{1}}})",
                                          n, extra));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(n));
  }
  std::vector<std::string> ids(const std::string& json) {
    std::vector<std::string> out;
    const bj::value parsed = json::parse(json).value_or(bj::array());
    for (const bj::value& v : parsed.as_array()) out.emplace_back(v.at("id").as_string());
    return out;
  }
  fs::path folder_;
};

TEST_F(CompanionNoticesTest, FiveNewestThenTheRestThenNothing) {
  for (int n = 1; n <= 7; ++n) notice(n);
  auto first = call("companion_claim_notices");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(ids(first.json), (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  const bj::value listed = json::parse(first.json).value_or(nullptr);
  EXPECT_EQ(listed.at(0), (bj::value(bj::object{{"id", "n1"}, {"title", "T1"}, {"body", "B1"}})));
  EXPECT_EQ(ids(call("companion_claim_notices").json), (std::vector<std::string>{"n6", "n7"}));
  EXPECT_EQ(call("companion_claim_notices").json, "[]");
  EXPECT_TRUE(fs::exists(folder_ / "n7.shown"));
  EXPECT_TRUE(fs::exists(folder_ / ".pet-receiver"));
}

TEST_F(CompanionNoticesTest, WorkBarNoticesAndBrokenOnesStay) {
  notice(1, R"(,"system":true)");
  notice(2);
  testing::write_file(folder_ / "broken.pending", "{not json");
  EXPECT_EQ(ids(call("companion_claim_notices").json), (std::vector<std::string>{"n2"}));
  EXPECT_TRUE(fs::exists(folder_ / "n1.pending"));
  EXPECT_TRUE(fs::exists(folder_ / "broken.pending"));
}

TEST_F(CompanionNoticesTest, AMissingFolderIsMadeAndAnswersNothing) {
  fs::remove_all(folder_);
  EXPECT_EQ(call("companion_claim_notices").json, "[]");
  EXPECT_TRUE(fs::exists(folder_ / ".pet-receiver"));
}

TEST_F(CompanionNoticesTest, ConcurrentClaimersNeverShareANotice) {
  for (int n = 1; n <= 5; ++n) notice(n);
  std::atomic<int> total = 0;
  std::vector<std::thread> claimers;
  for (int i = 0; i < 8; ++i) {
    claimers.emplace_back([&] { total += static_cast<int>(claim_work_bar_notices(folder_, 5).size()); });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(total.load(), 5);
}

}  // namespace
}  // namespace nuvra::commands::quick_entry
