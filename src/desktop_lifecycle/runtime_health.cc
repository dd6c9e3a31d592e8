#include "desktop_lifecycle/runtime_health.h"

#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

RuntimeHealthSnapshot build_runtime_health_snapshot(invoke::AppHandle& app) {
  bool visible = false;
  if (auto shell = app.state<DesktopShell>()) {
    if (auto state = shell->window_state(kMainWindow)) visible = state->visible;
  }
  RuntimeHealthSnapshot snapshot;
  snapshot.lifecycle_state = app_quitting().load() ? "quitting"
                             : visible             ? "main-visible"
                                                   : "main-hidden-background";
  snapshot.main_window_visible = visible;
  snapshot.background_settings = cached_desktop_background_settings();
  snapshot.global_shortcut_status = cached_global_shortcut_status();
  const DesktopBackgroundSettings& settings = snapshot.background_settings;
  const GlobalShortcutStatus& status = snapshot.global_shortcut_status;

  snapshot.services.push_back({"desktop-lifecycle", "ready",
                               "Wake dispatcher and close-to-background handler are installed."});
  snapshot.services.push_back(
      {"menu-bar-or-tray", settings.show_menu_bar_or_tray_icon ? "ready" : "disabled",
       "The menu bar or tray status item is created during shell setup when enabled."});

  auto family = storage_plane::windows_package_identity();
  const bool packaged = family && family->has_value();
  const bool portable = storage_plane::portable_root().has_value();
  RuntimeHealthService login{"launch-at-login", "disabled",
                             "Launch at login is managed by the shell autostart plugin."};
  if (portable || packaged) {
    login.status = settings.launch_at_login ? "unsupported" : "disabled";
  } else {
    login.status = settings.launch_at_login ? "enabled" : "disabled";
  }
  if (packaged) login.detail = std::string(kMsixLoginSentence);
  snapshot.services.push_back(std::move(login));

  snapshot.services.push_back({"global-shortcut",
                               status.registered ? "ready"
                               : status.conflict ? "conflict"
                                                 : "disabled",
                               status.error ? *status.error
                                            : std::string("Nuvra Work Bar wake shortcut is "
                                                          "managed by Nuvra.")});
  snapshot.services.push_back(work_bar_service_status());
  return snapshot;
}

void emit_runtime_health_changed(invoke::AppHandle& app) {
  const std::string payload = to_json_text(build_runtime_health_snapshot(app));
  if (Status sent = app.emit(kRuntimeHealthChangedEvent, payload); !sent) {
    NUVRA_LOG_WARN("nuvra::desktop_lifecycle",
                   "[DesktopLifecycle] failed to emit runtime health event: {}", sent.error());
  }
}

}  // namespace nuvra::desktop_lifecycle
