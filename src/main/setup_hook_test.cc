// Tests for the setup hook on a head-less shell: the main window after a start for background
// work, the "[StartupPerf]" figure, the application-handle cells and the shell's handle.
#include "main/setup_hook.h"

#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "main/shell/shell.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "testing/threads.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/runtime_asio.h"
#include "wiring/app_migrations.h"

namespace nuvra::desktop {
namespace {

using namespace std::chrono_literals;

struct Probe {
  int value = 7;
};

// The ids of the threads there were while statics were made, before any test (and so any
// start-up work) ran.
const std::set<std::string> kThreadsAtStart = nuvra::testing::thread_ids_for_baseline();

// The threads alive now that were not there at the start, each as "<id> <name>".
std::vector<std::string> threads_begun_since_start() {
  std::vector<std::string> begun;
  for (const nuvra::testing::LiveThread& t : nuvra::testing::live_threads()) {
    if (!kThreadsAtStart.contains(t.id)) begun.push_back(t.id + " " + t.name);
  }
  return begun;
}

class SetupHookTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    // As the program does before its first open: the start-up tasks read app.db.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Each test ends the way the program does: the start-up work its hook began is stopped and
  // joined, so none of it runs on into the next test or into the destruction of statics.
  void TearDown() override {
    end_desktop_work(nullptr, nullptr);
    desktop_lifecycle::app_quitting().store(false);
  }

  // Ends the shell as the program does: the hook's handle and desktop state let go of it first,
  // since work the hook started (the work bar's start-up) may still be asking them.
  using BuiltShell = std::unique_ptr<shell::Shell, std::function<void(shell::Shell*)>>;

