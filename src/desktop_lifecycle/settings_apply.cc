#include "desktop_lifecycle/settings_apply.h"

#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/global_shortcut.h"
#include "desktop_lifecycle/runtime_health.h"
#include "desktop_lifecycle/tray_menu.h"
#include "desktop_lifecycle/work_bar.h"
#include "storage_plane/app_locale.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

bool packaged() {
  auto family = storage_plane::windows_package_identity();
  return family && family->has_value();
}

Status set_autostart(invoke::AppHandle& app, bool enabled) {
  auto shell = app.state<DesktopShell>();
  const std::string_view verb = enabled ? "enable" : "disable";
  if (!shell || !shell->has_autostart()) {
    return fail("failed to {} launch-at-login: the autostart facility is not available", verb);
  }
  Status done = enabled ? shell->enable_autostart() : shell->disable_autostart();
  if (!done) return fail("failed to {} launch-at-login: {}", verb, done.error());
  return ok();
}

}  // namespace

void emit_background_settings_changed(invoke::AppHandle& app,
                                      const DesktopBackgroundSettings& settings) {
  if (Status sent = app.emit(kBackgroundSettingsChangedEvent, to_json_text(settings)); !sent) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to emit background settings event: {}",
                   sent.error());
  }
}

void update_tray_visibility(invoke::AppHandle& app, const DesktopBackgroundSettings& settings) {
  auto shell = app.state<DesktopShell>();
  if (!shell) return;
  Result<bool> changed = shell->set_tray_visible(kTrayIconId, settings.show_menu_bar_or_tray_icon);
  if (!changed) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to update menu bar icon: {}", changed.error());
    return;
  }
  if (!*changed) return;
  // The on/off items and the status line say what is in force now, not what was at start-up.
  Result<bool> relabelled = shell->set_tray_menu(
      kTrayIconId, build_tray_menu(tray_menu_labels(storage_plane::resolve_app_locale()), settings,
                                   cached_global_shortcut_status()));
  if (!relabelled) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to update menu bar icon: {}",
                   relabelled.error());
  }
}

void schedule_tray_visibility_update(invoke::AppHandle& app,
                                     const DesktopBackgroundSettings& settings) {
  auto shell = app.state<DesktopShell>();
  if (!shell) return;
  (void)shell->run_on_main_and_wait([&app, &settings] { update_tray_visibility(app, settings); });
}

void sync_work_bar_availability(invoke::AppHandle& app, const DesktopBackgroundSettings& settings) {
  if (!settings.quick_entry_enabled) {
    stop_work_bar_helper("quick-entry-disabled");
    return;
  }
  if (auto started = start_work_bar_helper(&app); !started) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] native Windows Nuvra Work Bar helper unavailable: {}",
                   started.error());
  }
}

Result<DesktopBackgroundSettings> apply_desktop_background_settings(
    invoke::AppHandle& app, const DesktopBackgroundSettings& settings) {
  const bool is_packaged = packaged();
  if (settings.launch_at_login) {
    if (is_packaged) return fail("unsupported_in_msix_candidate: {}", kMsixLoginSentence);
    if (storage_plane::portable_root()) return fail(std::string(kPortableLoginRefusal));
  }
  NUVRA_TRY(configure_global_shortcut(app, settings, true));
  if (!is_packaged) NUVRA_TRY(set_autostart(app, settings.launch_at_login));
  NUVRA_TRY(write_desktop_background_settings(settings));
  set_cached_desktop_background_settings(settings);
  schedule_tray_visibility_update(app, settings);
  sync_work_bar_availability(app, settings);
  emit_background_settings_changed(app, settings);
  emit_runtime_health_changed(app);
  return settings;
}

Result<DesktopBackgroundSettings> update_launch_at_login(invoke::AppHandle& app, bool enabled,
                                                         std::optional<LaunchAtLoginMode> mode) {
  DesktopBackgroundSettings settings = cached_desktop_background_settings();
  settings.launch_at_login = enabled;
  if (mode) settings.launch_at_login_mode = *mode;
  return apply_desktop_background_settings(app, settings);
}

Result<GlobalShortcutStatus> update_global_shortcut(invoke::AppHandle& app,
                                                    std::optional<std::string> shortcut) {
  DesktopBackgroundSettings settings = cached_desktop_background_settings();
  settings.global_shortcut = std::move(shortcut);
  NUVRA_TRY(configure_global_shortcut(app, settings, true));
  NUVRA_TRY(write_desktop_background_settings(settings));
  set_cached_desktop_background_settings(settings);
  schedule_tray_visibility_update(app, settings);
  emit_background_settings_changed(app, settings);
  emit_runtime_health_changed(app);
  return cached_global_shortcut_status();
}

}  // namespace nuvra::desktop_lifecycle
