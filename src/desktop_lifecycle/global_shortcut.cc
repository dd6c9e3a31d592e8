/*
 * Keeps at most one shortcut recorded as held by the program and brings it in line with the
 * settings. Configuring works out the wanted text, drops the previous registration, asks the shell
 * for the new one, then caches and emits the outcome. A later press comes back through the handler
 * given to the shell and starts a background wake aimed at quick entry. The recorded text sits in
 * a process-wide slot behind a mutex, and together with the cached status it decides whether a
 * repeated call has anything to do.
 */
#include "desktop_lifecycle/global_shortcut.h"

#include <mutex>

#include "desktop_lifecycle/background_wake.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

struct Registered {
  std::mutex mutex;
  std::optional<std::string> shortcut;
};

Registered& registered() {
  static Registered r;
  return r;
}

void set_registered(std::optional<std::string> value) {
  std::lock_guard lock(registered().mutex);
  registered().shortcut = std::move(value);
}

// The cache is updated first, so a listener that reads it on receiving the event finds the new
// status.
void cache_and_emit(invoke::AppHandle& app, const GlobalShortcutStatus& status) {
  set_cached_global_shortcut_status(status);
  emit_global_shortcut_status(app, status);
}

}  // namespace

std::optional<std::string> registered_global_shortcut() {
  std::lock_guard lock(registered().mutex);
  return registered().shortcut;
}

void reset_registered_global_shortcut() { set_registered(std::nullopt); }

void unregister_previous_global_shortcut(invoke::AppHandle& app) {
  const std::optional<std::string> previous = registered_global_shortcut();
  if (previous) {
    auto shell = app.state<DesktopShell>();
    Status dropped =
        shell ? shell->unregister_shortcut(*previous) : Status(fail("the shell is not available"));
    if (!dropped) {
      NUVRA_LOG_WARN(kLog,
                     "[DesktopLifecycle] failed to unregister previous global shortcut {}: {}",
                     *previous, dropped.error());
    }
  }
  // Cleared even when the shell refused or was absent; the failure is only logged and does not
  // stop a new registration.
  set_registered(std::nullopt);
}

void emit_global_shortcut_status(invoke::AppHandle& app, const GlobalShortcutStatus& status) {
  if (Status sent = app.emit(kGlobalShortcutStatusEvent, to_json_text(status)); !sent) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to emit global shortcut status event: {}",
                   sent.error());
  }
}

void handle_global_shortcut_event(invoke::AppHandle& app, ShortcutState state) {
  // One key stroke reports both a press and a release; without this test it would wake twice.
  if (state != ShortcutState::kPressed) return;
  spawn_background_wake(app.weak_from_this().lock(),
                        NuvraWakeIntent{.source = NuvraWakeSource::kGlobalShortcut,
                                        .target = NuvraWakeTarget::kQuickEntry,
                                        .focus = true});
}

Status configure_global_shortcut(invoke::AppHandle& app, const DesktopBackgroundSettings& settings,
                                 bool strict) {
  std::optional<std::string> wanted;
  if (settings.quick_entry_enabled && settings.global_shortcut &&
      !is_blank(*settings.global_shortcut)) {
    // Trimmed so that " Alt+Space " and "Alt+Space" compare equal with the recorded text below.
    wanted = std::string(trim(*settings.global_shortcut));
  }
  if (!wanted) {
    unregister_previous_global_shortcut(app);
    cache_and_emit(app, GlobalShortcutStatus{.shortcut = std::nullopt});
    return ok();
  }
  // Both must hold: the same text is recorded and the last status says registered. After a failure
  // the slot is empty, so calling again with unchanged settings tries again.
  if (registered_global_shortcut() == wanted && cached_global_shortcut_status().registered) {
    return ok();
  }
  unregister_previous_global_shortcut(app);
  auto shell = app.state<DesktopShell>();
  // The shell keeps the handler, so a strong pointer in it would keep the app handle alive; with
  // the weak one, a press after the app is gone does nothing.
  std::weak_ptr<invoke::AppHandle> weak = app.weak_from_this();
  Status registered_now =
      shell ? shell->register_shortcut(*wanted,
                                       [weak](const std::string&, ShortcutState state) {
                                         if (auto a = weak.lock()) {
                                           handle_global_shortcut_event(*a, state);
                                         }
                                       })
            : Status(fail("global shortcuts are not available without the desktop shell"));
  if (registered_now) {
    set_registered(wanted);
    cache_and_emit(app, GlobalShortcutStatus{.shortcut = wanted, .registered = true});
    return ok();
  }
  const std::string error = registered_now.error().text();
  cache_and_emit(app, GlobalShortcutStatus{.shortcut = wanted, .conflict = true, .error = error});
  // A lenient caller gets success here, and learns of the failure only from the cached or emitted
  // status.
  if (strict) return fail("global_shortcut_conflict: {}", error);
  return ok();
}

}  // namespace nuvra::desktop_lifecycle
