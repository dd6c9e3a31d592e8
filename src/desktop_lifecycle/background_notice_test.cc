// Tests for background notices: the folder protocol between the desktop and the companion, the
// heartbeat window, the take-back to a system notification and the once-only link.
#include "desktop_lifecycle/background_notice.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/fake_desktop_shell.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WorkBarNoticeRecordTest, ReadsAndWritesTheNoticeFile) {
  // An array gives the fields by position. The one with five elements stops before payload, which
  // has no default; the one with six stops before system, which has one. That default covers a
  // missing value only, so an explicit null for system is still a type error.
  nuvra::testing::expect_record_cases<WorkBarNotice>({
      {R"({"id":"a1","title":"T","body":"B","page":"chat","payload":null})", ""},
      {R"({"id":"a1","title":"T","body":"B","page":"chat","tab":null,"payload":{"k":[1]},"system":true,"x":1})",
       ""},
      {R"(["a1","T","B","chat","t",{"k":1},false])", ""},
      {R"({"id":"a1","title":"T","body":"B","page":"chat"})", "missing field `payload`"},
      {R"({"id":"a1","title":"T","body":"B","payload":1})", "missing field `page`"},
      {R"({"id":"a1","title":"T","body":"B","page":"chat","payload":1,"system":null})",
       "invalid type: null, expected a boolean"},
      {R"(["a1","T","B","chat","t",1])", ""},
      {R"(["a1","T","B","chat","t"])",
       "invalid length 5, expected struct WorkBarNotice with 7 elements"},
  });
  // The payload is left unset, which is a JSON null. It is still written, because only tab and a
  // false system are dropped from the text.
  const WorkBarNotice plain{.id = "a1", .title = "T", .body = "B", .page = "chat"};
  EXPECT_EQ(serialize_background_notice(plain),
            R"({"id":"a1","title":"T","body":"B","page":"chat","payload":null})");
  WorkBarNotice full = plain;
  full.tab = "usage";
  full.system = true;
  // The keys go in as z, a and are expected as a, z: the text has object keys in sorted order,
  // whatever order they were inserted in.
  full.payload = boost::json::object{{"z", 1}, {"a", 2}};
  EXPECT_EQ(serialize_background_notice(full),
            R"({"id":"a1","title":"T","body":"B","page":"chat","tab":"usage",)"
            R"("payload":{"a":2,"z":1},"system":true})");
  // The round trip holds although the key order changed, since Boost.JSON compares objects without
  // regard to order.
  EXPECT_EQ(parse_background_notice(serialize_background_notice(full)), full);
  EXPECT_EQ(parse_background_notice("{"), std::nullopt);
  // Goes through from_json_text because parse_background_notice turns every failure into none and
  // would hide the message.
  auto twice = from_json_text<WorkBarNotice>(
      R"({"id":"a","id":"b","title":"T","body":"B","page":"p","payload":1})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `id`")) << twice.error().text();
}

// Gives each test its own shell whose callbacks record instead of showing anything. The callbacks
// capture this, so the shell must not be used once the fixture is gone.
class BackgroundNoticeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    shell_ = std::make_shared<NoticeShell>();
    // Read at the time of the call, so a test can change focused_ after SetUp.
    shell_->main_window_visible_and_focused = [this] { return focused_.load(); };
    shell_->show_notification = [this](const NoticeContent& c) -> Status {
      std::lock_guard lock(mutex_);
      shown_.push_back(c);
      return ok();
    };
    // Replaces the 10 s default. It has to stay well above the 5 ms polling of the companion
    // thread below, or a notice could be taken back before that thread claims it.
    shell_->take_back_after = 300ms;
  }

  // Delivers on the calling thread and returns when the notice is settled, so tests can look at
  // shown_ right afterwards. A non-null made counts how often the content was built.
  void deliver(std::string title, std::string body, int* made = nullptr) {
    deliver_background_notice(
        shell_, NoticePlaces::current(),
        [&] {
          if (made) ++*made;
          return NoticeContent{title, body};
        },
        "chat", boost::json::object{{"chatSessionId", "s1"}}, "Completed");
  }

  // Moves the modification time back; heartbeat age, claim order and pruning are all tested
  // through it, without waiting.
  static void age_file(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  std::vector<std::string> names_with(std::string_view suffix) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception, so a missing folder counts as having no files.
    for (const auto& e : fs::directory_iterator(work_bar_notice_dir(), ec)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(suffix)) out.push_back(name);
    }
    return out;
  }

  std::shared_ptr<NoticeShell> shell_;
  std::atomic<bool> focused_{false};
  std::mutex mutex_;
  std::vector<NoticeContent> shown_;
};

