// The session commands, the app state observation and text input and hotkeys through the real
// command table, against a loopback driver of the work bar, a shell that records its windows and
// a focused window the test decides.
#include "commands/computer_use/computer_use_commands.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "commands/computer_use/app_observation.h"
#include "commands/computer_use/clipboard_actions.h"
#include "commands/computer_use/coordinate_actions.h"
#include "commands/computer_use/fake_work_bar_driver.h"
#include "commands/computer_use/foreground_test_fake.h"
#include "commands/computer_use/session_approvals.h"
#include "commands/computer_use/text_actions.h"
#include "desktop_lifecycle/fake_desktop_shell.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/work_bar.h"
#include "domain/computer_use/session_lock.h"
#include "invoke/app_handle.h"
#include "platform/clipboard.h"
#include "platform/foreground_window.h"
#include "platform/override.h"
#include "platform/standin_root.h"
#include "storage_plane/roots.h"
#include "testing/commands/command_cases.h"
#include "testing/computer_use_approvals.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::computer_use {
namespace {

namespace fs = std::filesystem;
namespace dl = desktop_lifecycle;

// The target app's window; gedit runs as a child of this test program (target_app_pid).
const std::uint32_t kGeditPid = static_cast<std::uint32_t>(target_app_pid());

platform::ForegroundWindow gedit(std::string title = "notes.txt - gedit") {
  return platform::ForegroundWindow{std::move(title), kGeditPid, "/usr/bin/gedit",
                                    platform::ForegroundWindowRect{100, 50, 800, 600}};
}

constexpr const char* kObservation = R"({"ok":true,"observation":{"window":{"hwnd":"0x1",
  "processName":"gedit","processId":4242,"title":"notes.txt - gedit","windowSignature":"hwnd:0x1",
  "rect":{"x":100,"y":50,"width":800,"height":600},
  "driverSafety":{"risk":"none","processQueryLimitedAvailable":true}},
  "uiaTreeAvailable":true,"uiaRoot":{"elementId":"e0","controlType":50032,"name":"notes"},
  "uiaChildren":[{"elementId":"e1","localizedControlType":"edit","supportedPatterns":{"value":true},
  "keyboardFocusable":true},{"elementId":"  "}],"uiaChildCount":250}})";

// The driver answers one line.
std::string one_line(const char* json) { return bj::serialize(bj::parse(with_target_pid(json))); }

class ComputerUseCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    work_bar_.emplace(temp_path());
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(driver_.port()));
    env_.set("NUVRA_TEST_WORK_BAR_DRIVER_PORT", std::to_string(driver_.port()));
    harness().app().states().manage<dl::DesktopShell>(shell_);
    driver_.answer("desktop.permissions.probe",
                   R"({"ok":true,"driver":{"inputDesktop":{"available":true,"isDefault":true}}})");
    driver_.answer(
        "desktop.window.activate",
        R"({"ok":true,"activation":{"status":"activated","strategy":"set_foreground"}})");
    driver_.answer(
        "desktop.window.list",
        one_line(R"({"ok":true,"windows":[{"hwnd":"0x9","processName":"bash","processId":7},
                      {"hwnd":"0x1","processName":"gedit","processId":4242,"title":"notes.txt - gedit"}]})"));
    driver_.answer("desktop.window.observe", one_line(kObservation));
    driver_.answer(
        "desktop.text.input",
        R"({"ok":true,"textInput":{"strategy":"xtest_type","scalarCount":5},"receipt":{"verified":true}})");
    driver_.answer("desktop.hotkey.send", R"({"ok":true,"hotkey":{"strategy":"xtest_keys"}})");
    foreground_.set(gedit());
  }
  void TearDown() override {
    (void)call("computer_use_abort_session", R"({"input":{"reason":"test"}})");
    {
      std::lock_guard lock(caps::computer_use_store_mutex());
      caps::computer_use_store_slot().reset();
    }
    forget_session_approval_binding();
    forget_used_screenshot_approvals();
    work_bar_.reset();
    CommandTest::TearDown();
  }

  static bj::object boundary(bool with_pid = true) {
    bj::object b{{"mode", "target_window"},
                 {"appName", "gedit"},
                 {"windowTitle", "notes.txt - gedit"},
                 {"rect", {{"x", 100.4}, {"y", 50.5}, {"width", 800}, {"height", 600}}},
                 {"locked", true},
                 {"userVisible", true},
                 {"sessionId", "cus-1"}};
    if (with_pid) {
      b["bundleId"] = with_target_pid("windows:pid:4242");
      b["targetPid"] = target_app_pid();
    }
    return b;
  }
  static bj::object start_input(bj::object boundary, std::string session = "cus-1",
                                std::string caller = "chat") {
    return bj::object{{"sessionId", session},
                      {"caller", caller},
                      {"mode", "desktop"},
                      {"boundary", std::move(boundary)}};
  }
  testing::MustAnswer must_answer() {
    return [this](std::string_view command, bj::object args) {
      auto out = call(std::string(command), bj::serialize(args));
      EXPECT_TRUE(out.ok) << command << ": " << out.json;
      return out.ok ? bj::parse(out.json) : bj::value(nullptr);
    };
  }
  // The start's arguments with an approved approval.
  bj::object approved(bj::object input) {
    return testing::approved_session_start(must_answer(), input);
  }
  testing::CommandOutcome start_with(bj::object input) {
    return call("computer_use_start_session", bj::serialize(approved(std::move(input))));
  }
  bj::value start(bool with_pid = true) {
    auto out = start_with(start_input(boundary(with_pid)));
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? bj::parse(out.json) : bj::value(nullptr);
  }
  static std::string envelope(std::string capability, bj::value input, bool with_pid = true,
                              std::string request = "req-1") {
    return bj::serialize(bj::object{{"input",
                                     {{"requestId", request},
                                      {"capabilityId", capability},
                                      {"caller", "chat"},
                                      {"mode", "desktop"},
                                      {"input", input},
                                      {"confirmation",
                                       {{"confirmed", true},
                                        {"confirmedBy", "user"},
                                        {"confirmedAt", "unix-ms:1"},
                                        {"approvalRecordId", "appr-1"}}},
                                      {"interactionBoundary", boundary(with_pid)}}}});
  }
  bj::value act(std::string command, std::string capability, bj::value input, bool with_pid = true,
                std::string request = "req-1") {
    auto out = call(command, envelope(capability, input, with_pid, request));
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? bj::parse(out.json) : bj::value(nullptr);
  }
  // A window screenshot with an approval of its own.
  bj::value screenshot(bj::value input) {
    const bj::value asked = bj::parse(envelope("computer.window.screenshot", std::move(input)));
    const bj::object e = testing::approved_screenshot(must_answer(), asked.at("input").as_object());
    auto out = call("computer_use_observe_window_for_visual_fallback",
                    bj::serialize(bj::object{{"input", e}}));
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? bj::parse(out.json) : bj::value(nullptr);
  }
  bj::value observe(bool with_pid = true) {
    return act("computer_use_observe_app_state", "computer.app.state",
               bj::object{{"skipScreenshotEvidence", true}}, with_pid, "obs-1");
  }
  static std::string code_of(const bj::value& result) {
    const auto& e = result.at("error");
    return e.is_null() ? std::string() : std::string(e.at("code").as_string());
  }
  dl::FakeDesktopShell::Window overlay() {
    std::lock_guard lock(shell_->mutex);
    return shell_->windows.at(std::string(kOverlayWindow));
  }
  fs::path evidence_dir(std::string scope) {
    return storage_plane::observability_dir() / "private-evidence" / "computer-use" / scope;
  }

  FakeDriver driver_;
  std::optional<StandinWorkBarProgram> work_bar_;
  std::shared_ptr<dl::FakeDesktopShell> shell_ = std::make_shared<dl::FakeDesktopShell>();
  FakeForeground foreground_;
  platform::ScopedOverride<const platform::ForegroundWindows> foreground_override_{foreground_};
};

