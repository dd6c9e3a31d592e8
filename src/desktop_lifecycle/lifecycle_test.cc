// The lifecycle set-up, the shortcut, the settings apply order and its refusals, the close
// button, the tray, the health snapshot, the window fit and the assistant panel, over a shell
// of records.
#include <gtest/gtest.h>

#include "desktop_lifecycle/assistant_panel.h"
#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/fake_desktop_shell.h"
#include "desktop_lifecycle/global_shortcut.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/lifecycle_lock.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "desktop_lifecycle/runtime_health.h"
#include "desktop_lifecycle/settings_apply.h"
#include "desktop_lifecycle/tray_menu.h"
#include "desktop_lifecycle/window_fit.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/test_environment.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;

// Gives each test its own recording app and fake shell with a "main" window. The settings caches,
// the registered shortcut and the pending wake are process-wide, so `SetUp` clears what an earlier
// test left.
class LifecycleTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
    reset_desktop_background_caches();
    reset_registered_global_shortcut();
    (void)take_pending_wake_intent();
    shell_->add_window("main");
    // The code under test finds the shell through the app's states, as `quit_application` does, so
    // it has to be managed before any call.
    app_->states().manage<DesktopShell>(shell_);
  }

  // As the program's exit: the bridge supervision a set-up started ends at the quit flag and
  // is joined.
  void TearDown() override {
    app_quitting().store(true);
    stop_owned_manager_service();
    // The flag outlives the test; left set, it would make the next test's wakes be dropped.
    app_quitting().store(false);
    TestEnvironment::TearDown();
  }

  // Payloads come in the order of emission, so `back()` is the latest.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      if (e.event == name) out.push_back(e.payload_json);
    }
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.event);
    return out;
  }
  // Both locks serve in arrival order, so an empty body queued last returns only after the wakes
  // and settings changes queued before it. Tests need this before they look at the effects of a
  // tray event.
  void settle() {
    (void)wake_lock().run_wait("settle", [] {});
    (void)settings_lock().run_wait("settle", [] {});
  }

  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
  std::shared_ptr<FakeDesktopShell> shell_ = std::make_shared<FakeDesktopShell>();
};

// The other members keep their defaults, so launch at login is off unless a test turns it on.
DesktopBackgroundSettings with_shortcut(std::optional<std::string> shortcut, bool enabled = true) {
  DesktopBackgroundSettings s;
  s.global_shortcut = std::move(shortcut);
  s.quick_entry_enabled = enabled;
  return s;
}

TEST_F(LifecycleTest, ShortcutRegistrationStatusesAndEvents) {
  ASSERT_TRUE(configure_global_shortcut(*app_, with_shortcut("  Ctrl+Shift+Space "), true));
  EXPECT_EQ(registered_global_shortcut(), "Ctrl+Shift+Space") << "kept without the blanks";
  EXPECT_EQ(cached_global_shortcut_status(),
            (GlobalShortcutStatus{.shortcut = "Ctrl+Shift+Space", .registered = true}));
  // The same again registers nothing and says nothing.
  const auto events = app_->events().size();
  (void)shell_->taken_calls();
  // This text has no blanks around it, unlike the first, so the comparison must be made on the
  // trimmed form.
  ASSERT_TRUE(configure_global_shortcut(*app_, with_shortcut("Ctrl+Shift+Space"), true));
  EXPECT_TRUE(shell_->taken_calls().empty());
  EXPECT_EQ(app_->events().size(), events);

  // A conflict: cached and emitted first, the strict caller then gets the text.
  shell_->shortcut_conflicts["Alt+K"] = "held by another program";
  // Strict decides only the returned status: the same conflict further down, with false, returns
  // success.
  Status strict = configure_global_shortcut(*app_, with_shortcut("Alt+K"), true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "global_shortcut_conflict: held by another program");
  EXPECT_EQ(
      events_named(kGlobalShortcutStatusEvent).back(),
      R"({"shortcut":"Alt+K","registered":false,"conflict":true,"error":"held by another program"})");
  EXPECT_EQ(registered_global_shortcut(), std::nullopt) << "the old one went first";
  EXPECT_TRUE(configure_global_shortcut(*app_, with_shortcut("Alt+K"), false))
      << "not strict: only the status tells";

  // After a conflict the same text is registered again once it is free.
  shell_->shortcut_conflicts.clear();
  ASSERT_TRUE(configure_global_shortcut(*app_, with_shortcut("Alt+K"), true));
  EXPECT_TRUE(cached_global_shortcut_status().registered);

  // Blank or quick entry off: unregistered, a status without a shortcut, never an error.
  for (const auto& settings : {with_shortcut("   "), with_shortcut("Alt+K", false)}) {
    ASSERT_TRUE(configure_global_shortcut(*app_, settings, true));
    EXPECT_EQ(cached_global_shortcut_status(), GlobalShortcutStatus{.shortcut = std::nullopt});
    EXPECT_TRUE(shell_->shortcuts.empty());
  }
}

