// A real windowed shell: its page, served from an in-memory asset table under a content
// security policy, calls commands through the bridge and reports what it saw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "main/assets/asset_provider.h"
#include "main/assets/asset_resolver.h"
#include "main/shell/shell.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

// Last, and its macros that clash with names of ours undone.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace nuvra::assets {
// Puts a real shell on an X display inside a gtest process. In the first test the page's commands
// run through an access check and then a handler, and the loop ends when the page sends `report`
// or when a watchdog gives up; the exit code tells the two apart. Hooks, handler and test body
// share locals by reference, so those locals are declared before the shell and outlive it. The
// second test builds a shell and calls its desktop facilities directly, without running the loop.
const AssetTable& shell_window_asset_table();
}

namespace nuvra::shell {
namespace {

// Must differ from the 0 that `report` passes to quit, since run() returns whichever code ended
// the loop.
constexpr int kTimedOut = 124;
constexpr auto kTimeLimit = std::chrono::seconds(20);

// Ends the loop with kTimedOut unless cancelled first.
class Watchdog {
 public:
  // The shell is held by reference, so it has to outlive this object.
  explicit Watchdog(Shell& shell)
      : thread_([this, &shell] {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wakeups and a done_ set before the wait begins. wait_for
          // returns its final value, so false means the limit passed with done_ still unset.
          if (!cv_.wait_for(lock, kTimeLimit, [this] { return done_; })) shell.quit(kTimedOut);
        }) {}
  // Joining is required: destroying a joinable std::thread terminates the process, and the thread
  // may still be using the shell.
  ~Watchdog() {
    {
      // Set under the mutex so the change cannot fall between the thread's check of done_ and its
      // going to sleep, which would lose the notification.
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
  // Declared last because members are built in declaration order: the thread uses the mutex, the
  // condition variable and the flag as soon as it starts.
  std::thread thread_;
};

class ShellWindowTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The web view keeps its data under these; keep it in the test's folder.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      // Each folder is named after its variable, so the four never share one.
      std::filesystem::path folder = temp_path() / name;
      std::filesystem::create_directories(folder);
      env_.set(name, folder.string());
    }
  }
};

TEST_F(ShellWindowTest, PageInvokesAndReportsBack) {
  if (!has_display()) {
    // Only a machine without Xvfb may skip; in CI the display must be there.
    if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    // Reached when NUVRA_XVFB_MISSING is unset, or when CI is set to any value, even an empty one.
    FAIL() << "no display: run this test under scripts/with-xvfb";
  }

  // script-src has no 'unsafe-inline', so the web view refuses inline scripts; the nuvra: scheme
  // is allowed through default-src for other kinds of request.
  assets::PolicyConfig policy{"default-src 'self' nuvra:; script-src 'self'", {}};
  auto resolver = std::make_shared<assets::AssetResolver>(
      assets::AssetProvider(assets::shell_window_asset_table()), policy);

  WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "shell window test";
  main_window.width = 640;
  main_window.height = 480;

  int setup_runs = 0;
  bool setup_saw_window = false;
  // Null until setup stores the shell. Atomic because the detached `emit_ping` thread reads it
  // too.
  std::atomic<Shell*> shell_ptr{nullptr};
  std::mutex report_mutex;
  std::string report;

  ShellBuilder builder;
  builder.kind(ShellKind::kWindowed)
      .assets(resolver)
      .config(ShellConfig{"nuvra", {main_window}})
      .setup([&](Shell& shell) -> Status {
        // Counted rather than flagged, so that the check repeated after run() would notice a
        // second call.
        ++setup_runs;
        setup_saw_window = shell.window("main").has_value();
        shell_ptr = &shell;
        return ok();
      })
      .access_check([](std::string_view window, std::string_view command) -> Status {
        // The handler has no branch for this name, so a call that got past this check would be
        // rejected with `unknown command forbidden`, a different text.
        if (command == "forbidden") {
          return fail("command `{}` is not granted to window `{}`", command, window);
        }
        return ok();
      })
      .invoke_handler([&](InvokeRequest request, InvokeReply reply) {
        // Refers into request, which the `echo` branch moves away; nothing reads the name after
        // that move.
        const std::string& command = request.command;
        if (command == "echo") {
          // Answered from another thread, as dispatched commands are.
          std::thread([request = std::move(request), reply] {
            const auto& args = std::get<std::string>(request.args);
            // The arguments are JSON text already and go in unquoted: `{"a":1}` from window `main`
            // gives `{"window":"main","args":{"a":1}}`.
            reply.resolve(R"({"window":")" + request.window_label + R"(","args":)" + args + "}");
          }).detach();
        } else if (command == "fail") {
          reply.reject(R"({"code":"nope"})");
        } else if (command == "bytes") {
          // get_if yields null when the arguments came as text, so that case becomes a rejection
          // instead of an exception.
          const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&request.args);
          if (bytes == nullptr) return reply.reject_text("expected bytes");
          int sum = std::accumulate(bytes->begin(), bytes->end(), 0);
          // Doubled braces are fmt's escape for literal ones; bytes 1, 2, 3 give
          // `{"size":3,"sum":6}`.
          reply.resolve(fmt::format(R"({{"size":{},"sum":{}}})", bytes->size(), sum));
        } else if (command == "emit_ping") {
          std::thread([&shell_ptr, reply] {
            // The text decodes to `");alert(1);("`, which would close a string literal if the
            // payload were pasted unescaped into a script. It has to arrive as plain data.
            Status sent =
                shell_ptr.load()->emit("test://ping", R"({"n":42,"text":"\");alert(1);(\""})");
            if (sent) {
              reply.resolve("null");
            } else {
              reply.reject_text(sent.error().text());
            }
          }).detach();
        } else if (command == "report") {
          {
            // Stored before quit, so the report is in place by the time run() returns; the lock is
            // released before replying.
            std::lock_guard lock(report_mutex);
            report = std::get<std::string>(request.args);
          }
          reply.resolve("null");
          shell_ptr.load()->quit(0);
        } else {
          reply.reject_text("unknown command " + command);
        }
      });

  auto built = builder.build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // Declared after the locals its callbacks refer to, so it is destroyed before them.
  std::unique_ptr<Shell> shell = std::move(*built);
  EXPECT_FALSE(shell->headless());
  // Already 1 here: setup runs inside build(), before the loop starts.
  EXPECT_EQ(setup_runs, 1);
  EXPECT_TRUE(setup_saw_window);

  int code;
  {
    // The inner scope ends the watchdog right after run() returns, while the shell still exists.
    Watchdog watchdog(*shell);
    code = shell->run();
  }
  ASSERT_NE(code, kTimedOut) << "the page did not report back within the time limit";
  EXPECT_EQ(code, 0);

  std::lock_guard lock(report_mutex);
  // An empty report, left when the loop ended some other way, is not valid JSON and stops the test
  // at the next line.
  auto parsed = json::parse(report);
  ASSERT_TRUE(parsed.has_value()) << report;
  ASSERT_TRUE(parsed->is_object()) << report;
  const auto& object = parsed->as_object();
  // contains comes first because at throws on a missing key.
  EXPECT_TRUE(object.contains("ok") && object.at("ok") == true) << report;
  EXPECT_EQ(setup_runs, 1);
}