TEST_F(ComputerUseCommandsTest, SessionStartPauseAbortDriveTheOverlay) {
  const bj::value s = start();
  EXPECT_EQ(s.at("sessionId"), "cus-1");
  EXPECT_EQ(s.at("status"), "active");
  EXPECT_EQ(s.at("targetSignature").as_string(),
            with_target_pid("gedit|windows:pid:4242|notes.txt - gedit|pid=4242"));
  auto w = overlay();
  EXPECT_EQ(w.x, 92);
  EXPECT_EQ(w.y, 43);
  EXPECT_EQ(w.width, 816);
  EXPECT_EQ(w.height, 616);
  EXPECT_TRUE(w.state.visible);
  EXPECT_FALSE(w.spec.focused);
  EXPECT_TRUE(w.spec.always_on_top);
  EXPECT_EQ(w.spec.url, "index.html?standalone=computer-use-overlay");
  EXPECT_TRUE(shell_->shortcuts.contains("Esc"));
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
  ASSERT_FALSE(shell_->window_events.empty());
  EXPECT_EQ(shell_->window_events.back().label, kOverlayWindow);
  EXPECT_EQ(shell_->window_events.back().event, kSessionOverlayEvent);

  auto paused =
      call("computer_use_pause_session", R"({"input":{"sessionId":"cus-1","reason":"user"}})");
  ASSERT_TRUE(paused.ok) << paused.json;
  EXPECT_EQ(bj::parse(paused.json).at("status"), "paused");
  EXPECT_TRUE(overlay().state.visible);
  // A second start of another session meets this process's lock.
  auto other = start_with(start_input(boundary(), "cus-2"));
  EXPECT_TRUE(
      other.error().starts_with("Computer Use is already controlled by session cus-1 (pid "))
      << other.error();

  auto aborted = call("computer_use_abort_session", R"({"input":{"reason":"user_stop"}})");
  ASSERT_TRUE(aborted.ok) << aborted.json;
  const bj::value a = bj::parse(aborted.json);
  EXPECT_EQ(a.at("status"), "aborted");
  EXPECT_EQ(a.at("overlayVisible"), false);
  EXPECT_FALSE(overlay().state.visible);
  EXPECT_FALSE(shell_->shortcuts.contains("Esc"));
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
  ASSERT_FALSE(aborted.events.empty());
  EXPECT_EQ(aborted.events.back().event, kSessionOverlayEvent);
  auto after = call("computer_use_pause_session", R"({"input":{}})");
  EXPECT_EQ(bj::parse(after.json).at("status"), "aborted");
  EXPECT_FALSE(overlay().state.visible);
}

TEST_F(ComputerUseCommandsTest, EscapeAbortsTheSession) {
  start();
  dl::ShortcutHandler escape;
  {
    std::lock_guard lock(shell_->mutex);
    ASSERT_TRUE(shell_->shortcuts.contains("Esc"));
    escape = shell_->shortcuts.at("Esc");
  }
  escape("Esc", dl::ShortcutState::kReleased);
  EXPECT_EQ(caps::read_computer_use_session()->status, "active");
  escape("Esc", dl::ShortcutState::kPressed);
  const auto session = caps::read_computer_use_session();
  EXPECT_EQ(session->status, "aborted");
  EXPECT_EQ(session->reason, "escape_abort");
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
}

// The overlay sync after an Escape abort is work of the shared runtime: it ends the shortcut
// while the runtime runs, and a press once the program's stop has begun starts nothing that
// could run on into the exit.
TEST_F(ComputerUseCommandsTest, TheSyncAfterEscapeRunsOnlyWhileTheRuntimeRuns) {
  const auto escape_registered = [this] {
    std::lock_guard lock(shell_->mutex);
    return shell_->shortcuts.contains("Esc");
  };
  const auto show_overlay = [](bool shown) {
    std::lock_guard lock(caps::computer_use_store_mutex());
    caps::computer_use_store_slot()->overlay_visible = shown;
  };
  for (const bool stopped : {false, true}) {
    start();
    // The press hands its sync to the app that registered the shortcut; this one is shared.
    auto app = std::make_shared<invoke::RecordingAppHandle>();
    app->states().manage<dl::DesktopShell>(shell_);
    show_overlay(false);
    sync_escape_abort_shortcut(*app);
    show_overlay(true);
    sync_escape_abort_shortcut(*app);
    dl::ShortcutHandler escape;
    {
      std::lock_guard lock(shell_->mutex);
      ASSERT_TRUE(shell_->shortcuts.contains("Esc")) << stopped;
      escape = shell_->shortcuts.at("Esc");
    }
    if (stopped) runtime::Runtime::shared().stop();
    escape("Esc", dl::ShortcutState::kPressed);
    EXPECT_EQ(caps::read_computer_use_session()->status, "aborted") << stopped;
    if (!stopped) {
      EXPECT_TRUE(testing::eventually([&] { return !escape_registered(); }));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool still = escape_registered();
    runtime::Runtime::shared().start();
    EXPECT_TRUE(still) << "a sync ran after the runtime had stopped";
    sync_escape_abort_shortcut(*app);
  }
}

TEST_F(ComputerUseCommandsTest, StartRefusalsAndControlWithoutSession) {
  EXPECT_EQ(call("computer_use_abort_session", R"({"input":null})").json, "null");
  auto own = boundary();
  own["appName"] = "Nuvra";
  own.erase("bundleId");
  EXPECT_EQ(start_with(start_input(own)).error(), "computer_use_target_nuvra_surface_blocked");
  auto rectless = boundary(false);
  rectless.erase("rect");
  foreground_.set(gedit("another window"));
  EXPECT_EQ(start_with(start_input(rectless)).error(), "target_rect_unavailable");
  EXPECT_EQ(call("computer_use_start_session",
                 R"({"input":{"caller":"robot","mode":"desktop","boundary":{}}})")
                .error(),
            "invalid args `input` for command `computer_use_start_session`: unknown variant "
            "`robot`, expected one of `chat`, `workflow`, `project_action`, `quick_entry`, "
            "`companion`, `settings_test`");
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
  // A rectangle taken from the focused window when it is the target.
  foreground_.set(gedit());
  const bj::value s = [&] {
    auto out = start_with(start_input(rectless));
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? bj::parse(out.json) : bj::value(nullptr);
  }();
  EXPECT_EQ(bj::serialize(s.at("boundary").at("rect")),
            R"({"x":1E2,"y":5E1,"width":8E2,"height":6E2})");
  EXPECT_EQ(s.at("sessionId"), "cus-1");
  ASSERT_TRUE(call("computer_use_abort_session", R"({"input":{}})").ok);
  // No approval can name a session without an id; below the gate one is made up.
  bj::object unnamed = start_input(rectless);
  unnamed.erase("sessionId");
  auto input = read_session_start_input(unnamed);
  ASSERT_TRUE(input) << input.error().text();
  auto made = start_computer_use_session(harness().app(), *input);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->id.starts_with("computer-use-session-unix-ms-")) << made->id;
}