TEST_F(LifecycleTest, ApplyRunsInOrderAndKeepsWhatRanBeforeAFailure) {
  DesktopBackgroundSettings settings = with_shortcut("Alt+L");
  settings.launch_at_login = true;
  settings.show_menu_bar_or_tray_icon = false;
  auto applied = apply_desktop_background_settings(*app_, settings);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(shell_->autostart);
  EXPECT_EQ(cached_desktop_background_settings(), settings);
  EXPECT_EQ(*read_desktop_background_settings(), settings);
  // The last two events are counted from the end, so that other events may come between them and
  // the shortcut status. The size check keeps `size() - 2` from going below zero.
  const auto names = event_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), kGlobalShortcutStatusEvent);
  EXPECT_EQ(names[names.size() - 2], kBackgroundSettingsChangedEvent);
  EXPECT_EQ(names.back(), kRuntimeHealthChangedEvent);

  // A refused autostart: the shortcut follows the new settings, file and cache keep the old.
  shell_->autostart_error = "denied";
  // Launch at login is off here while the autostart is on from the first apply, hence "failed to
  // disable" in the error.
  DesktopBackgroundSettings next = with_shortcut("Alt+M");
  auto refused = apply_desktop_background_settings(*app_, next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to disable launch-at-login: denied");
  // The shortcut is registered before the autostart is changed, and a failure does not roll it
  // back.
  EXPECT_EQ(registered_global_shortcut(), "Alt+M");
  EXPECT_EQ(cached_desktop_background_settings(), settings);
  EXPECT_EQ(*read_desktop_background_settings(), settings);
}

TEST_F(LifecycleTest, LaunchAtLoginIsRefusedWhenPackagedOrPortable) {
  {
    auto packaged = platform::StandinPackageIdentity::packaged(u"Nuvra.Desktop_1234567890abc");
    // Holds until the end of this block only; the caches are reset after the folder is made, so
    // that the packaged answer is worked out anew.
    platform::ScopedOverride<platform::PackageIdentity> identity(packaged);
    fs::create_directories(standin_root() / "LocalAppData" / "Packages" /
                           "Nuvra.Desktop_1234567890abc");
    storage_plane::reset_caches_for_testing();
    DesktopBackgroundSettings on = with_shortcut("Alt+P");
    on.launch_at_login = true;
    auto refused = apply_desktop_background_settings(*app_, on);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "unsupported_in_msix_candidate: This MSIX candidate runs scheduled tasks only while "
              "Nuvra is running. OS login startup and wake are not enabled.");
    EXPECT_TRUE(shell_->taken_calls().empty()) << "not even the shortcut";
    // Off saves normally without the autostart facility.
    shell_->autostart_error = "must not be called";
    // An autostart error makes an apply fail, so success here shows that the facility was not
    // called.
    EXPECT_TRUE(apply_desktop_background_settings(*app_, with_shortcut("Alt+P")));
    // The apply refuses this setting when packaged, so the cache is written directly to see how
    // the snapshot reports it.
    DesktopBackgroundSettings health_settings = cached_desktop_background_settings();
    health_settings.launch_at_login = true;
    set_cached_desktop_background_settings(health_settings);
    EXPECT_EQ(build_runtime_health_snapshot(*app_).services[2].status, "unsupported");
  }
  // Drops the packaged answer, or the portable case below could still see it.
  storage_plane::reset_caches_for_testing();
  // Without this the refusal below might come from the autostart instead of the portable mode.
  shell_->autostart_error.clear();
  {
    env_.set("NUVRA_PORTABLE_ROOT", temp_path().string());
    storage_plane::reset_caches_for_testing();
    DesktopBackgroundSettings on = with_shortcut("Alt+P");
    on.launch_at_login = true;
    auto refused = apply_desktop_background_settings(*app_, on);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().text(),
        "unsupported_in_portable_mode: launch-at-login is disabled for portable Nuvra builds");
    // Unset before the reset that follows, so that nothing can be cached again from the portable
    // root.
    env_.unset("NUVRA_PORTABLE_ROOT");
  }
  storage_plane::reset_caches_for_testing();
}

