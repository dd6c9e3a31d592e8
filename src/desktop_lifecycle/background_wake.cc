/*
 * Carries a wake from any thread to the screen. Background wakes queue on the wake lock, run on a
 * pool thread and pass through delivery to dispatch, which tries the native bar or records the
 * intent, emits an event and raises the main window. The recorded intent is shared state behind a
 * mutex until the web interface takes it. Window work is handed to the main thread, and the
 * quitting flag stops new dispatches and lets a close go through.
 */
#include "desktop_lifecycle/background_wake.h"

#include <mutex>
#include <thread>

#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/lifecycle_lock.h"
#include "desktop_lifecycle/lifecycle_tasks.h"
#include "desktop_lifecycle/runtime_health.h"
#include "desktop_lifecycle/work_bar.h"
#include "utils/blocking.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

// A single slot, not a queue: a newer wake overwrites one that was not yet taken. The mutex is
// needed because wakes are stored on pool threads while the taker may run on another.
struct PendingWake {
  std::mutex mutex;
  std::optional<NuvraWakeIntent> intent;
};

PendingWake& pending_wake() {
  static PendingWake pending;
  return pending;
}

// The native bar first; false when the web interface must show its own surface.
bool shown_by_work_bar(invoke::AppHandle& app) {
  // At most two sends. If the first fails, the helper is started, gets 160 ms to come up, and is
  // asked once more. The sleep blocks the calling thread, so this must stay off the main thread.
  Status sent = send_work_bar_command("show");
  if (sent) return true;
  NUVRA_LOG_WARN(
      kLog, "[DesktopLifecycle] native Windows Nuvra Work Bar IPC unavailable before launch: {}",
      sent.error());
  Result<std::uint32_t> started = start_work_bar_helper(&app);
  // Holds the latest failure for the final warning: the start error if the helper did not start,
  // otherwise the error of the second send.
  Status second = started ? ok() : Status(fail(started.error()));
  if (started) {
    std::this_thread::sleep_for(kWorkBarLaunchPause);
    second = send_work_bar_command("show");
    if (second) return true;
  }
  NUVRA_LOG_WARN(
      kLog, "[DesktopLifecycle] native Windows Nuvra Work Bar failed, falling back to WebView: {}",
      second.error());
  return false;
}

}  // namespace

std::string_view wake_source_name(NuvraWakeSource source) {
  switch (source) {
    case NuvraWakeSource::kAppLaunch:
      return "AppLaunch";
    case NuvraWakeSource::kLaunchAtLogin:
      return "LaunchAtLogin";
    case NuvraWakeSource::kTrayMenu:
      return "TrayMenu";
    case NuvraWakeSource::kGlobalShortcut:
      return "GlobalShortcut";
    case NuvraWakeSource::kDeepLink:
      return "DeepLink";
    case NuvraWakeSource::kSingleInstance:
      return "SingleInstance";
    case NuvraWakeSource::kCompanion:
      return "Companion";
    case NuvraWakeSource::kQuickEntry:
      return "QuickEntry";
  }
  // Reached only by a number outside the enumerators. The switch has no default, so a compiler can
  // warn when a new source is added without a name.
  return "TrayMenu";
}

std::string_view wake_target_name(NuvraWakeTarget target) {
  switch (target) {
    case NuvraWakeTarget::kMain:
      return "Main";
    case NuvraWakeTarget::kQuickEntry:
      return "QuickEntry";
    case NuvraWakeTarget::kWorkspace:
      return "Workspace";
    case NuvraWakeTarget::kChat:
      return "Chat";
  }
  return "Main";
}

std::string serialize_wake_intent(const NuvraWakeIntent& intent) { return to_json_text(intent); }

void dispatch_wake(invoke::AppHandle& app, const NuvraWakeIntent& intent) {
  // Checked before anything is stored or shown, so a wake arriving during shutdown neither leaves
  // a pending intent nor brings a window back.
  if (app_quitting().load()) {
    NUVRA_LOG_INFO(kLog, "[DesktopLifecycle] dropped wake intent during quit source={} target={}",
                   wake_source_name(intent.source), wake_target_name(intent.target));
    return;
  }
  NUVRA_LOG_INFO(kLog, "[DesktopLifecycle] dispatch wake source={} target={} page={}",
                 wake_source_name(intent.source), wake_target_name(intent.target),
                 intent.page ? fmt::format("Some(\"{}\")", *intent.page) : std::string("None"));
  const bool quick_entry = intent.target == NuvraWakeTarget::kQuickEntry;
  // The bar showed itself: the web interface is not told and keeps its pending wake.
  if (quick_entry && shown_by_work_bar(app)) return;
  {
    // Stored before the event goes out, so a listener that reacts at once finds the intent. The
    // inner block frees the mutex before the emit; holding it could deadlock if a handler took the
    // intent on the same thread.
    std::lock_guard lock(pending_wake().mutex);
    pending_wake().intent = intent;
  }
  // A failed event is only logged. The intent stays pending and can still be picked up when the
  // web interface asks for it.
  if (Status sent = app.emit(kWakeRequestedEvent, serialize_wake_intent(intent)); !sent) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to emit wake event: {}", sent.error());
  }
  // A quick-entry wake that fell back to the web interface ends with the event; the main window is
  // raised for the other targets only.
  if (!quick_entry) (void)reveal_main_window_on_main_thread(app, intent.focus);
}