TEST_F(ComputerUseCommandsTest, TextInputRunsTheWholeFrame) {
  start();
  // The gate wants a fresh observation first.
  auto early = act("computer_use_input_text", "computer.text.input", bj::object{{"text", "hello"}});
  EXPECT_EQ(early.at("status"), "blocked");
  EXPECT_EQ(code_of(early), "missing_pre_observation");

  const bj::value observed = observe();
  ASSERT_EQ(observed.at("status"), "completed") << observed;
  EXPECT_EQ(observed.at("appState").at("stateId"), "win-uia:hwnd:0x1");
  EXPECT_EQ(observed.at("receipt").at("privateSummary"),
            "stateId=win-uia:hwnd:0x1; elements=2; relatedWindows=0");
  EXPECT_EQ(observed.at("evidenceRefs").as_array().size(), 0u);

  const std::string secret = "hunter2-secret";
  std::vector<std::string> types;
  driver_.on_request([&](const bj::value& r) {
    if (r.at("command") == "desktop.text.input") {
      // The overlay is out of the way while the keys go in.
      std::lock_guard lock(shell_->mutex);
      EXPECT_FALSE(shell_->windows.at(std::string(kOverlayWindow)).state.visible);
    }
  });
  const auto before = driver_.requests().size();
  const bj::value r = act("computer_use_input_text", "computer.text.input",
                          bj::object{{"text", secret}, {"submitAfterInput", true}});
  ASSERT_EQ(r.at("status"), "completed") << r;
  const auto sent = driver_.requests();
  std::vector<std::string> commands;
  for (std::size_t i = before; i < sent.size(); ++i)
    commands.emplace_back(sent[i].at("command").as_string());
  EXPECT_EQ(commands, (std::vector<std::string>{"desktop.permissions.probe",
                                                "desktop.window.activate", "desktop.text.input"}));
  EXPECT_EQ(sent[before + 1].at("payload"), (bj::object{{"source", "nuvra-desktop"},
                                                        {"windowTitleHint", "gedit"},
                                                        {"targetPid", target_app_pid()},
                                                        {"reason", "text_input"}}));
  EXPECT_EQ(sent.back().at("payload"), (bj::object{{"source", "nuvra-desktop"},
                                                   {"text", secret},
                                                   {"submitAfterInput", true},
                                                   {"sessionId", "cus-1"},
                                                   {"targetPid", target_app_pid()}}));
  const auto& receipt = r.at("receipt");
  EXPECT_EQ(receipt.at("action"), "text_input");
  EXPECT_EQ(receipt.at("verified"), true);
  EXPECT_EQ(receipt.at("blockerCode"), nullptr);
  EXPECT_EQ(receipt.at("strategy"), "xtest_type");
  EXPECT_EQ(receipt.at("targetSummary").as_string(), with_target_pid("pid=4242"));
  EXPECT_EQ(receipt.at("publicSummary"), "Typed text inside the confirmed Computer Use hot zone.");
  const std::string summary(receipt.at("privateSummary").as_string());
  EXPECT_TRUE(summary.starts_with(
      with_target_pid("5 unicode scalar values; submitAfterInput=true; strategy=xtest_type; "
                      "axTrust=unknown; sessionId=cus-1; targetActivation=status=activated; "
                      "strategy=set_foreground; app=gedit; bundle=windows:pid:4242; "
                      "targetVerification=verified=true; reasonCode=target_unchanged")))
      << summary;
  EXPECT_EQ(summary.find(secret), std::string::npos);
  const auto& refs = r.at("evidenceRefs").as_array();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_NE(refs[0].at("evidenceId"), refs[1].at("evidenceId"));
  EXPECT_EQ(receipt.at("preObservationRef"), refs[0].at("evidenceId"));
  EXPECT_EQ(receipt.at("postObservationRef"), refs[1].at("evidenceId"));
  EXPECT_EQ(r.at("approvalRecordId"), "appr-1");
  EXPECT_EQ(r.at("target").at("appName"), "gedit");
  // Both observations on disk, neither holding what was typed.
  int files = 0;
  for (const auto& e : fs::directory_iterator(evidence_dir("req-1"))) {
    ++files;
    const std::string text = testing::read_file(e.path());
    EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
    EXPECT_NE(text.find("\"kind\": \"gui_action_observation\""), std::string::npos);
  }
  EXPECT_EQ(files, 2);
  EXPECT_TRUE(overlay().state.visible);
  // The session keeps the freshness of the app state, not of the action.
  auto session = caps::read_computer_use_session();
  ASSERT_TRUE(session && session->last_observation);
  EXPECT_EQ(session->last_observation->kind, "gui_action_post");
}

