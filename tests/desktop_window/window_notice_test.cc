// The windowed shell's system notifications under a private X display with no session bus and
// so no notification daemon: a notice that could not be shown is reported as such, and the
// delivery does not count it as sent nor hand it to the head-less sink instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_lifecycle/background_notice.h"
#include "desktop_shell.h"
#include "main/shell/shell.h"
#include "testing/test_environment.h"
#include "utils/logging.h"

namespace nuvra::shell {
namespace {

namespace fs = std::filesystem;
namespace dl = desktop_lifecycle;
using ::testing::StartsWith;

class WindowNoticeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    desktop::keep_web_view_data_in(temp_path(), env_);
    // A bus address nobody listens on: no daemon can be reached, none is started.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_path() / "no-bus").string());
  }
};

TEST_F(WindowNoticeTest, ANotificationNoDaemonShowedIsAnError) {
  if (!has_display()) {
    if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    FAIL() << "no display: run this test under scripts/with-xvfb";
  }
  WindowConfig main;
  main.label = "main";
  main.title = "Nuvra";
  main.url = "about:blank";
  main.visible = false;
  auto built =
      ShellBuilder().kind(ShellKind::kWindowed).config(ShellConfig{"nuvra", {main}}).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<Shell> shell = std::move(*built);

  auto notices = shell->state<dl::NoticeShell>();
  ASSERT_NE(notices, nullptr) << "the windowed shell registers its notifier";
  ASSERT_TRUE(notices->main_window_visible_and_focused);
  ASSERT_TRUE(notices->show_notification);
  // A hidden main window never holds a notice back.
  EXPECT_FALSE(notices->main_window_visible_and_focused());
  EXPECT_EQ(notices->take_back_after, std::chrono::seconds(10));

  Status shown = notices->show_notification({"Chat completed: Plan", "The answer is ready."});
  ASSERT_FALSE(shown) << "a notification nobody showed counted as shown";
  EXPECT_THAT(shown.error().text(), StartsWith("the notification was not shown: "));

  // Through the delivery: the failure is logged there, and nothing lands in the sink, which
  // belongs to the head-less program only.
  const dl::NoticePlaces places{temp_path() / "notices", temp_path() / "sink"};
  const nuvra::log::CaptureSink logged;
  bool made = false;
  dl::deliver_background_notice(
      notices, places,
      [&] {
        made = true;
        return dl::NoticeContent{"Chat failed: Plan", "Open Nuvra to see what happened."};
      },
      "chat", boost::json::object{{"chatSessionId", "s1"}}, "Failed");
  EXPECT_TRUE(made);
  EXPECT_FALSE(fs::exists(places.sink_dir));
  // One warning, in the words `make run` keeps to its log file.
  std::vector<std::string> warned;
  for (const nuvra::log::Record& record : logged.records()) {
    if (record.level == nuvra::log::Level::kWarn) warned.push_back(record.message);
  }
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(logged.lines());
  EXPECT_THAT(warned[0],
              StartsWith("[BackgroundNotice] failed to send Failed: the notification was not "
                         "shown: "));
}

}  // namespace
}  // namespace nuvra::shell