TEST_F(LifecycleTest, UpdateLaunchAtLoginKeepsTheModeAndTheShortcutCanBeCleared) {
  DesktopBackgroundSettings start;
  start.launch_at_login_mode = LaunchAtLoginMode::kMainWindow;
  set_cached_desktop_background_settings(start);
  // No mode given means the stored one is kept, here the main window; the next call passes a mode
  // and replaces it.
  auto on = update_launch_at_login(*app_, true, std::nullopt);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->launch_at_login_mode, LaunchAtLoginMode::kMainWindow);
  auto mode = update_launch_at_login(*app_, true, LaunchAtLoginMode::kBackground);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->launch_at_login_mode, LaunchAtLoginMode::kBackground);

  auto cleared = update_global_shortcut(*app_, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(*cleared, GlobalShortcutStatus{.shortcut = std::nullopt});
  // Read from the file, so the cleared shortcut must have been saved and not just cached.
  EXPECT_EQ(read_desktop_background_settings()->global_shortcut, std::nullopt);
}

TEST_F(LifecycleTest, TheCloseButtonFollowsTheSettings) {
  struct Case {
    bool run_in_background;
    CloseButtonBehavior behavior;
    bool prevented;
    bool hidden;
  };
  // Only running in the background together with hiding prevents the close. With running in the
  // background off, the hide choice has no effect.
  const std::vector<Case> cases = {
      {false, CloseButtonBehavior::kHideToBackground, false, false},
      {true, CloseButtonBehavior::kHideToBackground, true, true},
      {true, CloseButtonBehavior::kAsk, false, false},
  };
  for (const Case& c : cases) {
    // Added anew each round, because the second case hides the window and the third expects it
    // visible.
    shell_->add_window("main");
    DesktopBackgroundSettings s;
    s.run_in_background = c.run_in_background;
    s.close_button_behavior = c.behavior;
    set_cached_desktop_background_settings(s);
    EXPECT_EQ(handle_main_window_close_request(app_, "main"), c.prevented);
    EXPECT_EQ(!shell_->window_state("main")->visible, c.hidden);
  }
  EXPECT_FALSE(handle_main_window_close_request(app_, "other"));
  // One of the three cases hides the window, and the request for "other" adds no event.
  EXPECT_EQ(events_named(kMainWindowHiddenEvent).size(), 1u);
}

TEST_F(LifecycleTest, HidingEmitsEachTimeAndFailsWithoutAMainWindow) {
  ASSERT_TRUE(hide_main_window_to_background(*app_));
  // The window is already hidden by now, yet a second event is still expected.
  ASSERT_TRUE(hide_main_window_to_background(*app_));
  EXPECT_EQ(events_named(kMainWindowHiddenEvent).size(), 2u);
  EXPECT_EQ(build_runtime_health_snapshot(*app_).lifecycle_state, "main-hidden-background");
  shell_->windows.clear();
  Status missing = hide_main_window_to_background(*app_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "main window is not available");
}