TEST_F(ComputerUseCommandsTest, PayloadRefusalsAndDriverFailures) {
  start();
  observe();
  struct Case {
    std::string command, capability;
    bj::value input;
    std::string code, message;
  };
  const std::string big(4097 * 3, '\0');
  std::string chinese;
  for (int i = 0; i < 4097; ++i) chinese += "字";
  const Case cases[] = {
      {"computer_use_input_text", "computer.hotkey.send", bj::object{{"text", "x"}},
       "capability_mismatch", "computer_use_input_text only accepts computer.text.input."},
      {"computer_use_input_text", "computer.text.input", bj::object{{"text", " \t "}},
       "text_required", "Computer Use text input payload is invalid."},
      {"computer_use_input_text", "computer.text.input", bj::object{{"text", chinese}},
       "text_too_large", "Computer Use text input payload is invalid."},
      {"computer_use_input_text", "computer.text.input", bj::object{{"text", 5}},
       "解析 Computer Use text input 失败: invalid type: integer `5`, expected a string",
       "Computer Use text input payload is invalid."},
      {"computer_use_send_hotkey", "computer.hotkey.send",
       bj::object{{"key", "Esc"}, {"modifiers", bj::array{"shift"}}},
       "hotkey_modifiers_not_allowed", "Computer Use hotkey payload is invalid."},
      {"computer_use_send_hotkey", "computer.text.paste", bj::object{{"scope", "Session"}},
       "hotkey_scope_not_allowed", "Computer Use hotkey payload is invalid."},
  };
  for (const Case& c : cases) {
    const bj::value r = act(c.command, c.capability, c.input);
    EXPECT_EQ(r.at("status"), "blocked") << c.code;
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(r.at("error").at("message").as_string(), c.message);
  }
  // 4,096 characters of three bytes each are within the limit.
  chinese.resize(chinese.size() - 3);
  EXPECT_EQ(act("computer_use_input_text", "computer.text.input", bj::object{{"text", chinese}})
                .at("status"),
            "completed");

  driver_.answer("desktop.text.input",
                 R"({"ok":false,"error":"target_pid_mismatch","message":"another window"})");
  const bj::value refused =
      act("computer_use_input_text", "computer.text.input", bj::object{{"text", "x"}});
  EXPECT_EQ(refused.at("status"), "failed");
  EXPECT_EQ(code_of(refused), "target_pid_mismatch");
  EXPECT_EQ(refused.at("error").at("message"),
            "Computer Use stopped because another app or window intercepted the target point.");
  EXPECT_EQ(refused.at("receipt").at("actionPerformed"), false);
  EXPECT_EQ(refused.at("receipt").at("publicSummary"),
            "Failed to type text inside the confirmed Computer Use hot zone.");
  ASSERT_EQ(refused.at("evidenceRefs").as_array().size(), 1u);
  driver_.answer("desktop.text.input", "");  // closes without a word
  const bj::value lost =
      act("computer_use_input_text", "computer.text.input", bj::object{{"text", "x"}});
  EXPECT_EQ(code_of(lost), "os_event_failed");

  driver_.answer("desktop.window.activate",
                 R"({"ok":false,"error":"window_missing","message":"gone"})");
  const bj::value unactivated =
      act("computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "ENTER"}});
  EXPECT_EQ(unactivated.at("status"), "failed");
  EXPECT_EQ(code_of(unactivated), "window_missing");
  EXPECT_EQ(unactivated.at("error").at("message"), "gone");
  EXPECT_EQ(unactivated.at("evidenceRefs").as_array().size(), 0u);
  // Nothing was done, whatever the refusal's code says.
  for (const char* flag : {"targetMatched", "actionPerformed", "verified"}) {
    EXPECT_EQ(unactivated.at("receipt").at(flag), false) << flag;
  }
  EXPECT_EQ(unactivated.at("receipt").at("blockerCode"), "window_missing");
  EXPECT_TRUE(overlay().state.visible);
}

TEST_F(ComputerUseCommandsTest, PreflightRefusesBeforeTouchingTheSession) {
  start();
  auto out = call("computer_use_send_hotkey",
                  bj::serialize(bj::object{{"input",
                                            {{"requestId", "req-2"},
                                             {"capabilityId", "computer.hotkey.send"},
                                             {"caller", "chat"},
                                             {"mode", "desktop"},
                                             {"input", {{"key", "escape"}}},
                                             {"interactionBoundary", boundary()}}}}));
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value r = bj::parse(out.json);
  EXPECT_EQ(code_of(r), "preflight_needs_confirmation");
  EXPECT_TRUE(r.at("error").at("message").as_string().starts_with(
      "Computer Use active control action was not allowed by preflight. "
      "decision=NeedsConfirmation; missingSystemPermissions=[none]; "
      "reasons=[confirmation_required:"));
  EXPECT_EQ(caps::read_computer_use_session()->status, "active");
  EXPECT_EQ(call("computer_use_input_text", R"({"input":{"requestId":"r"}})").error(),
            "invalid args `input` for command `computer_use_input_text`: missing field "
            "`capabilityId`");
}

TEST_F(ComputerUseCommandsTest, AChangedTargetAbortsTheSession) {
  start(false);
  observe(false);
  EXPECT_EQ(
      act("computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "escape"}}, false)
          .at("status"),
      "completed");
  // The target loses the focus while a hotkey goes in: the action completes, unverified.
  driver_.on_request([&](const bj::value& r) {
    if (r.at("command") == "desktop.hotkey.send") foreground_.set(gedit("another window"));
  });
  const bj::value r =
      act("computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "return"}}, false);
  EXPECT_EQ(r.at("status"), "completed");
  EXPECT_EQ(r.at("receipt").at("verified"), false);
  EXPECT_EQ(r.at("receipt").at("blockerCode"), "post_action_target_verification_failed");
  EXPECT_EQ(caps::read_computer_use_session()->status, "aborted");
  EXPECT_FALSE(overlay().state.visible);
  // The request checks already refuse a boundary whose session is no longer active.
  const bj::value next =
      act("computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "escape"}}, false);
  EXPECT_EQ(code_of(next), "preflight_blocked");
  EXPECT_NE(next.at("error").at("message").as_string().find("active_session_required"),
            std::string::npos);

  // A target gone before the action aborts the session in the preflight.
  driver_.on_request(nullptr);
  foreground_.set(gedit());
  start(false);
  observe(false);
  foreground_.set(gedit("another window"));
  const bj::value moved =
      act("computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "escape"}}, false);
  EXPECT_EQ(moved.at("status"), "blocked");
  EXPECT_EQ(code_of(moved), "target_changed_abort");
  EXPECT_EQ(moved.at("error").at("message"),
            "Computer Use session was aborted because the active target changed: "
            "target_rect_unavailable.");
  EXPECT_FALSE(overlay().state.visible);
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
}

TEST_F(ComputerUseCommandsTest, AppStateObservationWithScreenshotEvidence) {
  start();
  const fs::path shot = data_dir() / "driver-shot.png";
  testing::write_file(shot, "\x89PNG-bytes");
  driver_.answer(
      "desktop.screenshot.capture",
      bj::serialize(bj::object{{"ok", true}, {"screenshot", {{"filePath", shot.string()}}}}));
  const bj::value r = act("computer_use_observe_app_state", "computer.app.state", bj::object{});
  ASSERT_EQ(r.at("status"), "completed") << r;
  EXPECT_FALSE(fs::exists(shot));
  EXPECT_FALSE(fs::exists(computer_use_screenshot_temp_path("req-1")));
  ASSERT_EQ(r.at("evidenceRefs").as_array().size(), 1u);
  const auto id = r.at("evidenceRefs").at(0).at("evidenceId");
  EXPECT_EQ(r.at("appState").at("screenshotEvidenceId"), id);
  const bj::value evidence = bj::parse(
      testing::read_file(evidence_dir("req-1") / (std::string(id.as_string()) + ".json")));
  EXPECT_EQ(evidence.at("payload").at("data"), "iVBORy1ieXRlcw==");
  EXPECT_EQ(evidence.at("payload").at("byteLength"), 10);
  EXPECT_EQ(
      bj::serialize(r.at("appState").at("redaction").at("driverDiagnostics")),
      R"({"processQueryLimitedAvailable":true,"risk":"none","source":"windows_work_bar_driver_safety"})");
  auto session = caps::read_computer_use_session();
  EXPECT_EQ(session->last_observation->observation_ref, id.as_string());
  EXPECT_EQ(session->last_observation->window_signature, "hwnd:0x1");

  driver_.answer("desktop.window.observe",
                 R"({"ok":false,"error":"window_missing","message":"no window"})");
  const bj::value missing =
      act("computer_use_observe_app_state", "computer.app.state", bj::object{});
  EXPECT_EQ(missing.at("status"), "failed");
  EXPECT_EQ(code_of(missing), "window_missing");
  EXPECT_EQ(missing.at("receipt").at("publicSummary"),
            "Computer Use found the app but not a readable window. Bring the target window to "
            "the front and try again.");
}

TEST_F(ComputerUseCommandsTest, TheAppStateObservationStartsTheWorkBarFirst) {
  start();
  ASSERT_EQ(observe().at("status"), "completed");
  ASSERT_EQ(work_bar_->starts().size(), 1u);
  EXPECT_EQ(std::to_string(dl::supervised_work_bar_pid().value_or(0)), work_bar_->starts()[0]);
  // A running work bar is kept; the answer is the observation's own.
  const bj::value again = observe();
  EXPECT_EQ(again.at("status"), "completed");
  EXPECT_EQ(again.at("appState").at("stateId"), "win-uia:hwnd:0x1");
  EXPECT_EQ(work_bar_->starts().size(), 1u);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"quitting", [] { dl::app_quitting().store(true); }, std::string(dl::kWorkBarPausedText)},
      {"no program",
       [this] {
         dl::stop_work_bar_helper("test");
         fs::remove(work_bar_->program());
       },
       std::string(dl::kWorkBarNotFoundText)},
  };
  for (const Case& c : cases) {
    c.arrange();
    const auto sent = driver_.requests().size();
    log::CaptureSink logs("warn");
    const bj::value r = observe();
    dl::app_quitting().store(false);
    EXPECT_EQ(r.at("status"), "failed") << c.name;
    EXPECT_EQ(code_of(r), "windows_work_bar_unavailable") << c.name;
    EXPECT_EQ(r.at("error").at("message"), bj::value(c.error)) << c.name;
    EXPECT_EQ(r.at("error").at("recoverable"), true);
    EXPECT_EQ(r.at("receipt").at("publicSummary"),
              "Computer Use could not start the Windows desktop driver.");
    EXPECT_FALSE(r.as_object().contains("appState")) << "no observation: " << r;
    EXPECT_EQ(driver_.requests().size(), sent) << c.name << ": the driver is not asked";
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::kWarn);
    EXPECT_EQ(records[0].target, "nuvra::commands::computer_use");
    EXPECT_EQ(records[0].message,
              "[computer_use] failed to ensure Windows Work Bar driver request_id=obs-1 error=" +
                  c.error);
  }
}

TEST_F(ComputerUseCommandsTest, CoordinateClickAndDragInsideTheHotZone) {
  driver_.answer(
      "desktop.coordinate.click",
      R"({"ok":true,"coordinateClick":{"strategy":"xtest_click"},"receipt":{"targetSummary":"Save button"}})");
  driver_.answer("desktop.coordinate.drag",
                 R"({"ok":true,"coordinateDrag":{"strategy":"xtest_drag"}})");
  start();
  observe();
  // The focused window moved to (200, 100): the hot zone moves with it.
  foreground_.set(platform::ForegroundWindow{"notes.txt - gedit", kGeditPid, "/usr/bin/gedit",
                                             platform::ForegroundWindowRect{200, 100, 800, 600}});
  auto with_boundary = [](bj::value args) {
    auto& b = args.at("input").at("interactionBoundary").as_object();
    b["rect"] = bj::object{{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}};
    return bj::serialize(args);
  };
  auto click = call("computer_use_click_coordinate",
                    with_boundary(bj::parse(
                        envelope("computer.coordinate.click",
                                 bj::object{{"x", 10}, {"y", 12.6}, {"debug", {{"a", 1}}}}))));
  ASSERT_TRUE(click.ok) << click.json;
  const bj::value r = bj::parse(click.json);
  ASSERT_EQ(r.at("status"), "completed") << r;
  const auto sent = driver_.requests().back();
  EXPECT_EQ(sent.at("command"), "desktop.coordinate.click");
  EXPECT_EQ(sent.at("payload").at("point"),
            (bj::object{{"x", 10.0}, {"y", 12.6}, {"coordinateSpace", "window_local"}}));
  EXPECT_EQ(sent.at("payload").at("button"), "left");
  EXPECT_EQ(sent.at("payload").at("clickCount"), 1);
  const std::string summary(r.at("receipt").at("privateSummary").as_string());
  EXPECT_TRUE(summary.starts_with(
      "relative=(10,13); absolute=(210,113); eventPoint=(210,113); clickCount=1; button=left; "
      "boundaryRect=(200,100,800,600); mode=TargetWindow; sessionId=cus-1; "
      "clickSurface=windows_send_input; axTrust=unknown; axElement=Save button; "
      "inputDebug={\"a\":1}; targetActivation="))
      << summary;
  EXPECT_EQ(r.at("receipt").at("hitTestPassed"), true);
  EXPECT_EQ(r.at("receipt").at("targetSummary"), "Save button");
  EXPECT_EQ(r.at("receipt").at("strategy"), "windows_send_input");
  {
    std::lock_guard lock(shell_->mutex);
    ASSERT_FALSE(shell_->window_events.empty());
    const auto& pointer = shell_->window_events.back();
    EXPECT_EQ(pointer.event, kOverlayPointerEvent);
    EXPECT_EQ(bj::parse(pointer.payload),
              (bj::object{{"sessionId", "cus-1"}, {"x", 210.0}, {"y", 112.6}}));
  }
  EXPECT_EQ(caps::read_computer_use_session()->boundary.rect->x, 200);

  struct Case {
    std::string command, capability;
    bj::value input;
    std::string code;
  };
  const Case refusals[] = {
      {"computer_use_click_coordinate", "computer.coordinate.click",
       bj::object{{"x", 1}, {"y", 1}, {"button", "Left"}}, "button_not_allowed"},
      {"computer_use_click_coordinate", "computer.coordinate.click",
       bj::object{{"x", 1}, {"y", 1}, {"clickCount", 3}}, "click_count_not_allowed"},
      {"computer_use_click_coordinate", "computer.coordinate.click",
       bj::object{{"x", 1}, {"y", 1}, {"clickCount", 0}}, "click_count_not_allowed"},
      {"computer_use_click_coordinate", "computer.coordinate.click",
       bj::object{{"x", 800}, {"y", 1}}, "coordinate_out_of_boundary"},
      {"computer_use_drag_coordinate", "computer.coordinate.drag",
       bj::object{{"fromX", 1}, {"fromY", 1}, {"toX", 5}, {"toY", 5}, {"durationMs", 49}},
       "drag_duration_not_allowed"},
      {"computer_use_drag_coordinate", "computer.coordinate.drag",
       bj::object{{"fromX", 1}, {"fromY", 1}, {"toX", 5}, {"toY", 5}, {"durationMs", 2001}},
       "drag_duration_not_allowed"},
      {"computer_use_drag_coordinate", "computer.coordinate.click",
       bj::object{{"fromX", 1}, {"fromY", 1}, {"toX", 5}, {"toY", 5}}, "capability_mismatch"},
  };
  for (const Case& c : refusals) {
    const bj::value got = act(c.command, c.capability, c.input);
    EXPECT_EQ(got.at("status"), "blocked") << c.code;
    EXPECT_EQ(code_of(got), c.code);
  }

  const bj::value drag = act("computer_use_drag_coordinate", "computer.coordinate.drag",
                             bj::object{{"fromX", 1}, {"fromY", 2}, {"toX", 30}, {"toY", 40}});
  ASSERT_EQ(drag.at("status"), "completed") << drag;
  const auto dragged = driver_.requests().back().at("payload");
  EXPECT_EQ(dragged.at("durationMs"), 180);
  EXPECT_EQ(dragged.at("fromPoint").at("x"), 1.0);
  EXPECT_TRUE(
      drag.at("receipt")
          .at("privateSummary")
          .as_string()
          .starts_with(
              "relativeFrom=(1,2); relativeTo=(30,40); eventFrom=(201,102); eventTo=(230,140); "
              "durationMs=180; strategy=xtest_drag; axTrust=unknown; axElement=unavailable; "
              "sessionId=cus-1"));

  // A window that changed size stops the action before the desktop is touched.
  foreground_.set(platform::ForegroundWindow{"notes.txt - gedit", kGeditPid, "/usr/bin/gedit",
                                             platform::ForegroundWindowRect{200, 100, 640, 480}});
  const auto before = driver_.requests().size();
  const bj::value resized = act("computer_use_click_coordinate", "computer.coordinate.click",
                                bj::object{{"x", 1}, {"y", 1}});
  EXPECT_EQ(code_of(resized), "target_window_resized");
  EXPECT_EQ(resized.at("error").at("message").as_string(), kWindowResizedMessage);
  std::vector<std::string> commands;
  for (std::size_t i = before; i < driver_.requests().size(); ++i)
    commands.emplace_back(driver_.requests()[i].at("command").as_string());
  EXPECT_EQ(commands, std::vector<std::string>{"desktop.permissions.probe"});
}

TEST_F(ComputerUseCommandsTest, ClipboardTextAndImageAndTheContext) {
  start();
  observe();
  const bj::value text = act("computer_use_write_clipboard_text", "computer.clipboard.write",
                             bj::object{{"text", "clip-secret"}});
  ASSERT_EQ(text.at("status"), "completed") << text;
  EXPECT_EQ(testing::read_file(platform::standin_root() / "clipboard" / "text.txt"), "clip-secret");
  EXPECT_EQ(text.at("receipt").at("privateSummary").as_string().find("clip-secret"),
            std::string::npos);
  EXPECT_EQ(text.at("evidenceRefs").as_array().size(), 2u);

  image_codec::RgbaImage red{2, 1, {255, 0, 0, 255, 0, 255, 0, 255}};
  const fs::path png = data_dir() / "shot.PNG";
  const auto encoded = image_codec::encode_png(red);
  ASSERT_TRUE(encoded);
  testing::write_file(png, std::string(encoded->begin(), encoded->end()));
  const bj::value image = act("computer_use_write_clipboard_image", "computer.clipboard.write",
                              bj::object{{"imagePath", png.string()}});
  ASSERT_EQ(image.at("status"), "completed") << image;
  auto clip = platform::read_clipboard_image();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->width, 2u);
  EXPECT_EQ(clip->rgba, std::string("\xff\0\0\xff\0\xff\0\xff", 8));

  fs::create_directories(data_dir() / "folder.png");
  testing::write_file(data_dir() / "empty.png", "");
  fs::create_symlink(png, data_dir() / "link.png");
  struct Case {
    std::string command;
    bj::value input;
    std::string code;
  };
  const Case cases[] = {
      {"computer_use_write_clipboard_text", bj::object{{"text", std::string(65537, 'a')}},
       "clipboard_text_too_large"},
      {"computer_use_write_clipboard_text", bj::object{{"text", "   "}}, "clipboard_text_required"},
      {"computer_use_write_clipboard_image", bj::object{{"imagePath", " "}},
       "clipboard_image_path_required"},
      {"computer_use_write_clipboard_image", bj::object{{"imagePath", "shot.png"}},
       "clipboard_image_path_must_be_absolute"},
      {"computer_use_write_clipboard_image",
       bj::object{{"imagePath", (data_dir() / "a.bmp").string()}},
       "clipboard_image_extension_not_allowed"},
      {"computer_use_write_clipboard_image",
       bj::object{{"imagePath", (data_dir() / "gone.png").string()}},
       "clipboard_image_not_readable"},
      {"computer_use_write_clipboard_image",
       bj::object{{"imagePath", (data_dir() / "folder.png").string()}}, "clipboard_image_not_file"},
      {"computer_use_write_clipboard_image",
       bj::object{{"imagePath", (data_dir() / "link.png").string()}}, "clipboard_image_not_file"},
      {"computer_use_write_clipboard_image",
       bj::object{{"imagePath", (data_dir() / "empty.png").string()}}, "clipboard_image_empty"},
  };
  for (const Case& c : cases) {
    const bj::value r = act(c.command, "computer.clipboard.write", c.input);
    EXPECT_EQ(r.at("status"), "blocked") << c.code;
    EXPECT_EQ(code_of(r), c.code);
  }
  // What the command puts on the clipboard is read back as it was given, blanks and line
  // breaks kept; each write replaces what was there.
  const std::string texts[] = {std::string(65536, 'a'), "  two\r\nlines\t",
                               "\xE8\xAE\xB0\xE4\xBA\x8B \xF0\x9F\x93\x8B"};
  for (const std::string& t : texts) {
    EXPECT_EQ(act("computer_use_write_clipboard_text", "computer.clipboard.write",
                  bj::object{{"text", t}})
                  .at("status"),
              "completed");
    EXPECT_EQ(platform::read_clipboard_text(), t);
    EXPECT_FALSE(platform::read_clipboard_image()) << "the text replaced the picture";
  }

  const auto before = driver_.requests().size();
  const bj::value context =
      act("computer_use_observe_context", "computer.context.read", bj::object{});
  ASSERT_EQ(context.at("status"), "completed") << context;
  EXPECT_EQ(context.at("target").at("appName"), "gedit");
  const bj::value summary = bj::parse(context.at("receipt").at("privateSummary").as_string());
  EXPECT_EQ(summary.at("foregroundWindowTitle"), "notes.txt - gedit");
  EXPECT_EQ(summary.at("evidenceRefs").at(0).at("kind"), "window_metadata");
  // The context read asks the work bar for its permissions only.
  EXPECT_EQ(driver_.requests().size(), before + 1);
  foreground_.set(std::nullopt);
  const bj::value nothing =
      act("computer_use_observe_context", "computer.context.read", bj::object{});
  EXPECT_EQ(nothing.at("target"), nullptr);
  EXPECT_EQ(nothing.at("status"), "completed");
}

TEST_F(ComputerUseCommandsTest, VisualFallbackScreenshot) {
  // Without a session: no overlay to restore.
  const bj::value failed = screenshot(bj::object{});
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(code_of(failed), "screenshot_capture_failed");
  EXPECT_EQ(failed.at("receipt").at("action"), "capture_screenshot_failed");

  start();
  const fs::path shot = data_dir() / "driver-shot.png";
  testing::write_file(shot, "\x89PNG");
  driver_.answer(
      "desktop.screenshot.capture",
      bj::serialize(bj::object{{"ok", true}, {"screenshot", {{"filePath", shot.string()}}}}));
  bool overlay_hidden_at_capture = false;
  driver_.on_request([&](const bj::value& r) {
    if (r.at("command") != "desktop.screenshot.capture") return;
    std::lock_guard lock(shell_->mutex);
    const auto& w = shell_->windows.at(std::string(kOverlayWindow));
    overlay_hidden_at_capture = !w.state.visible && w.x == -20000;
  });
  const bj::value r =
      screenshot(bj::object{{"cropToInteractionBoundary", true}, {"debug", {{"k", 1}}}});
  ASSERT_EQ(r.at("status"), "completed") << r;
  EXPECT_TRUE(overlay_hidden_at_capture);
  EXPECT_TRUE(overlay().state.visible);
  EXPECT_EQ(overlay().x, 92);
  EXPECT_FALSE(fs::exists(shot));
  const bj::value summary = bj::parse(r.at("receipt").at("privateSummary").as_string());
  EXPECT_EQ(summary.at("kind"), "screenshot_observation");
  EXPECT_EQ(summary.at("overlayRestoredAfterCapture"), true);
  EXPECT_EQ(summary.at("ocr").at("status"), "unavailable");
  EXPECT_EQ(summary.at("captureRect").at("width"), 800.0);
  const auto id = r.at("evidenceRefs").at(0).at("evidenceId");
  const bj::value evidence = bj::parse(
      testing::read_file(evidence_dir("req-1") / (std::string(id.as_string()) + ".json")));
  EXPECT_EQ(evidence.at("kind"), "screenshot");
  EXPECT_EQ(evidence.at("payload").at("data"), "iVBORw==");
  EXPECT_EQ(evidence.at("payload").at("debug"), (bj::object{{"k", 1}}));
  auto session = caps::read_computer_use_session();
  EXPECT_EQ(session->last_observation->kind, "window_screenshot");
  EXPECT_EQ(session->last_observation->screenshot_dims, (caps::ScreenshotDims{800, 600}));

  EXPECT_EQ(screenshot_ocr_object(kMaxOcrImageBytes).at("status"), "unavailable");
  EXPECT_EQ(bj::serialize(screenshot_ocr_object(kMaxOcrImageBytes + 1)),
            R"({"status":"skipped","engine":"macos_vision","regions":[],"error":{"code":)"
            R"("ocr_image_too_large","message":"Screenshot is too large for bounded OCR IPC."},)"
            R"("redaction":{"rawImageReturned":false,"rawImagePersistedByOcr":false,)"
            R"("maxRegions":32,"maxTextLength":160}})");
  // A capture file the driver names must be a plain file: a link is neither read nor removed.
  fs::create_symlink(data_dir() / "elsewhere.png", data_dir() / "link.png");
  testing::write_file(data_dir() / "elsewhere.png", "keep");
  driver_.answer(
      "desktop.screenshot.capture",
      bj::serialize(bj::object{
          {"ok", true}, {"screenshot", {{"filePath", (data_dir() / "link.png").string()}}}}));
  const bj::value linked = screenshot(bj::object{});
  EXPECT_EQ(code_of(linked), "screenshot_capture_failed");
  EXPECT_TRUE(fs::exists(fs::symlink_status(data_dir() / "link.png")));
  EXPECT_EQ(testing::read_file(data_dir() / "elsewhere.png"), "keep");
}

TEST_F(ComputerUseCommandsTest, VisualFallbackCaptureFaultsAndTheCaptureRectangle) {
  const fs::path shot = data_dir() / "driver-shot.png";
  const auto capture_names = [&](const bj::value& screenshot) {
    driver_.answer("desktop.screenshot.capture",
                   bj::serialize(bj::object{{"ok", true}, {"screenshot", screenshot}}));
  };
  struct Fault {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const Fault faults[] = {
      {"no screenshot", [&] { driver_.answer("desktop.screenshot.capture", R"({"ok":true})"); },
       "computer-use service returned error[windows_screenshot_missing]: Windows Work Bar "
       "response did not include screenshot metadata."},
      {"blank file ref",
       [&] {
         capture_names(bj::object{{"filePath", "  "}});
       },
       "computer-use service returned error[windows_screenshot_file_ref_missing]: Windows Work "
       "Bar screenshot response did not include a private file ref."},
      {"refused",
       [&] {
         driver_.answer("desktop.screenshot.capture",
                        R"({"ok":false,"blockerCode":"capture_denied","summary":"no capture"})");
       },
       "computer-use service returned error[capture_denied]: no capture"},
      {"empty image",
       [&] {
         testing::write_file(shot, "");
         capture_names(bj::object{{"filePath", shot.string()}});
       },
       "Window screenshot capture returned an empty image."},
  };
  for (const Fault& f : faults) {
    f.arrange();
    const bj::value r = screenshot(bj::object{});
    EXPECT_EQ(r.at("status"), "failed") << f.name;
    EXPECT_EQ(code_of(r), "screenshot_capture_failed") << f.name;
    EXPECT_EQ(r.at("error").at("message"), bj::value(f.message)) << f.name;
    EXPECT_EQ(r.at("evidenceRefs"), bj::array{}) << f.name;
    EXPECT_TRUE(r.at("approvalRecordId").is_string()) << f.name;
    EXPECT_FALSE(fs::exists(shot)) << f.name << ": the capture file is removed";
    EXPECT_FALSE(fs::exists(computer_use_screenshot_temp_path("req-1"))) << f.name;
  }

  // No session: nothing to restore. A boundary of no width is no capture rectangle.
  testing::write_file(shot, "\x89PNG");
  capture_names(bj::object{{"filePath", shot.string()}});
  bj::value input = bj::parse(
      envelope("computer.window.screenshot",
               bj::object{{"cropToInteractionBoundary", true}, {"purpose", "chess_board_state"}}));
  input.at("input").as_object()["interactionBoundary"].as_object()["rect"] =
      bj::object{{"x", 1}, {"y", 2}, {"width", 0}, {"height", 600}};
  const bj::object e = testing::approved_screenshot(must_answer(), input.at("input").as_object());
  auto out = call("computer_use_observe_window_for_visual_fallback",
                  bj::serialize(bj::object{{"input", e}}));
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value r = bj::parse(out.json);
  ASSERT_EQ(r.at("status"), "completed") << r;
  const bj::value summary = bj::parse(r.at("receipt").at("privateSummary").as_string());
  EXPECT_EQ(summary.at("overlayRestoredAfterCapture"), false);
  EXPECT_EQ(summary.at("captureRect"), nullptr);
  EXPECT_EQ(summary.at("byteLength"), 4);
  EXPECT_EQ(bj::serialize(summary.at("ocr")),
            R"({"status":"unavailable","engine":"macos_vision","regions":[],"error":{"code":)"
            R"("ocr_unavailable","message":"computer-use service is unavailable: computer-use )"
            R"(service is only supported on macOS"},"redaction":{"rawImageReturned":false,)"
            R"("rawImagePersistedByOcr":false}})");
  const auto id = r.at("evidenceRefs").at(0).at("evidenceId");
  const bj::value evidence = bj::parse(
      testing::read_file(evidence_dir("req-1") / (std::string(id.as_string()) + ".json")));
  EXPECT_EQ(evidence.at("payload").at("purpose"), "chess_board_state");
  EXPECT_EQ(evidence.at("payload").at("chessBoardAnalysis"), nullptr);
  EXPECT_EQ(evidence.at("payload").at("overlayRestoredAfterCapture"), false);
  EXPECT_EQ(evidence.at("payload").at("captureRect"), nullptr);
  EXPECT_FALSE(fs::exists(shot));

  // A picture of a board with one piece on a1: the capture reads its squares.
  image_codec::RgbaImage board{400, 400, std::vector<std::uint8_t>(400 * 400 * 4, 128)};
  for (int y = 320 - 22; y < 320 - 8; ++y) {
    for (int x = 94; x < 106; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * 400 + x) * 4;
      board.pixels[at] = board.pixels[at + 1] = board.pixels[at + 2] = x % 2 ? 255 : 0;
    }
  }
  const auto encoded_board = image_codec::encode_png(board);
  ASSERT_TRUE(encoded_board);
  testing::write_file(shot, std::string(encoded_board->begin(), encoded_board->end()));
  capture_names(bj::object{{"filePath", shot.string()}});
  const bj::object again =
      testing::approved_screenshot(must_answer(), input.at("input").as_object());
  auto read = call("computer_use_observe_window_for_visual_fallback",
                   bj::serialize(bj::object{{"input", again}}));
  ASSERT_TRUE(read.ok) << read.json;
  const bj::value board_result = bj::parse(read.json);
  const auto board_id = board_result.at("evidenceRefs").at(0).at("evidenceId");
  const bj::value board_evidence = bj::parse(
      testing::read_file(evidence_dir("req-1") / (std::string(board_id.as_string()) + ".json")));
  EXPECT_EQ(board_evidence.at("payload").at("chessBoardAnalysis").at("occupiedSquares"),
            bj::array{"a1"});
  EXPECT_EQ(board_evidence.at("payload").at("chessBoardAnalysis").at("kind"),
            "chess_board_analysis");
  // With a board reading the receipt's private summary is that reading, not the capture's.
  const bj::value board_summary =
      bj::parse(board_result.at("receipt").at("privateSummary").as_string());
  EXPECT_EQ(board_summary.at("kind"), "chess_board_analysis");
  EXPECT_EQ(board_summary.at("occupiedSquares"), bj::array{"a1"});
}