// The windowed shell's system facilities: global shortcuts are key grabs on the X root window (a
// combination another client holds is a conflict), the tray is an application indicator, and
// the monitors carry their work areas.
TEST_F(ShellWindowTest, ShortcutsTrayAndMonitorsOfTheWindowedShell) {
  if (!has_display()) {
    if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    FAIL() << "no display: run this test under scripts/with-xvfb";
  }
  WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "facilities";
  auto built =
      ShellBuilder().kind(ShellKind::kWindowed).config(ShellConfig{"nuvra", {main_window}}).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // Refers into `built`, which keeps ownership until the test ends.
  Shell& shell = **built;

  // Another program holds Ctrl+Alt+K.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode k = XKeysymToKeycode(other, XStringToKeysym("k"));
  // Grabbed over a separate connection, because X reports a conflict only when a different client
  // holds the combination.
  XGrabKey(other, k, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // Waits until the server has handled the grab; left in the output buffer, it could lose to the
  // shell's own request.
  XSync(other, False);
  Status taken = shell.register_shortcut("Ctrl+Alt+K", {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("is held by another program"), std::string::npos)
      << taken.error().text();
  ASSERT_TRUE(shell.register_shortcut("Ctrl+Alt+J", {}));
  // The same combination in lower case counts as a duplicate, so the comparison ignores case.
  EXPECT_FALSE(shell.register_shortcut("ctrl+alt+j", {})) << "registered already";
  ASSERT_TRUE(shell.unregister_shortcut("Ctrl+Alt+J"));
  EXPECT_EQ(shell.register_shortcut("Ctrl+Frob", {}).error().text(),
            "invalid global shortcut `Ctrl+Frob`: unknown key `Frob`");
  XCloseDisplay(other);

  desktop_lifecycle::TraySpec tray{.id = "nuvra-background-runtime", .tooltip = "Nuvra"};
  tray.menu.push_back({.id = "quit-nuvra", .label = "Quit Nuvra", .accelerator = "CmdOrCtrl+Q"});
  ASSERT_TRUE(shell.create_tray(tray, {}, {}));
  // The bool tells whether an icon with that id exists; an unknown id gives false, not an error.
  EXPECT_EQ(shell.set_tray_visible("nuvra-background-runtime", false), Result<bool>(true));
  EXPECT_EQ(shell.set_tray_visible("other", false), Result<bool>(false));
  // A menu relabelled in place; no icon, no menu.
  tray.menu.front().label = "Quit Nuvra now";
  EXPECT_EQ(shell.set_tray_menu("nuvra-background-runtime", tray.menu), Result<bool>(true));
  EXPECT_EQ(shell.set_tray_menu("other", tray.menu), Result<bool>(false));

  auto monitors = shell.monitors();
  // Fatal, because the next lines index the first monitor.
  ASSERT_FALSE(monitors.empty());
  EXPECT_GT(monitors[0].area.width, 0u);
  EXPECT_GE(monitors[0].area.scale, 1.0);
  EXPECT_TRUE(shell.cursor_position());
}

}  // namespace
}  // namespace nuvra::shell
