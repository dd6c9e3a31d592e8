// The one system-wide shortcut that opens the quick-entry bar: registered from the settings,
// its status cached and announced, and its press turned into a wake.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kGlobalShortcutStatusEvent =
    "desktop://global-shortcut-status-changed";

// Strict callers get "global_shortcut_conflict: <error>" for a shortcut that cannot be
// registered, after the conflict status was cached and emitted; others only the status.
Status configure_global_shortcut(invoke::AppHandle& app, const DesktopBackgroundSettings& settings,
                                 bool strict);
void unregister_previous_global_shortcut(invoke::AppHandle& app);
void emit_global_shortcut_status(invoke::AppHandle& app, const GlobalShortcutStatus& status);
// The pressed state wakes the quick-entry bar; the released state is ignored.
void handle_global_shortcut_event(invoke::AppHandle& app, ShortcutState state);

// The shortcut this program holds now (tests).
std::optional<std::string> registered_global_shortcut();
void reset_registered_global_shortcut();

}  // namespace nuvra::desktop_lifecycle