TEST_F(ComputerUseCommandsTest, PracticeWindowAndMainWindowBounds) {
  EXPECT_EQ(call("computer_use_resolve_main_window_bounds").error(), "main_window_unavailable");
  {
    std::lock_guard lock(shell_->mutex);
    auto& main = shell_->windows["main"];
    main.x = 12;
    main.y = 34;
    main.width = 1280;
    main.height = 800;
  }
  auto bounds = call("computer_use_resolve_main_window_bounds");
  ASSERT_TRUE(bounds.ok) << bounds.json;
  EXPECT_EQ(bj::parse(bounds.json).at("outerRect"),
            (bj::object{{"x", 12.0}, {"y", 34.0}, {"width", 1280.0}, {"height", 800.0}}));
  // Sizes in physical pixels; a scale factor that is no positive finite number counts as 1.
  struct Case {
    double scale;
    double width;
    double scale_factor;
  };
  for (const Case& c : {Case{1.5, 1920, 1.5}, Case{0, 1280, 1}, Case{-2, 1280, 1},
                        Case{std::numeric_limits<double>::quiet_NaN(), 1280, 1}}) {
    shell_->windows["main"].scale = c.scale;
    auto read = read_main_window_geometry(*shell_);
    ASSERT_TRUE(read) << c.scale;
    EXPECT_EQ(read->outer_width, c.width) << c.scale;
    EXPECT_EQ(read->inner_width, c.width) << c.scale;
    EXPECT_EQ(read->outer_x, 12) << c.scale;
    EXPECT_EQ(read->scale_factor, c.scale_factor) << c.scale;
  }
  shell_->windows["main"].geometry_error = "window gone";
  EXPECT_EQ(call("computer_use_resolve_main_window_bounds").error(),
            "main_window_position_unavailable: window gone");
  shell_->windows["main"].geometry_error.clear();
  shell_->windows["main"].scale = 1.0;
  // The read happens on the main thread; a hand-over that fails is named for its stage.
  for (const char* cause : {"desktop_main_dispatch_failed: the event loop is not running",
                            "desktop_main_result_failed: lost"}) {
    shell_->main_thread_error = cause;
    const std::string stage = std::string_view(cause).starts_with("desktop_main_dispatch")
                                  ? "computer_use_main_thread_dispatch_failed: "
                                  : "computer_use_main_thread_result_failed: ";
    EXPECT_EQ(call("computer_use_resolve_main_window_bounds").error(), stage + cause);
  }
  shell_->main_thread_error.clear();

  auto first = call("computer_use_open_gui_harness_window");
  ASSERT_TRUE(first.ok) << first.json;
  auto second = call("computer_use_open_gui_harness_window");
  EXPECT_EQ(first.json, second.json);
  const bj::value b = bj::parse(first.json);
  EXPECT_EQ(b.at("sessionId"), "computer-use:harness");
  EXPECT_EQ(b.at("bundleId"), "com.nuvra.app");
  EXPECT_EQ(b.at("mode"), "target_window");
  EXPECT_EQ(b.at("rect").at("width"), 940.0);
  int creates = 0;
  for (const auto& c : shell_->taken_calls()) creates += c == "create computer-use-harness";
  EXPECT_EQ(creates, 1);
  // The practice window is a target the session may take, though it is the program's own.
  // It is no part of the main window, so the settings test needs an approval for it too.
  EXPECT_EQ(call("computer_use_start_session",
                 bj::serialize(
                     bj::object{{"input", start_input(b.as_object(), "cus-h", "settings_test")}}))
                .error(),
            "computer_use_session_approval_required");
  auto session = start_with(start_input(b.as_object(), "cus-h", "settings_test"));
  EXPECT_TRUE(session.ok) << session.json;
}

