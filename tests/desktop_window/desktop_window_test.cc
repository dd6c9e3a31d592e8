// The desktop program's own window under a private X display: its embedded entry page asks the
// program for the operations system mode, says what it means for the user and tells the program
// what it shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "desktop_shell.h"
#include "domain/operations/system_mode.h"
#include "invoke/command_table.h"
#include "invoke/invocation.h"
#include "main/context/application_context.h"
#include "main/shell/shell.h"
#include "storage/cache_governance.h"
#include "testing/test_environment.h"
#include "utils/runtime.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {
namespace {

namespace fs = std::filesystem;
namespace ops = domain::operations;

constexpr int kTimedOut = 124;
constexpr auto kTimeLimit = std::chrono::seconds(20);
constexpr std::string_view kShownEvent = "nuvra://entry-page-shown";

// Ends the loop with kTimedOut unless cancelled first.
class Watchdog {
 public:
  explicit Watchdog(shell::Shell& shell)
      : thread_([this, &shell] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, kTimeLimit, [this] { return done_; })) shell.quit(kTimedOut);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// What the page told the program it shows, and from where.
struct Shown {
  std::string window;
  std::string origin;
  std::string event;
  std::string line;
};

// The system mode file as the case leaves it before start-up; nullopt leaves none.
struct ModeCase {
  std::string name;
  std::optional<std::string> file_text;
  // The line the page must show: whole, or its start when `prefix_only`.
  std::string line;
  bool prefix_only = false;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class DesktopWindowTest : public nuvra::testing::TestEnvironment,
                          public ::testing::WithParamInterface<ModeCase> {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    keep_web_view_data_in(temp_path(), env_);
  }
};

// As the program ends: the shared runtime stopped and the storage housekeeping waited for, once
// for the process.
class ProgramEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    runtime::Runtime::shared().stop();
    storage::wait_for_storage_housekeeping();
  }
};
const auto* const kProgramEnd = ::testing::AddGlobalTestEnvironment(new ProgramEnd);

TEST_P(DesktopWindowTest, EntryPageShowsTheSystemModeItAsked) {
  if (!shell::has_display()) {
    // Only a machine without Xvfb may skip; in CI the display must be there.
    if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    FAIL() << "no display: run this test under scripts/with-xvfb";
  }
  const ModeCase& c = GetParam();
  if (c.file_text) {
    const fs::path path = ops::operations_system_mode_path();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *c.file_text;
  }

  // The program's own commands, registered as the program registers them, plus a listener for
  // the page's event, which the grants of the main window must let through as well.
  invoke::CommandTable table;
  ASSERT_TRUE(wiring::register_command_families(table).empty());
  std::atomic<shell::Shell*> running{nullptr};
  std::mutex shown_mutex;
  std::optional<Shown> shown;
  Status listening = table.add(
      "plugin:event|emit", invoke::CommandMode::kSync, [&](invoke::Invocation&& invocation) {
        Shown seen{.window = invocation.webview.window_label.value_or(""),
                   .origin = invocation.access.origin};
        const auto* args = std::get_if<boost::json::value>(&invocation.payload);
        if (args != nullptr && args->is_object()) {
          const auto& object = args->as_object();
          if (const auto* event = object.if_contains("event"); event && event->is_string()) {
            seen.event = std::string(event->as_string());
          }
          const auto* payload = object.if_contains("payload");
          if (payload && payload->is_object()) {
            const auto* line = payload->as_object().if_contains("line");
            if (line && line->is_string()) seen.line = std::string(line->as_string());
          }
        }
        {
          std::lock_guard lock(shown_mutex);
          shown = std::move(seen);
        }
        invocation.resolver.resolve("null");
        running.load()->quit(0);
      });
  ASSERT_TRUE(listening) << listening.error().text();

  auto built = build_desktop_shell(table, [&running](shell::Shell& shell) { running = &shell; });
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<shell::Shell> shell = std::move(built->shell);
  const auto app = built->app;
  ASSERT_FALSE(shell->headless());

  int code;
  {
    Watchdog watchdog(*shell);
    code = shell->run();
  }
  if (*app) (*app)->detach();

  ASSERT_NE(code, kTimedOut) << "the entry page did not tell what it shows within "
                             << kTimeLimit.count() << " s";
  EXPECT_EQ(code, 0);
  std::lock_guard lock(shown_mutex);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->window, "main");
  EXPECT_TRUE(shown->origin.starts_with(std::string(context::kApplicationScheme) + "://"))
      << shown->origin;
  EXPECT_EQ(shown->event, kShownEvent);
  if (c.prefix_only) {
    EXPECT_TRUE(shown->line.starts_with(c.line)) << shown->line;
  } else {
    EXPECT_EQ(shown->line, c.line);
  }
}

// A user whose locale writes the decimal point as a comma: the window takes the locale for its
// messages, and the numbers the desktop reads and writes keep their point ("1.50" is 1.5).
class DesktopLocaleTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    keep_web_view_data_in(temp_path(), env_);
  }
};

TEST_F(DesktopLocaleTest, NumbersKeepTheirPointUnderALocaleThatWritesAComma) {
  if (!shell::has_display()) FAIL() << "no display: run this test under scripts/with-xvfb";
  // The locale is compiled into the test's own folder, so the machine needs no generated ones.
  const fs::path locales = temp_path() / "locales";
  fs::create_directories(locales);
  const std::string compile =
      "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
  env_.set("LOCPATH", locales.string());
  env_.set("LC_ALL", "de_DE.UTF-8");

  invoke::CommandTable table;
  auto built = build_desktop_shell(table);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_FALSE(built->shell->headless());

  // The user's locale was taken for messages, and numbers stayed in the C form.
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  ASSERT_NE(messages, nullptr);
  EXPECT_STREQ(messages, "de_DE.UTF-8");
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  char* end = nullptr;
  const char* text = "1.50";
  EXPECT_EQ(std::strtod(text, &end), 1.5);
  EXPECT_EQ(end, text + 4);
  built->shell.reset();
  std::setlocale(LC_ALL, "C");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DesktopWindowTest,
    ::testing::Values(
        // The usual mode needs no line; one that keeps changes from being saved says so.
        ModeCase{"no_file", std::nullopt, ""},
        ModeCase{"off", ops::render_operations_system_mode({.read_only = false}), ""},
        ModeCase{"on", ops::render_operations_system_mode({.read_only = true}),
                 "Nuvra is in read-only mode: chats and provider settings cannot be saved now."},
        // A mode the program cannot read is said to be unknown with its error, never taken as
        // the usual one.
        ModeCase{
            "unreadable", "{ not json",
            "Nuvra could not tell whether it may save changes (解析 system mode 失败: ", true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nuvra::desktop