TEST_F(BackgroundNoticeTest, HeartbeatCountsFor15SecondsAndNotFromTheFuture) {
  EXPECT_FALSE(pet_receiver_alive());
  touch_pet_receiver();
  const fs::path beat = work_bar_notice_dir() / ".pet-receiver";
  ASSERT_TRUE(fs::exists(beat));
  // 14 s and 16 s lie on either side of the 15 s limit, each with a second to spare for the time
  // the test itself takes.
  age_file(beat, 14s);
  EXPECT_TRUE(pet_receiver_alive());
  age_file(beat, 16s);
  EXPECT_FALSE(pet_receiver_alive());
  // A beat 60 s ahead has an age of -60 s, which a bare "at most 15 s" comparison would accept.
  fs::last_write_time(beat, fs::file_time_type::clock::now() + 60s);
  EXPECT_FALSE(pet_receiver_alive());
}

TEST_F(BackgroundNoticeTest, FocusedMainWindowSkipsEverything) {
  focused_ = true;
  // With a live heartbeat, only the focus can be the reason that nothing is written. The heartbeat
  // file has no .json suffix, so the check below does not see it.
  touch_pet_receiver();
  int made = 0;
  deliver("t", "b", &made);
  // The focus is checked before the content is built, so a skipped notice costs no call of the
  // content function.
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(names_with(".json").empty());
  EXPECT_TRUE(shown_.empty());
}