TEST(ComputerUseHotkeyTest, AllowListTable) {
  struct Case {
    const char* payload;
    const char* outcome;  // "key|mods|scope" or the refusal code
  };
  const Case cases[] = {
      {R"({"key":"ENTER"})", "return||target"},
      {R"({"key":"ENTER","scope":"session"})", "hotkey_not_allowed"},
      {R"({"key":"Esc","modifiers":["shift"]})", "hotkey_modifiers_not_allowed"},
      {R"({"key":" esc ","scope":" Session "})", "escape||session"},
      {R"({"key":"L","modifiers":["Option","Command"],"scope":"session"})",
       "l|option+command|session"},
      {R"({"key":"l","modifiers":["command","command"]})", "hotkey_not_allowed"},
      {R"({"key":"n","modifiers":["command","shift"]})", "hotkey_not_allowed"},
      {R"({"key":"n","modifiers":["command"],"scope":"session"})", "hotkey_not_allowed"},
      {R"({"key":"n","modifiers":[""," command "]})", "n|command|target"},
      {R"({"key":"a","scope":"window"})", "hotkey_scope_not_allowed"},
  };
  for (const Case& c : cases) {
    auto got = check_hotkey_payload(bj::parse(c.payload));
    std::string text =
        got ? got->key + "|" + fmt::format("{}", fmt::join(got->modifiers, "+")) + "|" + got->scope
            : got.error();
    EXPECT_EQ(text, c.outcome) << c.payload;
  }
  EXPECT_TRUE(check_hotkey_payload(bj::parse(R"({"modifiers":[]})"))
                  .error()
                  .starts_with("解析 Computer Use hotkey input 失败: missing field `key`"));
  EXPECT_EQ(paste_chord(bj::parse(R"({"scope":" session "})"))->scope, "session");
  EXPECT_EQ(paste_chord(bj::parse(R"({"scope":"Session"})")).error(), "hotkey_scope_not_allowed");
  EXPECT_EQ(paste_chord(bj::parse(R"(42)")), (HotkeyChord{"v", {"control"}, "target"}));
  EXPECT_EQ(parse_ax_trust("trusted"), "trusted");
  EXPECT_EQ(parse_ax_trust("Trusted"), "unknown");
}