  // A head-less shell whose setup hook is the desktop's, with the main window configured.
  BuiltShell build(const DesktopLaunchOptions& options, bool with_main = true,
                   std::vector<shell::WindowConfig> more_windows = {}) {
    shell::ShellConfig config;
    if (with_main) config.windows.push_back(shell::WindowConfig{.label = "main"});
    for (auto& w : more_windows) config.windows.push_back(std::move(w));
    shell::ShellBuilder builder;
    builder.kind(shell::ShellKind::kHeadless)
        .config(config)
        .manage(probe_)
        .event_sink([this](const shell::EmittedEvent& e) { events_.push_back(e); })
        .setup([this, options](shell::Shell& shell) {
          app_ = std::make_shared<ShellAppHandle>(shell);
          return run_desktop_setup(shell, app_, options);
        });
    auto shell = builder.build();
    EXPECT_TRUE(shell) << shell.error().text();
    auto release = [this](shell::Shell* s) {
      release_shell(*s, app_.get());
      delete s;
    };
    return BuiltShell(shell ? shell->release() : nullptr, release);
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<ShellAppHandle> app_;
  std::vector<shell::EmittedEvent> events_;
};

struct WindowCase {
  std::string name;
  bool background_work;
  bool launch_at_login;
  bool visible_after;
  friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class SetupWindowTest : public SetupHookTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SetupWindowTest, BackgroundWorkLeavesTheMainWindowHidden) {
  const WindowCase& c = GetParam();
  // A computer-use overlay the window layer still shows from before is hidden in every start.
  auto shell = build({.started_at = std::chrono::steady_clock::now(),
                      .launch_at_login = c.launch_at_login,
                      .background_work = c.background_work},
                     true, {shell::WindowConfig{.label = "computer-use-overlay", .visible = true}});
  ASSERT_NE(shell, nullptr);
  auto main = shell->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->visible, c.visible_after);
  auto overlay = shell->window("computer-use-overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->visible);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupWindowTest,
                         ::testing::Values(WindowCase{"plain", false, false, true},
                                           // The default start at login stays in the background.
                                           WindowCase{"launch_at_login", false, true, false},
                                           WindowCase{"background_work", true, false, false},
                                           WindowCase{"both", true, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SetupHookTest, StartupPerfCountsFromTheProcessStart) {
  log::CaptureSink capture("info");
  auto shell = build({.started_at = std::chrono::steady_clock::now() - 250ms});
  ASSERT_NE(shell, nullptr);

  std::optional<std::uint64_t> elapsed;
  for (const log::Record& r : capture.records()) {
    constexpr std::string_view kKey = "elapsed_ms=";
    if (!r.message.starts_with("[StartupPerf] ")) continue;
    EXPECT_EQ(r.target, kDesktopLogTarget);
    auto at = r.message.find(kKey);
    ASSERT_NE(at, std::string::npos) << r.message;
    std::uint64_t ms = 0;
    const char* begin = r.message.data() + at + kKey.size();
    auto [end, error] = std::from_chars(begin, r.message.data() + r.message.size(), ms);
    ASSERT_EQ(error, std::errc()) << r.message;
    EXPECT_EQ(end, r.message.data() + r.message.size()) << r.message;
    EXPECT_FALSE(elapsed) << "a second [StartupPerf] line";
    elapsed = ms;
  }
  ASSERT_TRUE(elapsed);
  EXPECT_GE(*elapsed, 250u);
  EXPECT_LT(*elapsed, 60'000u);

  // A start with nothing to clean: the payload check says it was skipped (no payload ships
  // with the test program) and counts from the hook's own start, and neither plugin pass has
  // anything to report.
  std::vector<std::string> payload;
  for (const log::Record& r : capture.records()) {
    EXPECT_FALSE(r.message.starts_with("[Plugins]")) << r.message;
    if (r.message.starts_with("[RuntimePayload] startup ")) payload.push_back(r.message);
  }
  ASSERT_EQ(payload.size(), 1u);
  constexpr std::string_view kSkipped =
      "[RuntimePayload] startup skipped: bundled payload resource not available, "
      "setup_elapsed_ms=";
  ASSERT_TRUE(payload[0].starts_with(kSkipped)) << payload[0];
  std::uint64_t setup_ms = 0;
  const char* digits = payload[0].data() + kSkipped.size();
  auto [end, error] = std::from_chars(digits, payload[0].data() + payload[0].size(), setup_ms);
  EXPECT_EQ(error, std::errc()) << payload[0];
  EXPECT_EQ(end, payload[0].data() + payload[0].size()) << payload[0];
  EXPECT_LT(setup_ms, *elapsed - 200) << "counted from the process start";
}

TEST_F(SetupHookTest, AMissingMainWindowIsLoggedAndTheHookStillSucceeds) {
  log::CaptureSink capture("warn");
  auto shell = build({.started_at = std::chrono::steady_clock::now(), .background_work = true},
                     /*with_main=*/false);
  ASSERT_NE(shell, nullptr);
  // Work the hook starts on other threads (the warm worker, the bridge) may warn too.
  std::vector<std::string> lifecycle;
  for (const log::Record& r : capture.records()) {
    if (r.message.starts_with("[DesktopLifecycle]") &&
        !r.message.starts_with("[DesktopLifecycle] native Windows Nuvra Work Bar")) {
      lifecycle.push_back(r.message);
    }
  }
  ASSERT_EQ(lifecycle.size(), 1u) << ::testing::PrintToString(lifecycle);
  EXPECT_TRUE(
      lifecycle[0].starts_with("[DesktopLifecycle] failed to stay hidden for background work: "));
}

TEST_F(SetupHookTest, TheHookFillsTheApplicationHandleCells) {
  auto shell = build({.started_at = std::chrono::steady_clock::now()});
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(remembered_app_handle(), app_);
  const auto personal = personal_agent_app_handle();
  ASSERT_NE(personal, nullptr);

  // The general cell takes every new handle; the personal-agent cell keeps its first.
  auto other = std::make_shared<invoke::RecordingAppHandle>();
  remember_app_handle(other);
  remember_personal_agent_app_handle(other);
  EXPECT_EQ(remembered_app_handle(), other);
  EXPECT_EQ(personal_agent_app_handle(), personal);
}

// The hook's work on other threads outlives the shell: once it has ended, the handle finds no
// state and sends nothing instead of reading the freed shell.
TEST_F(SetupHookTest, AnEndedShellIsReachedNoMoreThroughTheHandle) {
  auto shell = build({.started_at = std::chrono::steady_clock::now()});
  ASSERT_NE(shell, nullptr);
  ASSERT_EQ(app_->state<Probe>(), probe_);
  auto desktop = app_->state<desktop_lifecycle::DesktopShell>();
  ASSERT_NE(desktop, nullptr);
  shell.reset();
  EXPECT_EQ(app_->state<Probe>(), nullptr);
  EXPECT_FALSE(app_->emit("desktop://wake-requested", "{}"));
  // A thread already holding the desktop state gets refusals, not the freed shell.
  EXPECT_FALSE(desktop->window_state("main"));
  EXPECT_FALSE(desktop->show_window("main", false));
}

TEST_F(SetupHookTest, TheShellHandleReachesTheShellUntilDetached) {
  auto shell = build({.started_at = std::chrono::steady_clock::now()});
  ASSERT_NE(shell, nullptr);
  // The set-up announced its own state first; only the event sent here counts.
  events_.clear();
  ASSERT_TRUE(app_->emit("desktop://wake-requested", R"({"source":"test"})"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, "desktop://wake-requested");
  EXPECT_EQ(app_->state<Probe>(), probe_);

  app_->detach();
  EXPECT_FALSE(app_->emit("desktop://wake-requested", "{}"));
  EXPECT_EQ(app_->state<Probe>(), nullptr);
  EXPECT_EQ(events_.size(), 1u);
}

// The program ends while the work its start began is still under way (the projection prewarm
// not yet due, the warm worker's launch, the adapter scan, the status file's task):
// when the exit returns no thread of that work is left to run into the destruction of statics.
TEST_F(SetupHookTest, TheExitLeavesNoThreadOfTheStartupWorkRunning) {
  {
    auto shell = build({.started_at = std::chrono::steady_clock::now()});
    ASSERT_NE(shell, nullptr);
  }
  end_desktop_work(nullptr, nullptr);
  const std::vector<std::string> left = threads_begun_since_start();
  desktop_lifecycle::app_quitting().store(false);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// A listener and a timer made on the shared runtime's event loop, as the phone link's listener
// and a sign-in's callback task keep them in the shell's states; notes whether the runtime
// still ran when it ended.
struct LoopListener {
  explicit LoopListener(std::shared_ptr<std::optional<bool>> ended_while_running)
      : ended_while_running(std::move(ended_while_running)) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                  0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    timer.expires_after(1h);
  }
  ~LoopListener() { *ended_while_running = runtime::Runtime::shared().running(); }

  std::shared_ptr<std::optional<bool>> ended_while_running;
  boost::asio::ip::tcp::acceptor acceptor{runtime::asio_context()};
  boost::asio::steady_timer timer{runtime::asio_context()};
};

// The exit's stop of the shared runtime destroys its event loop, so what the shell's states made
// on it ends before that stop, not with the shell after it.
TEST_F(SetupHookTest, TheShellsStatesEndBeforeTheExitStopsTheRuntime) {
  // An earlier test of this process may have ended the way the program does.
  runtime::Runtime::shared().start();
  auto ended_while_running = std::make_shared<std::optional<bool>>();
  auto built = shell::ShellBuilder()
                   .kind(shell::ShellKind::kHeadless)
                   .manage(std::make_shared<LoopListener>(ended_while_running))
                   .build();
  ASSERT_TRUE(built) << built.error().text();
  std::unique_ptr<shell::Shell> shell = std::move(*built);
  ASSERT_NE(shell->state<LoopListener>(), nullptr);
  auto app = std::make_shared<ShellAppHandle>(*shell);

  end_desktop_work(shell.get(), app.get());
  shell.reset();
  runtime::Runtime::shared().start();
  ASSERT_TRUE(ended_while_running->has_value()) << "the state outlived the shell";
  EXPECT_TRUE(**ended_while_running) << "the state ended after the runtime had stopped";
}

TEST(ElapsedMsTest, WholeMillisecondsAndNeverNegative) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  struct Case {
    std::chrono::nanoseconds delta;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{0ns, 0}, Case{999'999ns, 0}, Case{1'999'999ns, 1},
                        Case{2'500'000'000ns, 2500}, Case{-5ms, 0}}) {
    EXPECT_EQ(elapsed_ms(t0, t0 + c.delta), c.expected) << c.delta.count();
  }
}

}  // namespace
}  // namespace nuvra::desktop