TEST_F(BackgroundNoticeTest, WrittenNoticeIsTrimmedCutAndCompact) {
  const std::string long_title(300, 'x');
  // Trimming comes before cutting: two spaces and 300 x become 300 x, then 120. Cutting first
  // would leave only 118 x after the trim. The blank body is trimmed to nothing but its key is
  // still written.
  auto id = write_pending_notice("  " + long_title, "   \n ", "chat",
                                 boost::json::object{{"chatSessionId", "s1"}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->size(), 36u);
  std::ifstream in(work_bar_notice_dir() / (*id + ".pending.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"id\":\"" + *id + "\",\"title\":\"" + std::string(120, 'x') +
                      "\",\"body\":\"\",\"page\":\"chat\",\"payload\":{\"chatSessionId\":\"s1\"}}");
  EXPECT_FALSE(fs::exists(work_bar_notice_dir() / (*id + ".tmp")));
}

TEST_F(BackgroundNoticeTest, UnclaimedNoticeIsTakenBackAndShownOnce) {
  // The heartbeat sends the delivery through the folder. Nobody claims the notice, so after 300 ms
  // it is renamed from pending to fallback and then shown.
  touch_pet_receiver();
  deliver("Nuvra finished: A", "Open Nuvra to see the result.");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Nuvra finished: A");
  EXPECT_EQ(shown_[0].body, "Open Nuvra to see the result.");
  EXPECT_EQ(names_with(".fallback.json").size(), 1u);
  EXPECT_TRUE(names_with(".pending.json").empty());
  // Taken back: the companion can no longer claim it.
  EXPECT_TRUE(claim_pending_notices().empty());
}

TEST_F(BackgroundNoticeTest, ClaimedNoticeIsNeverAlsoShown) {
  // Touched here as well as in the thread, because deliver may check the heartbeat before the
  // thread has run at all.
  touch_pet_receiver();
  std::thread companion([] {
    // 200 rounds with 5 ms of sleep last at least a second, well past the 300 ms take-back time,
    // and the bound ends the thread even if no notice turns up.
    for (int i = 0; i < 200; ++i) {
      touch_pet_receiver();
      if (!claim_pending_notices().empty()) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  deliver("t", "b");
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  companion.join();
  EXPECT_TRUE(shown_.empty());
  auto shown = names_with(".shown.json");
  ASSERT_EQ(shown.size(), 1u);
  // deliver does not return the id, so it is recovered from the file name by cutting off the
  // suffix.
  const std::string id = shown[0].substr(0, shown[0].size() - std::string(".shown.json").size());
  auto opened = take_shown_notice(id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->page, "chat");
  EXPECT_EQ(opened->payload, (boost::json::object{{"chatSessionId", "s1"}}));
  EXPECT_FALSE(take_shown_notice(id)) << "a link opens once";
}

TEST_F(BackgroundNoticeTest, NoCompanionGoesStraightToTheNotification) {
  // Without a heartbeat the folder is passed over: no notice file is left in any state, not even a
  // fallback one.
  deliver("t", "b");
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(names_with(".json").empty());
}

TEST_F(BackgroundNoticeTest, FolderFailureStillShowsTheNotice) {
  // A file where the folder should be: the write fails and the notice must not be lost.
  fs::create_directories(work_bar_notice_dir().parent_path());
  std::ofstream(work_bar_notice_dir()) << "x";
  const fs::path blocker = work_bar_notice_dir();
  // The nullptr becomes a JSON null payload. The write has to report the folder error to its
  // caller instead of throwing.
  auto id = write_pending_notice("t", "b", "chat", nullptr);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text().starts_with("work_bar_notice_dir: ")) << id.error().text();
  deliver("t", "b");
  EXPECT_EQ(shown_.size(), 1u);
  fs::remove(blocker);
}

TEST_F(BackgroundNoticeTest, ClaimTakesFiveOldestFirstAndSkipsSystemNotices) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    auto id = write_pending_notice("n" + std::to_string(i), "", "chat", nullptr);
    ASSERT_TRUE(id);
    // Ages run from 100 s for n0 down to 94 s for n6, so the order written is also oldest first.
    // Without this the files' times could be too close together to fix an order.
    age_file(work_bar_notice_dir() / (*id + ".pending.json"), std::chrono::seconds(100 - i));
    ids.push_back(*id);
  }
  WorkBarNotice system{
      .id = "abc-def", .title = "s", .body = "", .page = "chat", .system = true};
  // Written by hand because write_pending_notice has no parameter for the system flag. The id is a
  // valid one, so only the flag can keep this notice from being claimed.
  std::ofstream(work_bar_notice_dir() / "abc-def.pending.json")
      << serialize_background_notice(system);
  std::ofstream(work_bar_notice_dir() / "not..valid.pending.json") << "{}";

  // The first claim takes n0 to n4 and renames them out of the pending state, which is why the
  // second one starts at n5 instead of returning the same five.
  auto first = claim_pending_notices();
  ASSERT_EQ(first.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first[i].id, ids[i]);
  auto second = claim_pending_notices();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, ids[5]);
  EXPECT_EQ(second[1].id, ids[6]);
  EXPECT_TRUE(claim_pending_notices().empty());
  // A skipped system notice is left pending under its own name, not renamed or removed.
  EXPECT_TRUE(fs::exists(work_bar_notice_dir() / "abc-def.pending.json"));
}

TEST_F(BackgroundNoticeTest, OutsideIdentifiersAreChecked) {
  // The id becomes part of a file name, so separators and dots could lead out of the folder. The
  // last two are near misses: 65 characters is one over the limit, and g is the first letter after
  // the hexadecimal digits.
  for (std::string bad : {std::string(""), std::string("../x"), std::string("a/b"),
                          std::string(".."), std::string(65, 'a'), std::string("abcg")}) {
    EXPECT_FALSE(is_valid_notice_id(bad)) << bad;
    EXPECT_FALSE(take_shown_notice(bad)) << bad;
    EXPECT_FALSE(reclaim_pending_notice(bad)) << bad;
  }
  // Exactly 64 characters still passes, and so do upper-case digits.
  EXPECT_TRUE(is_valid_notice_id(std::string(64, 'F')));
}

TEST_F(BackgroundNoticeTest, OldEntriesArePrunedOnWrite) {
  auto old_id = write_pending_notice("old", "", "chat", nullptr);
  ASSERT_TRUE(old_id);
  // 86,401 s is one second more than a day. Nothing is pruned until the next write, which removes
  // this file while adding its own.
  age_file(work_bar_notice_dir() / (*old_id + ".pending.json"), 86'401s);
  ASSERT_TRUE(write_pending_notice("new", "", "chat", nullptr));
  EXPECT_FALSE(fs::exists(work_bar_notice_dir() / (*old_id + ".pending.json")));
  EXPECT_EQ(names_with(".pending.json").size(), 1u);
}

// The wake a followed link sends, and whether the main window came forward with it.
class NoticeLinkTest : public BackgroundNoticeTest {
 protected:
  void SetUp() override {
    BackgroundNoticeTest::SetUp();
    (void)take_pending_wake_intent();
    // No work bar answers here, so quick-entry wakes fall back to the web interface.
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
    desktop_->add_window("main", false, false);
    // The explicit type registers the fake under the DesktopShell interface. desktop_ keeps the
    // same object, so the tests can read the calls it recorded.
    app_->states().manage<DesktopShell>(desktop_);
  }

  // The main window's show and focus calls, in order.
  std::vector<std::string> reveals() {
    std::vector<std::string> out;
    for (const std::string& call : desktop_->taken_calls()) {
      // The space before the name keeps out calls for a window whose name merely ends in "main".
      if (call.ends_with(" main")) out.push_back(call);
    }
    return out;
  }

  // A notice the companion has claimed, so it is shown and its link can be followed.
  std::string shown_notice() {
    auto id = write_pending_notice("Chat completed: Plan", "b", "chat",
                                   boost::json::object{{"chatSessionId", "s1"}});
    // EXPECT, not ASSERT, because ASSERT only compiles in a function returning void. After a
    // failed write the id is empty.
    EXPECT_TRUE(id.has_value());
    EXPECT_EQ(claim_pending_notices().size(), 1u);
    return id.value_or("");
  }

  // Polls until count wakes have been recorded or the limit has passed, since a link is followed
  // on another thread. It looks at least once, and may return fewer or more than count.
  std::vector<invoke::EmittedEvent> wakes_after(std::chrono::milliseconds limit,
                                                std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<invoke::EmittedEvent> wakes;
    do {
      // Each round reads the complete event list again, so wakes kept from the round before would
      // be counted twice.
      wakes.clear();
      for (auto& e : app_->events()) {
        if (e.event == kWakeRequestedEvent) wakes.push_back(e);
      }
      if (wakes.size() >= count) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return wakes;
  }

  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
  std::shared_ptr<FakeDesktopShell> desktop_ = std::make_shared<FakeDesktopShell>();
};

TEST_F(NoticeLinkTest, AFollowedLinkWakesItsPageOnceAndBringsTheWindowForward) {
  const std::string id = shown_notice();
  // The id arrives with blanks and a line break around it and must be trimmed before the check,
  // which would refuse those characters.
  open_notice_link(app_, "  " + id + "\n");
  auto wakes = wakes_after(5s, 1);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].payload_json, R"({"source":"deep-link","target":"workspace","page":"chat",)"
                                   R"("payload":{"chatSessionId":"s1"},"focus":true})");
  // The wake is both emitted as an event and kept as pending, with the same content, so it can
  // also be picked up later.
  auto pending = take_pending_wake_intent();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(serialize_wake_intent(*pending), wakes[0].payload_json);
  EXPECT_FALSE(take_pending_wake_intent()) << "taking the pending wake clears it";
  EXPECT_EQ(reveals(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_TRUE(names_with(".shown.json").empty());

  // Used, unknown and malformed links wake nothing.
  for (std::string link : {id, std::string("0123abcd"), std::string("../") + id, std::string()}) {
    open_notice_link(app_, link);
  }
  // The list still holds the wake from the first link, so a size of 1 means the four links added
  // none. Asking for 2 makes the poll wait the full 300 ms for a late one.
  EXPECT_EQ(wakes_after(300ms, 2).size(), 1u);
}

TEST_F(NoticeLinkTest, AQuickEntryWakeAnnouncesTheBarAndLeavesTheWindowAlone) {
  // Runs on the calling thread, so the events can be read at once without polling.
  deliver_wake_intent(*app_, NuvraWakeIntent{.source = NuvraWakeSource::kGlobalShortcut,
                                             .target = NuvraWakeTarget::kQuickEntry,
                                             .focus = true});
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  // The opened event has to come before the wake request.
  EXPECT_EQ(events[0].event, kWorkBarOpenedEvent);
  EXPECT_EQ(events[0].payload_json, "{}");
  EXPECT_EQ(events[1].event, kWakeRequestedEvent);
  EXPECT_EQ(events[1].payload_json,
            R"({"source":"global-shortcut","target":"quick-entry","focus":true})");
  // The intent asks for focus, yet for the quick-entry target that must not show or focus the main
  // window.
  EXPECT_TRUE(reveals().empty());
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
