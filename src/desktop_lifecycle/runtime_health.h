// The health of the desktop's background machinery as the web interface sees it: quitting or
// not, the main window, the settings and shortcut in force and five named services. Built on
// request and pushed as "desktop://runtime-health-changed" after every lifecycle change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/work_bar.h"
#include "invoke/app_handle.h"
#include "utils/record.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kRuntimeHealthChangedEvent = "desktop://runtime-health-changed";
inline constexpr std::string_view kMsixLoginSentence =
    "This MSIX candidate runs scheduled tasks only while Nuvra is running. OS login startup and "
    "wake are not enabled.";

NUVRA_RECORD(RuntimeHealthService, "RuntimeHealthService", field("id", &T::id),
             field("status", &T::status), field("detail", &T::detail));

struct RuntimeHealthSnapshot {
  std::uint32_t schema_version = 1;
  std::string lifecycle_state;
  bool main_window_visible = false;
  DesktopBackgroundSettings background_settings;
  GlobalShortcutStatus global_shortcut_status;
  std::vector<RuntimeHealthService> services;
};
NUVRA_RECORD(RuntimeHealthSnapshot, "RuntimeHealthSnapshot",
             field("schemaVersion", &T::schema_version),
             field("lifecycleState", &T::lifecycle_state),
             field("mainWindowVisible", &T::main_window_visible),
             field("backgroundSettings", &T::background_settings),
             field("globalShortcutStatus", &T::global_shortcut_status),
             field("services", &T::services));

// Never blocks on helper start-up or shut-down; any thread.
RuntimeHealthSnapshot build_runtime_health_snapshot(invoke::AppHandle& app);
void emit_runtime_health_changed(invoke::AppHandle& app);

}  // namespace nuvra::desktop_lifecycle
