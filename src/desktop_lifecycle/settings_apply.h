// Applying a changed background settings value to the running program and the operating
// system, in one fixed order and without undoing earlier steps after a failure; and the two
// narrower changes (launch at login, the shortcut) and the work bar's availability.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_lifecycle/background_settings.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kBackgroundSettingsChangedEvent =
    "desktop://background-settings-changed";
inline constexpr std::string_view kTrayIconId = "nuvra-background-runtime";
inline constexpr std::string_view kPortableLoginRefusal =
    "unsupported_in_portable_mode: launch-at-login is disabled for portable Nuvra builds";

// On the blocking pool under the settings lock: the applied settings or the first error.
Result<DesktopBackgroundSettings> apply_desktop_background_settings(
    invoke::AppHandle& app, const DesktopBackgroundSettings& settings);
Result<DesktopBackgroundSettings> update_launch_at_login(invoke::AppHandle& app, bool enabled,
                                                         std::optional<LaunchAtLoginMode> mode);
Result<GlobalShortcutStatus> update_global_shortcut(invoke::AppHandle& app,
                                                    std::optional<std::string> shortcut);

// Quick entry off stops the work bar ("quick-entry-disabled"); on starts it.
void sync_work_bar_availability(invoke::AppHandle& app, const DesktopBackgroundSettings& settings);
// On the main thread: shows or hides an existing tray icon and relabels its menu to the
// settings and shortcut status (nothing when there is no icon).
void update_tray_visibility(invoke::AppHandle& app, const DesktopBackgroundSettings& settings);
void schedule_tray_visibility_update(invoke::AppHandle& app,
                                     const DesktopBackgroundSettings& settings);
void emit_background_settings_changed(invoke::AppHandle& app,
                                      const DesktopBackgroundSettings& settings);

}  // namespace nuvra::desktop_lifecycle