TEST_F(LifecycleTest, SetupBuildsTheTrayInTheLocaleAndStartsAtLoginAsTold) {
  env_.set("NUVRA_LOCALE", "pt_BR");
  DesktopBackgroundSettings s;
  s.launch_at_login_mode = LaunchAtLoginMode::kBackground;
  // The settings are written before the set-up has run, so their folder may not exist yet.
  fs::create_directories(desktop_background_settings_path().parent_path());
  ASSERT_TRUE(write_desktop_background_settings(s));
  // The true says that the program was started at login; together with the background mode this
  // hides the main window.
  ASSERT_TRUE(setup_desktop_lifecycle(*app_, true));
  ASSERT_TRUE(shell_->tray);
  EXPECT_EQ(shell_->tray->id, "nuvra-background-runtime");
  EXPECT_EQ(shell_->tray->tooltip, "Nuvra");
  EXPECT_FALSE(shell_->tray->menu_on_left_click);
  EXPECT_EQ(shell_->tray->menu.back().label, "Sair do Nuvra");
  // The settings written above leave the shortcut at its default, which the translated label
  // shows.
  EXPECT_EQ(shell_->tray->menu[1].label, "Nuvra Work Bar pronto \u00b7 Ctrl+Shift+Space");
  EXPECT_FALSE(shell_->window_state("main")->visible) << "a background start at login hides";
  EXPECT_EQ(event_names().back(), kRuntimeHealthChangedEvent);

  // A left click's release opens the quick-entry bar; other clicks do nothing.
  shell_->on_icon(TrayIconEvent{.kind = TrayIconEvent::Kind::kClick,
                                .button = MouseButton::kRight,
                                .state = ButtonState::kUp});
  // The press of the left button must do nothing, or one click would wake the bar twice, on press
  // and on release.
  shell_->on_icon(TrayIconEvent{.kind = TrayIconEvent::Kind::kClick,
                                .button = MouseButton::kLeft,
                                .state = ButtonState::kDown});
  shell_->on_icon(TrayIconEvent{});
  // The wake runs on the pool, so the events can be compared only after it has gone through the
  // lock.
  settle();
  // Comparing the whole list also shows that the three clicks before this one woke nothing.
  EXPECT_EQ(
      events_named(kWakeRequestedEvent),
      std::vector<std::string>{R"({"source":"tray-menu","target":"quick-entry","focus":true})"});
}

TEST_F(LifecycleTest, SetupWithoutATrayStillRegistersAndAnUnreadableFileGivesDefaults) {
  testing::write_file(desktop_background_settings_path(), "{broken");
  DesktopBackgroundSettings off;
  off.show_menu_bar_or_tray_icon = false;
  ASSERT_TRUE(setup_desktop_lifecycle(*app_, false));
  EXPECT_TRUE(shell_->tray) << "the defaults show the tray";
  // The unreadable file is left as it was; the defaults are not written over it.
  EXPECT_EQ(testing::read_file(desktop_background_settings_path()), "{broken");

  // A second app and shell, so that the tray and shortcut of the first set-up cannot be mistaken
  // for those of this one.
  auto second = std::make_shared<FakeDesktopShell>();
  auto app = std::make_shared<invoke::RecordingAppHandle>();
  app->states().manage<DesktopShell>(second);
  second->add_window("main");
  ASSERT_TRUE(write_desktop_background_settings(off));
  // The first set-up registered the same default shortcut. Were it still remembered, this set-up
  // would skip the registration and the new shell would hold none.
  reset_registered_global_shortcut();
  reset_desktop_background_caches();
  ASSERT_TRUE(setup_desktop_lifecycle(*app, false));
  EXPECT_FALSE(second->tray);
  // Hiding the tray icon does not keep the shortcut from being registered.
  EXPECT_EQ(second->shortcuts.size(), 1u);
}