void deliver_wake_intent(invoke::AppHandle& app, const NuvraWakeIntent& intent) {
  if (intent.target == NuvraWakeTarget::kQuickEntry) (void)app.emit(kWorkBarOpenedEvent, "{}");
  dispatch_wake(app, intent);
}

void spawn_background_wake(std::shared_ptr<invoke::AppHandle> app, NuvraWakeIntent intent) {
  // The captured shared pointer keeps the application handle alive while the wake waits its turn.
  // A null handle makes the wake do nothing.
  auto wake = [app, intent = std::move(intent)] {
    if (app) deliver_wake_intent(*app, intent);
  };
  wake_lock().run("desktop_wake", std::move(wake), [](BlockingResult<decltype(wake)> r) {
    if (!r) NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] background wake failed: {}", r.error());
  });
}

std::optional<NuvraWakeIntent> take_pending_wake_intent() {
  std::lock_guard lock(pending_wake().mutex);
  // Reads and clears under one lock, so two callers cannot both receive the same wake.
  return std::exchange(pending_wake().intent, std::nullopt);
}

void reveal_main_window(invoke::AppHandle& app, bool focus) {
  auto shell = app.state<DesktopShell>();
  if (!shell || !shell->window_state(kMainWindow)) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] main window is not available for wake");
    return;
  }
  // Un-minimizing and showing are one call of the shell; each failure is ignored.
  (void)shell->show_window(kMainWindow, false);
  if (focus) (void)shell->focus_window(kMainWindow);
  emit_runtime_health_changed(app);
}

// The lambda may hold a reference to the application because this call waits until it has run. A
// missing window is logged inside the lambda and does not turn into an error here.
Status reveal_main_window_on_main_thread(invoke::AppHandle& app, bool focus) {
  auto shell = app.state<DesktopShell>();
  if (!shell) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] main window is not available for wake");
    return fail("desktop_main_dispatch_failed: the application has no shell");
  }
  return shell->run_on_main_and_wait([&app, focus] { reveal_main_window(app, focus); });
}

Status hide_main_window_to_background(invoke::AppHandle& app) {
  auto shell = app.state<DesktopShell>();
  if (!shell || !shell->window_state(kMainWindow)) return fail("main window is not available");
  // Returns the shell's error at once, so the hidden event and the health event follow only a
  // window that was really hidden.
  NUVRA_TRY(shell->hide_window(kMainWindow));
  (void)app.emit(kMainWindowHiddenEvent, "{}");
  emit_runtime_health_changed(app);
  return ok();
}

bool handle_main_window_close_request(std::shared_ptr<invoke::AppHandle> app,
                                      std::string_view label) {
  if (label != kMainWindow || app_quitting().load() || !app) return false;
  const DesktopBackgroundSettings settings = cached_desktop_background_settings();
  // With background running switched off, the close button setting is not consulted at all and the
  // window closes normally.
  if (!settings.run_in_background) return false;
  switch (settings.close_button_behavior) {
    case CloseButtonBehavior::kAsk:
      return false;
    case CloseButtonBehavior::kQuit:
      // The quit runs in the background while this close is held back, so the main thread is not
      // blocked by the shutdown work.
      spawn_background_quit(app);
      return true;
    case CloseButtonBehavior::kHideToBackground: {
      auto shell = app->state<DesktopShell>();
      Status hidden =
          shell ? shell->hide_window(kMainWindow) : Status(fail("main window is not available"));
      if (!hidden) {
        NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to hide main window: {}", hidden.error());
      } else {
        (void)app->emit(kMainWindowHiddenEvent, "{}");
        emit_runtime_health_changed(*app);
      }
      // Also true when hiding failed: the window then stays open and the program keeps running,
      // instead of closing against the chosen setting.
      return true;
    }
  }
  return false;
}

}  // namespace nuvra::desktop_lifecycle
