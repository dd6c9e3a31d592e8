// The coordinator's background work: the sweep of interrupted writes, the back-off of the
// background preparation, when a preparation and a notification are due, and the notification
// step with what it records.
#include "commands/app_update/update_background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "commands/app_update/update_coordinator.h"
#include "invoke/app_handle.h"
#include "platform/notification_sink.h"
#include "testing/test_environment.h"

namespace nuvra::commands::app_update {
namespace {

namespace fs = std::filesystem;
namespace dau = domain::app_update;
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kDay = 86'400'000;

// The steps run 5, 5, 10, 20 min and so on. Eight failures would give 640 min without the limit,
// and the largest count shows that the shift is bounded as well.
TEST(UpdateBackoffTest, DelaysDoubleUpToSixHours) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {0, 5 * kMinute},
      {1, 5 * kMinute},
      {2, 10 * kMinute},
      {3, 20 * kMinute},
      {4, 40 * kMinute},
      {5, 80 * kMinute},
      {6, 160 * kMinute},
      {7, 320 * kMinute},
      {8, 360 * kMinute},
      {40, 360 * kMinute},
      {4'294'967'295u, 360 * kMinute}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(background_retry_delay_ms(failures), delay) << failures;
  }
}

// An offer of 3.0.0 with nothing downloaded yet. The portable form differs in its flags and its
// key, and cannot install.
dau::AppSelfUpdateState offered(bool portable = false) {
  dau::AppSelfUpdateState s;
  dau::AppSelfUpdateInfo info;
  info.configured = true;
  info.update_available = true;
  info.latest_version = "3.0.0";
  info.install_supported = !portable;
  info.portable_mode = portable;
  s.info = info;
  s.candidate_key = portable ? "portable:3.0.0" : "3.0.0|key";
  s.notice.version = "3.0.0";
  return s;
}

// Each row changes one thing in an offer that is due. The clock stands at 1,000, so a next attempt
// at 0 has passed and one at 2,000 has not.
TEST(UpdateBackgroundTest, APreparationIsDueOnlyForAnInstallableOffer) {
  struct Case {
    const char* name;
    std::function<void(dau::AppSelfUpdateState&)> change;
    std::uint64_t next_attempt;
    bool due;
  };
  const std::vector<Case> cases = {
      {"an offer", [](auto&) {}, 0, true},
      {"a failed download", [](auto& s) { s.download.phase = dau::AppSelfUpdatePhase::kFailed; }, 0,
       true},
      {"before the next attempt", [](auto&) {}, 2'000, false},
      {"a check error", [](auto& s) { s.check_error = "offline"; }, 0, false},
      {"a portable copy", [](auto& s) { s = offered(true); }, 0, false},
      {"no install support", [](auto& s) { s.info->install_supported = false; }, 0, false},
      {"no candidate", [](auto& s) { s.candidate_key.reset(); }, 0, false},
      {"downloading", [](auto& s) { s.download.phase = dau::AppSelfUpdatePhase::kDownloading; }, 0,
       false},
      {"downloaded", [](auto& s) { s.download.phase = dau::AppSelfUpdatePhase::kDownloaded; }, 0,
       false},
      {"applying", [](auto& s) { s.download.phase = dau::AppSelfUpdatePhase::kApplying; }, 0,
       false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one change does not reach the next.
    dau::AppSelfUpdateState s = offered();
    c.change(s);
    EXPECT_EQ(is_background_preparation_due(s, c.next_attempt, 1'000), c.due) << c.name;
  }
}

// Covers the two ways to be due, then the conditions that hold a ready package back, with times
// set one millisecond to either side of a limit.
TEST(UpdateBackgroundTest, ANotificationIsDueForAReadyPackageOrAPortableOffer) {
  // Ten days on the clock leave room to subtract a day without going below zero.
  const std::uint64_t now = 10 * kDay;
  auto ready = [] {
    dau::AppSelfUpdateState s = offered();
    s.download.phase = dau::AppSelfUpdatePhase::kDownloaded;
    s.download.version = "3.0.0";
    return s;
  };
  struct Case {
    const char* name;
    dau::AppSelfUpdateState state;
    bool due;
  };
  std::vector<Case> cases = {{"a ready package", ready(), true},
                             {"a portable offer", offered(true), true},
                             {"an offer not downloaded", offered(), false}};
  // Adds a case that starts from a ready package and differs by one change.
  auto with = [&](const char* name, auto change, bool due) {
    dau::AppSelfUpdateState s = ready();
    change(s);
    cases.push_back({name, s, due});
  };
  // The package on disk is not the version offered, so there is nothing to announce as ready.
  with(
      "another version downloaded", [](auto& s) { s.download.version = "2.9.0"; }, false);
  with(
      "a reminder later", [&](auto& s) { s.notice.remind_after = now + 1; }, false);
  // The reminder time itself already counts as passed.
  with(
      "a reminder passed", [&](auto& s) { s.notice.remind_after = now; }, true);
  // Exactly 86,400,000 ms is enough; the next case is one millisecond short and waits.
  with(
      "notified a day ago",
      [&](auto& s) { s.notice.system_notification_requested_at = now - kDay; }, true);
  with(
      "notified less than a day ago",
      [&](auto& s) { s.notice.system_notification_requested_at = now - kDay + 1; }, false);
  with(
      "no notice", [](auto& s) { s.notice = {}; }, false);
  for (const Case& c : cases) EXPECT_EQ(is_update_notification_due(c.state, now), c.due) << c.name;
}

class UpdateBackgroundFilesTest : public testing::TestEnvironment {};

// Sets files to be taken beside near misses: a name one letter too short, a folder and a link with
// the right prefix, and ordinary files.
TEST_F(UpdateBackgroundFilesTest, TheSweepTakesOnlyTemporaryFiles) {
  const fs::path folder = temp_path() / "app-update";
  fs::create_directories(folder / ".tmpdir");
  for (const char* name : {".tmpA1b2C3", ".tmp", "notice.json", ".tm", "package.cache"}) {
    std::ofstream(folder / name) << "x";
  }
  // The link's target exists and is a plain file, so a sweep that followed links would take it for
  // one.
  fs::create_symlink(folder / "notice.json", folder / ".tmplink");
  remove_update_temp_files(folder);
  EXPECT_FALSE(fs::exists(folder / ".tmpA1b2C3"));
  EXPECT_FALSE(fs::exists(folder / ".tmp"));
  for (const char* kept : {"notice.json", ".tm", "package.cache", ".tmpdir"}) {
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(folder / ".tmplink"));
  remove_update_temp_files(temp_path() / "missing");  // nothing to list: nothing happens
}

// Receipt writes of checks beside one another and beside the start-up sweep: every write
// lands, and the receipt ends as the newest state, never an older one written last.
TEST_F(UpdateBackgroundFilesTest, ReceiptWritesBesideTheSweepAllLandTheNewestLast) {
  // Four writers make 40 receipt writes each, 160 in all, while another thread keeps sweeping the
  // same folder.
  invoke::RecordingAppHandle app;
  // Failures are counted in the threads and checked after the joins.
  std::atomic<int> failed{0};
  std::atomic<bool> writing{true};
  std::thread sweeper([&] {
    while (writing) sweep_update_folder();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        (void)mark_update_notification_requested(app, std::nullopt, std::nullopt);
        if (!persist_update_receipt()) ++failed;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Cleared only after the writers are done, so the sweep runs beside all their writes. It must
  // come before the sweeper's join, which would otherwise wait for ever.
  writing = false;
  sweeper.join();
  EXPECT_EQ(failed, 0);
  // Read once no thread is left, so the stored revision can be compared with the one in memory.
  std::ifstream in(dau::update_receipt_path());
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::value stored = boost::json::parse(text.str());
  EXPECT_EQ(stored.at("state").at("revision").to_number<std::uint64_t>(),
            update_state_snapshot().revision);
}

TEST_F(UpdateBackgroundFilesTest, TheNotificationStepShowsOnceAndRecordsIt) {
  dau::AppSelfUpdateState ready = offered();
  ready.download.phase = dau::AppSelfUpdatePhase::kDownloaded;
  ready.download.version = "3.0.0";
  // Replaces the whole shared state under its lock, since the step takes its own snapshot and
  // accepts no state from the caller.
  dau::update_coordinator_state_cell().with_state([&](dau::AppSelfUpdateState& s) {
    s = ready;
    return 0;
  });
  invoke::RecordingAppHandle app;
  // Runs the whole path: the decision, the notice, then the request time in the state.
  run_update_notification_step(app);
  const fs::path index = platform::notification_sink_dir() / "index.jsonl";
  ASSERT_TRUE(fs::exists(index));
  std::ifstream in(index);
  std::string line;
  std::getline(in, line);
  const boost::json::value shown = boost::json::parse(line);
  EXPECT_EQ(shown.at("title"), "Nuvra 3.0.0 is ready");
  EXPECT_EQ(shown.at("body"),
            "Update downloaded and verified. Open Nuvra and choose Restart and update.");
  EXPECT_EQ(shown.at("launch"), "nuvra://workspace/settings?tab=about");
  // The index line's sequence number names the file that holds the toast document.
  std::ifstream xml(platform::notification_sink_dir() /
                    (std::to_string(shown.at("seq").as_int64()) + ".xml"));
  std::stringstream doc;
  doc << xml.rdbuf();
  EXPECT_EQ(doc.str(),
            "<toast activationType=\"protocol\" launch=\"nuvra://workspace/settings?tab=about\">"
            "<visual><binding template=\"ToastGeneric\"><text>Nuvra 3.0.0 is ready</text><text>"
            "Update downloaded and verified. Open Nuvra and choose Restart and update.</text>"
            "</binding></visual></toast>");
  const dau::AppSelfUpdateState after = update_state_snapshot();
  ASSERT_TRUE(after.notice.system_notification_requested_at);
  // Recording the request must raise the revision above the one the test put in.
  EXPECT_GT(after.revision, ready.revision);
  // Recorded: the next step stays quiet for a day.
  run_update_notification_step(app);
  // Every notice adds a line to the index, so a single line after two steps means the second
  // showed nothing.
  std::size_t lines = 0;
  std::ifstream again(index);
  while (std::getline(again, line)) ++lines;
  EXPECT_EQ(lines, 1u);
}

// The toast document replaces the five markup characters of its texts by their entities.
TEST_F(UpdateBackgroundFilesTest, ToastTextsHaveTheirMarkupCharactersReplaced) {
  const fs::path dir = platform::notification_sink_dir();
  // The title holds all five characters and the text one more. The ampersand must be replaced once
  // only: "<" becomes "&lt;" and not "&amp;lt;".
  ASSERT_TRUE(platform::show_protocol_toast(dir, "com.nuvra.app", "Nuvra <b>2.9</b> & 'x' \"y\"",
                                            "a>b", "nuvra://workspace/settings?tab=about"));
  // The first toast in an empty sink folder gets number 1.
  std::ifstream xml(dir / "1.xml");
  std::stringstream doc;
  doc << xml.rdbuf();
  EXPECT_EQ(doc.str(),
            "<toast activationType=\"protocol\" launch=\"nuvra://workspace/settings?tab=about\">"
            "<visual><binding template=\"ToastGeneric\"><text>Nuvra &lt;b&gt;2.9&lt;/b&gt; &amp; "
            "&apos;x&apos; &quot;y&quot;</text><text>a&gt;b</text></binding></visual></toast>");
}

}  // namespace
}  // namespace nuvra::commands::app_update