TEST_F(LifecycleTest, TrayItemsWakeToggleAndQuit) {
  struct Case {
    std::string item;
    std::string wake;
  };
  // An empty `wake` marks a status line, which must wake nothing when chosen.
  const std::vector<Case> cases = {
      {"new-chat",
       R"({"source":"tray-menu","target":"chat","payload":{"composerMode":"new","source":"tray-new-chat"},"focus":true})"},
      {"open-chat", R"({"source":"tray-menu","target":"chat","focus":true})"},
      {"ask-nuvra",
       R"({"source":"tray-menu","target":"chat","payload":{"composerMode":"focus","source":"tray-ask-nuvra"},"focus":true})"},
      {"open-shortcuts",
       R"({"source":"tray-menu","target":"workspace","page":"settings","tab":"shortcuts","focus":true})"},
      {"open-connections",
       R"({"source":"tray-menu","target":"workspace","page":"appConnections","focus":true})"},
      {"check-for-updates",
       R"({"source":"tray-menu","target":"workspace","page":"settings","tab":"about","focus":true})"},
      {"open-main", R"({"source":"tray-menu","target":"main","focus":true})"},
      {"header-status", ""},
      {"show-menu-bar-status", ""},
  };
  for (const Case& c : cases) {
    // Events add up over the rounds, so each item is judged by how many it adds: one, or none for
    // a status line.
    const auto before = events_named(kWakeRequestedEvent).size();
    handle_tray_menu_event(*app_, c.item);
    settle();
    auto wakes = events_named(kWakeRequestedEvent);
    EXPECT_EQ(wakes.size(), before + (c.wake.empty() ? 0 : 1)) << c.item;
    // The size is tested again because a failed `EXPECT_EQ` does not stop the test, and `back()`
    // on an empty list is undefined.
    if (!c.wake.empty() && wakes.size() > before) {
      EXPECT_EQ(wakes.back(), c.wake) << c.item;
    }
  }
  // Two quick toggles end where they started.
  const bool before = cached_desktop_background_settings().run_in_background;
  // Both are queued before either need have run. The result is right only if each inverts the
  // value it finds once it holds the settings lock.
  handle_tray_menu_event(*app_, "toggle-run-in-background");
  handle_tray_menu_event(*app_, "toggle-run-in-background");
  settle();
  EXPECT_EQ(cached_desktop_background_settings().run_in_background, before);
  // The file must agree with the cache after the second toggle too.
  EXPECT_EQ(read_desktop_background_settings()->run_in_background, before);
}

TEST_F(LifecycleTest, TheHealthSnapshotReportsItsServices) {
  auto snapshot = build_runtime_health_snapshot(*app_);
  // An `ASSERT`, because the services are then read by position: 3 is the shortcut and 4 the work
  // bar.
  ASSERT_EQ(snapshot.services.size(), 5u);
  EXPECT_EQ(snapshot.lifecycle_state, "main-visible");
  EXPECT_EQ(snapshot.services[3].status, "disabled");
  EXPECT_EQ(snapshot.services[3].detail, "Nuvra Work Bar wake shortcut is managed by Nuvra.");
  EXPECT_EQ(snapshot.services[4].id, "windows-work-bar-native");
  // The error is present but empty, which differs from having no error: the snapshot must not fall
  // back to its standard detail.
  set_cached_global_shortcut_status({.shortcut = "A", .conflict = true, .error = ""});
  snapshot = build_runtime_health_snapshot(*app_);
  EXPECT_EQ(snapshot.services[3].status, "conflict");
  EXPECT_EQ(snapshot.services[3].detail, "") << "an error text, even empty, is the detail";
  const std::string json = to_json_text(snapshot);
  // `rfind` with position 0 gives 0 only when the text starts with the prefix, so this fixes the
  // order of the first members and leaves the rest open.
  EXPECT_EQ(
      json.rfind(
          R"({"schemaVersion":1,"lifecycleState":"main-visible","mainWindowVisible":true,"backgroundSettings":{)",
          0),
      0u)
      << json;
}

TEST(WindowFitTest, SmallScreensShrinkTheWindow) {
  struct Case {
    MonitorArea monitor;
    std::optional<WindowFit> fit;
  };
  // On 1366 x 728 a margin of 12 on each side leaves 1342 x 704, and the minimum height drops from
  // 720 to 704 with it. At scale 2, 2560 x 1400 is 1280 x 700 logical, so the size is 1256 x 676,
  // while the position stays physical: 12 x 2 = 24. On 1600 x 900 the width stops at 1440, centred
  // at (1600 - 1440) / 2 = 80. A scale of 0, or a screen smaller than its margins, gives no fit.
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080, 1.0}, std::nullopt},
      {{0, 0, 1366, 728, 1.0}, WindowFit{1342, 704, 1120, 704, 12, 12, 1366, 728}},
      {{0, 0, 2560, 1400, 2.0}, WindowFit{1256, 676, 1120, 676, 24, 24, 1280, 700}},
      {{0, 0, 1600, 900, 1.0}, WindowFit{1440, 876, 1120, 720, 80, 12, 1600, 900}},
      {{0, 0, 800, 600, 0.0}, std::nullopt},
      {{0, 0, 20, 20, 1.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto fit = fit_to_monitor(c.monitor);
    ASSERT_EQ(fit.has_value(), c.fit.has_value()) << c.monitor.width;
    // Both are empty here, as the `ASSERT_EQ` above has compared them, so there is nothing to
    // read.
    if (!fit) continue;
    EXPECT_EQ(fit->width, c.fit->width);
    EXPECT_EQ(fit->height, c.fit->height);
    EXPECT_EQ(fit->min_width, c.fit->min_width);
    EXPECT_EQ(fit->min_height, c.fit->min_height);
    EXPECT_EQ(fit->x, c.fit->x);
    EXPECT_EQ(fit->y, c.fit->y);
    EXPECT_EQ(fit->usable_width, c.fit->usable_width);
  }
}