TEST(ComputerUseOverlayTest, PlacementAndFramePieces) {
  struct Case {
    caps::ComputerUseBoundaryRect rect;
    OverlayPlacement placed;
  };
  const Case cases[] = {
      {{100.4, 50.5, 800, 600}, {92, 43, 816, 616}},
      {{0, 0, 10, 10}, {-8, -8, 96, 64}},
      {{0, 0, 80, 48}, {-8, -8, 96, 64}},
      {{0, 0, 81, 49}, {-8, -8, 97, 65}},
      {{NAN, 1e12, 1e12, -1e12}, {0, 2147483647, 4294967295u, 64}},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_placement(c.rect), c.placed) << c.rect.x;
  EXPECT_EQ(computer_use_screenshot_temp_path("a/b c").filename(), "nuvra-computer-use-a-b-c.png");
  EXPECT_EQ(computer_use_screenshot_temp_path("r\u00e9q-\u2603").filename(),
            "nuvra-computer-use-r-q--.png");
  caps::ComputerUseInteractionBoundary b;
  b.bundle_id = "windows:pid:nuvra";
  EXPECT_FALSE(boundary_target_is_desktop_app(b));
  b.bundle_id = "windows:pid:nuvra-desktop";
  EXPECT_TRUE(boundary_target_is_desktop_app(b));
  EXPECT_EQ(boundary_target_pid(b), static_cast<std::uint32_t>(::getpid()));
  b.bundle_id.reset();
  b.app_name = "NUVRA";
  EXPECT_TRUE(boundary_target_is_desktop_app(b));
  b.app_name = "Nuvra Desktop";
  EXPECT_FALSE(boundary_target_is_desktop_app(b));
  EXPECT_FALSE(boundary_target_pid(b));
}

