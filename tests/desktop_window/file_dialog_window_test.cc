// The desktop program's file dialog under a private X display: a page's save call shows GTK's
// file chooser over the main window, a user types a name into it and saves, and the call answers
// the chosen path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "desktop_shell.h"
#include "invoke/command_table.h"
#include "main/shell/shell.h"
#include "platform/desktop_windows/desktop_windows.h"
#include "storage/cache_governance.h"
#include "testing/test_environment.h"
#include "utils/runtime.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exit code the driver thread passes to quit() when it gives up, so the test can tell a timeout
// from the 0 the reply callback passes.
constexpr int kTimedOut = 124;
constexpr std::string_view kTitle = "Save the notes";

class FileDialogWindowTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    keep_web_view_data_in(temp_path(), env_);
  }
};

// Torn down once, after the last test of the process: the shared runtime is stopped first, then
// pending storage housekeeping is waited for.
class ProgramEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    runtime::Runtime::shared().stop();
    storage::wait_for_storage_housekeeping();
  }
};
// The initializer runs before main, so the environment is registered before the tests start;
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kProgramEnd = ::testing::AddGlobalTestEnvironment(new ProgramEnd);

// The shown top-level window with the title, once it is there.
std::optional<platform::WindowHandle> wait_for_window(std::string_view title) {
  // Polls every 100 ms for up to 20 s and returns nullopt when the time is up. The title must
  // match exactly and the window must be visible, since a window can exist before it is shown.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    for (platform::WindowHandle w : platform::top_level_windows()) {
      if (platform::window_title(w) == title && platform::is_window_visible(w)) return w;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Keys as a user presses them: Ctrl+A over the name, the new name, then Enter.
std::vector<platform::InputRecord> type_name_and_save(std::string_view name) {
  using K = platform::InputRecord::Kind;
  // Key 17 goes down before A and up after it, so the two form one chord; if it stayed down, the
  // name's characters would arrive as shortcuts.
  std::vector<platform::InputRecord> keys = {
      {K::kKeyDown, 17}, {K::kKeyDown, 'A'}, {K::kKeyUp, 'A'}, {K::kKeyUp, 17}};
  // Each char becomes one unit, pressed and released, so the name must be plain ASCII. For
  // "chosen.md" that is 9 × 2 = 18 records, 24 with the 4 before and the 2 after.
  for (char c : name) {
    keys.push_back({K::kUnitDown, static_cast<std::uint16_t>(c)});
    keys.push_back({K::kUnitUp, static_cast<std::uint16_t>(c)});
  }
  keys.push_back({K::kKeyDown, 13});
  keys.push_back({K::kKeyUp, 13});
  return keys;
}

TEST_F(FileDialogWindowTest, ASaveCallShowsTheChooserAndAnswersThePathTheUserChose) {
  ASSERT_TRUE(shell::has_display()) << "run this test under scripts/with-xvfb";
  const fs::path folder = temp_path() / "notes";
  fs::create_directories(folder);

  invoke::CommandTable table;
  ASSERT_TRUE(wiring::register_command_families(table).empty());
  std::atomic<shell::Shell*> running{nullptr};
  auto built = build_desktop_shell(table, [&running](shell::Shell& shell) { running = &shell; });
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<shell::Shell> shell = std::move(built->shell);
  ASSERT_FALSE(shell->headless());

  // Guards answer and driver_failure, which the reply callback, the driver thread and the test
  // thread share.
  std::mutex mutex;
  std::optional<std::pair<bool, std::string>> answer;
  std::string driver_failure;
  // The user's part runs on its own thread because shell->run() holds the test thread until
  // something calls quit().
  std::thread driver([&] {
    const boost::json::object args{
        {"options",
         boost::json::object{{"title", kTitle}, {"defaultPath", (folder / "draft.md").string()}}}};
    shell->invoke(shell::InvokeRequest{.window_label = "main",
                                       .command = "plugin:dialog|save",
                                       .args = boost::json::serialize(args),
                                       .origin = "nuvra://localhost/index.html"},
                  shell::InvokeReply("plugin:dialog|save", [&](bool ok, std::string json) {
                    {
                      std::lock_guard lock(mutex);
                      answer.emplace(ok, std::move(json));
                    }
                    // Called after the answer is stored and the lock released, so the answer is
                    // already there when run() returns.
                    shell->quit(0);
                  }));
    const std::optional<platform::WindowHandle> dialog = wait_for_window(kTitle);
    if (!dialog) {
      std::lock_guard lock(mutex);
      driver_failure = "no dialog titled \"" + std::string(kTitle) + "\" showed";
      shell->quit(kTimedOut);
      return;
    }
    // Keys go to the window that has the focus, so the dialog is brought forward and given half a
    // second before typing starts.
    platform::set_foreground_window(*dialog);
    std::this_thread::sleep_for(500ms);
    const auto keys = type_name_and_save("chosen.md");
    // A short count is only recorded; the wait below still runs and ends the loop.
    if (platform::send_input_records(keys) != keys.size()) {
      std::lock_guard lock(mutex);
      driver_failure = "the keys were not all taken";
    }
    // The answer ends the loop; a dialog that never answers fails the test here.
    for (int i = 0; i < 200; ++i) {
      {
        // Checked 200 times, 100 ms apart, so the driver waits about 20 s before it quits the loop
        // with kTimedOut.
        std::lock_guard lock(mutex);
        if (answer) return;
      }
      std::this_thread::sleep_for(100ms);
    }
    shell->quit(kTimedOut);
  });
  const int code = shell->run();
  // The driver captures this function's locals by reference, so it must end before they are
  // destroyed.
  driver.join();
  if (*built->app) (*built->app)->detach();

  std::lock_guard lock(mutex);
  // Checked ahead of the exit code, and without stopping the test, so the driver's own reason is
  // printed beside a timeout.
  EXPECT_EQ(driver_failure, "");
  ASSERT_NE(code, kTimedOut) << "the dialog's answer did not come";
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->first) << answer->second;
  // The answer is JSON text, so the expected path is serialized too, quotes included. The folder
  // comes from defaultPath; only draft.md was typed over.
  EXPECT_EQ(answer->second,
            boost::json::serialize(boost::json::value((folder / "chosen.md").string())));
}

}  // namespace
}  // namespace nuvra::desktop