TEST_F(LifecycleTest, TheFitGoesOnPastAFailedMinimumAndStopsAtAFailedSize) {
  shell_->current = MonitorArea{0, 0, 1366, 728, 1.0};
  shell_->min_size_error = "no";
  // The minimum size is refused, but the size and the position still follow: 1366 - 24 = 1342,
  // moved to 12.
  fit_main_window_to_screen(*app_);
  EXPECT_EQ(shell_->windows["main"].width, 1342);
  EXPECT_EQ(shell_->windows["main"].x, 12);
  shell_->size_error = "no";
  // Put back to 0, so that a move after the failed size would show as 12.
  shell_->windows["main"].x = 0;
  fit_main_window_to_screen(*app_);
  EXPECT_EQ(shell_->windows["main"].x, 0) << "no move after a failed size";
}

TEST_F(LifecycleTest, TheAssistantPanelIsPlacedAtTheTopRightOfItsMonitor) {
  struct Case {
    MonitorArea monitor;
    double height, x, y;
  };
  // The panel is 420 wide and 16 from the right edge: 1920 - 420 - 16 = 1484. Its height is the
  // monitor's less 32, at most 680 and at least 360: 700 logical gives 668, and 360 stays 360. On
  // the scale-2 monitor x is 960 + 1280 - 436 = 1804 logical, which is 3608 physical. On a width
  // of 400 the result would be -36, so x is held at 0.
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1040, 1.0}, 680, 1484, 8},
      {{0, 0, 1280, 360, 1.0}, 360, 844, 8},
      // Logical (1804, 8) on the scale-2 monitor, placed in its physical pixels.
      {{1920, 0, 2560, 1400, 2.0}, 668, 3608, 16},
      {{0, 0, 400, 800, 1.0}, 680, 0, 8},
  };
  for (const Case& c : cases) {
    shell_->add_window("panel");
    shell_->monitors = {c.monitor};
    // One pixel in from the left edge, which puts the cursor on the monitor under test, also on
    // the one that starts at 1920.
    shell_->cursor = std::pair{static_cast<double>(c.monitor.x) + 1, 1.0};
    place_assistant_panel(*shell_, "panel");
    EXPECT_EQ(shell_->windows["panel"].width, 420);
    EXPECT_EQ(shell_->windows["panel"].height, c.height);
    EXPECT_EQ(shell_->windows["panel"].x, c.x);
    EXPECT_EQ(shell_->windows["panel"].y, c.y);
  }
  // Without a cursor, the primary monitor.
  shell_->cursor.reset();
  shell_->primary = MonitorArea{0, 0, 1920, 1040, 1.0};
  // The list still holds the narrow monitor of the last case, where x would be 0, so 1484 can only
  // come from the primary one.
  place_assistant_panel(*shell_, "panel");
  EXPECT_EQ(shell_->windows["panel"].x, 1484);
}