TEST(ComputerUseOpenTargetTest, UrlSchemes) {
  struct Case {
    const char* url;
    const char* capability;
    const char* input;
    bool allowed;
  };
  const Case cases[] = {
      {"HTTPS://example.com", "computer.app.open", "{}", true},
      {"file:///tmp/a.txt", "computer.browser.open", "{}", true},
      {"ftp://example.com", "computer.app.open", "{}", false},
      {"mailto:a@b.c", "computer.app.open", "{}", false},
      {"no scheme here", "computer.app.open", "{}", false},
      {":empty", "computer.app.open", "{}", false},
      {"java script:x", "computer.app.open", "{}", false},
      {"obsidian://open?vault=a", "computer.app.open", R"({"bundleId":" MD.Obsidian "})", true},
      {"obsidian://open?vault=a", "computer.app.open", R"({"appName":"Obsidian"})", true},
      {"obsidian://open?vault=a", "computer.app.open",
       R"({"bundleId":"other","appName":"Obsidian"})", false},
      {"obsidian://open?vault=a", "computer.app.state", R"({"appName":"Obsidian"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_target_url_allowed(c.url, c.capability, bj::parse(c.input)), c.allowed) << c.url;
  }
}

TEST(ComputerUseWindowLookupTest, WindowMatchesAndElements) {
  struct Case {
    const char* window;
    std::optional<std::string> app;
    std::optional<std::int64_t> pid;
    std::optional<std::string> title;
    bool matches;
  };
  const Case cases[] = {
      {R"({"processName":"Notepad.exe"})", "notepad", {}, {}, true},
      {R"({"processName":"Notepad.exe"})", "C:\\Windows\\notepad.exe", {}, {}, true},
      {R"({"processName":"CalculatorApp.exe"})", "calc", {}, {}, true},
      {R"({"processName":"SystemSettings.exe"})", "Settings", {}, {}, true},
      {R"({"processName":"WindowsTerminal.exe"})", "wt", {}, {}, true},
      {R"({"className":"Notepad"})", "notepad", {}, {}, false},
      {R"({"processName":"a","processId":7,"title":"My Notes"})", {}, 7, "notes", true},
      {R"({"processName":"a","processId":8,"title":"My Notes"})", {}, 7, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(work_bar_window_matches(bj::parse(c.window), c.app, c.pid, c.title), c.matches)
        << c.window;
  }
  auto e = work_bar_element_to_app_state_element(
      bj::parse(R"({"elementId":"e","controlType":50000,"automationId":"save"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->role, "uia_control_50000");
  EXPECT_EQ(e->value_summary, "save");
  EXPECT_EQ(
      work_bar_element_to_app_state_element(bj::parse(R"({"elementId":"e","controlType":1.5})"))
          ->role,
      "uia_element");
  EXPECT_FALSE(work_bar_element_to_app_state_element(bj::parse(R"({"elementId":" "})")));
}

}  // namespace
}  // namespace nuvra::commands::computer_use
