// The notice companion and the latest browser snapshot through head-less nuvra_desktop's outside
// test channel: a waiting notice is handed out once, opening it takes its link, and the work
// bar reads the snapshot the extension pushed last.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "desktop_lifecycle/background_notice.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/domain_rules.h"
#include "domain/browser_extension/page_snapshots.h"
#include "testing/files.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CompanionNoticesChannelTest : public testing::DesktopChannelTest {
 protected:
  CompanionNoticesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
};

TEST_F(CompanionNoticesChannelTest, AWaitingNoticeIsHandedOutOnceAndItsLinkTakenOnce) {
  auto id = desktop_lifecycle::write_pending_notice("Run finished", "The brief is ready", "chat",
                                                    bj::object{{"threadId", "t1"}});
  ASSERT_TRUE(id) << id.error().text();
  start_desktop();
  const bj::value claimed = ok("companion_claim_notices", bj::object{});
  // Written whole, so the keys' order counts too.
  EXPECT_EQ(bj::serialize(claimed), bj::serialize(bj::array{bj::object{
                                        {"id", *id},
                                        {"title", "Run finished"},
                                        {"body", "The brief is ready"}}}));
  // The claim says the companion listens, so the delivery leaves later notices to it.
  EXPECT_TRUE(desktop_lifecycle::pet_receiver_alive());
  EXPECT_EQ(ok("companion_claim_notices", bj::object{}), bj::array{});

  const fs::path shown = desktop_lifecycle::work_bar_notice_dir() / (*id + ".shown.json");
  ASSERT_TRUE(fs::exists(shown));
  EXPECT_EQ(ok("companion_open_notice", bj::object{{"id", "  " + *id + " "}}), nullptr);
  for (int i = 0; i < 500 && fs::exists(shown); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(shown));
  // An unknown or used id answers the same.
  EXPECT_EQ(ok("companion_open_notice", bj::object{{"id", *id}}), nullptr);
  EXPECT_EQ(ok("companion_open_notice", bj::object{{"id", "not a notice"}}), nullptr);
  EXPECT_NE(refused("companion_open_notice", bj::object{}), "<ok>");
}

// The oldest five valid pending files are handed out first; other names stay where they are.
TEST_F(CompanionNoticesChannelTest, TheFiveOldestValidNoticesAreClaimedFirst) {
  const fs::path dir = desktop_lifecycle::work_bar_notice_dir();
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  auto put = [&](const std::string& id, std::chrono::seconds age) {
    desktop_lifecycle::WorkBarNotice notice{.id = id, .title = "t-" + id, .body = "", .page = "chat"};
    const fs::path file = dir / (id + ".pending.json");
    testing::write_file(file, desktop_lifecycle::serialize_background_notice(notice));
    fs::last_write_time(file, now - age);
  };
  // Ids by age, oldest first; the upper-case one is a valid id.
  const std::vector<std::string> valid = {"a1", "ABCDEF-09", "b2", "c3", "d4", "e5", "f6"};
  for (std::size_t i = 0; i < valid.size(); ++i) {
    put(valid[i], std::chrono::seconds(100 - static_cast<int>(i)));
  }
  for (const std::string& bad : {std::string("note"), std::string(65, 'a')}) put(bad, 500s);

  auto ids = [](const bj::value& claimed) {
    std::vector<std::string> out;
    for (const bj::value& n : claimed.as_array()) out.emplace_back(n.at("id").as_string());
    return out;
  };
  start_desktop();
  EXPECT_EQ(ids(ok("companion_claim_notices", bj::object{})),
            std::vector<std::string>(valid.begin(), valid.begin() + 5));
  EXPECT_TRUE(fs::exists(dir / "f6.pending.json"));
  EXPECT_EQ(ids(ok("companion_claim_notices", bj::object{})),
            std::vector<std::string>(valid.begin() + 5, valid.end()));
  EXPECT_EQ(ok("companion_claim_notices", bj::object{}), bj::array{});
  EXPECT_TRUE(fs::exists(dir / "note.pending.json"));
  EXPECT_TRUE(fs::exists(dir / (std::string(65, 'a') + ".pending.json")));
}

TEST_F(CompanionNoticesChannelTest, TheLatestPushedSnapshotIsRead) {
  start_desktop();
  EXPECT_EQ(ok("get_latest_browser_extension_snapshot", bj::object{}), nullptr);
  auto first = domain::browser_extension::persist_browser_page_snapshot(
      bj::object{{"title", "First"}, {"url", "https://one.example/"}});
  ASSERT_TRUE(first) << first.error().text();
  auto second = domain::browser_extension::persist_browser_page_snapshot(
      bj::object{{"title", "Second"}, {"url", "https://two.example/"}});
  ASSERT_TRUE(second) << second.error().text();
  const bj::value latest = ok("get_latest_browser_extension_snapshot", bj::object{});
  ASSERT_TRUE(latest.is_object()) << bj::serialize(latest);
  EXPECT_EQ(latest.at("title"), "Second");
}

TEST_F(CompanionNoticesChannelTest, AMissingOrDamagedSnapshotSourceAnswersNull) {
  start_desktop();
  auto pushed = domain::browser_extension::persist_browser_page_snapshot(
      bj::object{{"title", "Kept"}, {"url", "https://kept.example/"}});
  ASSERT_TRUE(pushed) << pushed.error().text();
  ASSERT_TRUE(ok("get_latest_browser_extension_snapshot", bj::object{}).is_object());

  // The state still names the snapshot, but its file is gone.
  const fs::path file = domain::browser_extension::extension_snapshot_file_path(pushed->artifact_id);
  ASSERT_TRUE(fs::remove(file)) << file;
  EXPECT_EQ(ok("get_latest_browser_extension_snapshot", bj::object{}), nullptr);

  // A state file that does not parse reads as the default state, which names no snapshot.
  auto again = domain::browser_extension::persist_browser_page_snapshot(
      bj::object{{"title", "Again"}, {"url", "https://again.example/"}});
  ASSERT_TRUE(again) << again.error().text();
  testing::write_file(domain::browser_extension::extension_state_dir() / "state.json", "{not json");
  EXPECT_EQ(ok("get_latest_browser_extension_snapshot", bj::object{}), nullptr);
}

}  // namespace
}  // namespace nuvra