TEST_F(LifecycleTest, TheAssistantPanelTogglesAndKnowsItsSession) {
  assistant_panel_set_session("  s1 ");
  EXPECT_EQ(assistant_panel_session(), "s1");
  // The session is set, but without a visible panel nobody sees it.
  EXPECT_FALSE(assistant_panel_shows_session(*app_, "s1")) << "no panel yet";
  ASSERT_TRUE(assistant_panel_toggle(*app_));
  ASSERT_TRUE(shell_->window_state(kAssistantPanelLabel));
  const auto& spec = shell_->windows[std::string(kAssistantPanelLabel)].spec;
  EXPECT_EQ(spec.url, "index.html?standalone=assistant-panel");
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_TRUE(spec.always_on_top);
  // The window is created hidden and shown afterwards by the toggle, which is why the panel counts
  // as showing its session just below.
  EXPECT_FALSE(spec.visible);
  EXPECT_TRUE(assistant_panel_shows_session(*app_, "s1"));
  EXPECT_FALSE(assistant_panel_shows_session(*app_, "s2"));
  ASSERT_TRUE(assistant_panel_toggle(*app_)) << "visible and focused: hidden";
  EXPECT_FALSE(shell_->window_state(kAssistantPanelLabel)->visible);
  // The session is still set; hiding the panel alone makes the answer false.
  EXPECT_FALSE(assistant_panel_shows_session(*app_, "s1"));
  std::string wide;  // 67 three-byte characters: 201 bytes
  for (int i = 0; i < 67; ++i) wide += "会";
  // The limit is 200 bytes, not characters: `wide` has only 67 characters but 201 bytes and is
  // refused, while one character less makes 198 bytes and is kept.
  const struct {
    std::string given;
    bool kept;
  } ids[] = {
      {std::string(201, 'x'), false}, {"   ", false}, {wide, false}, {wide.substr(3), true},
      {std::string(200, 'x'), true},
  };
  for (const auto& id : ids) {
    // A known session is set first, so a refused text must clear it; merely ignoring the text
    // would leave "s0" and fail.
    assistant_panel_set_session("s0");
    assistant_panel_set_session(id.given);
    EXPECT_EQ(assistant_panel_session().has_value(), id.kept) << id.given.size() << " bytes";
  }
}

TEST_F(LifecycleTest, WakesAreDroppedOnceQuitting) {
  app_quitting().store(true);
  dispatch_wake(*app_, NuvraWakeIntent{.target = NuvraWakeTarget::kMain, .focus = true});
  // Cleared before the checks, so that a failing one cannot leave the flag set.
  app_quitting().store(false);
  EXPECT_TRUE(events_named(kWakeRequestedEvent).empty());
  // The wake is not kept for later either, as it would be if it were only waiting for a window.
  EXPECT_FALSE(take_pending_wake_intent());
}

TEST(LifecycleLockTest, HoldersRunOneAtATimeInArrivalOrderWithoutHoldingThreads) {
  LifecycleLock lock;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Far more waiters than the blocking pool has threads: waiting must not occupy one.
  constexpr int kHolders = 300;
  std::atomic<int> done{0};
  for (int i = 0; i < kHolders; ++i) {
    // The body takes `i` by value, since it may run after the loop has moved on, and the rest by
    // reference, which is why the test waits for all holders before its locals go.
    lock.run(
        "test",
        [&, i] {
          // `fetch_add` returns the count before the addition, so anything but 0 means that
          // another body was still inside.
          if (running.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard guard(mutex);
            order.push_back(i);
          }
          running.fetch_sub(1);
        },
        [&](auto) { done.fetch_add(1); });
  }
  // An `ASSERT`, because `order` is read at all 300 positions below and would be too short if some
  // body had not run.
  ASSERT_TRUE(testing::eventually([&] { return done.load() == kHolders; }));
  EXPECT_FALSE(overlapped.load());
  std::lock_guard guard(mutex);
  for (int i = 0; i < kHolders; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(lock.held());
}

TEST(LifecycleLockTest, AThrowingBodyAnswersWorkerFailedAndReleases) {
  LifecycleLock lock;
  // The exception is caught on the pool and comes back as an error that starts with the label, so
  // the waiting thread is answered instead of being left on its future.
  auto result =
      lock.run_wait("show_main_window", []() -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("show_main_window_worker_failed: ", 0), 0u)
      << result.error().text();
  // Would wait for ever if the throwing body had kept the lock.
  EXPECT_TRUE(lock.run_wait("after", [] { return ok(); }));
  // The pool thread hands the lock on after answering; the lock must outlive that.
  EXPECT_TRUE(testing::eventually([&] { return !lock.held(); }));
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
