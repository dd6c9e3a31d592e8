// The lifecycle commands of the web interface: quit, hide, the two wakes, the background
// settings and the shortcut (each change under the settings lock, each wake under the wake
// lock), the pending wake, the runtime health snapshot and the assistant panel.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::desktop_lifecycle {

enum class SystemSettingsPermissionPaneKind {
  kFullDiskAccess,
  kAccessibility,
  kScreenRecording,
  kAutomation,
  kNotifications,
};
NUVRA_STRING_ENUM(SystemSettingsPermissionPaneKind, "SystemSettingsPermissionPaneKind",
                  value(SystemSettingsPermissionPaneKind::kFullDiskAccess, "full_disk_access"),
                  value(SystemSettingsPermissionPaneKind::kAccessibility, "accessibility"),
                  value(SystemSettingsPermissionPaneKind::kScreenRecording, "screen_recording"),
                  value(SystemSettingsPermissionPaneKind::kAutomation, "automation"),
                  value(SystemSettingsPermissionPaneKind::kNotifications, "notifications"))

struct OpenSystemSettingsPermissionPaneInput {
  SystemSettingsPermissionPaneKind permission_kind = SystemSettingsPermissionPaneKind::kAccessibility;
};
NUVRA_RECORD(OpenSystemSettingsPermissionPaneInput, "OpenSystemSettingsPermissionPaneInput",
             field("permissionKind", &T::permission_kind))

// The platform this program ships for has no per-application privacy panes to open:
// "system_settings_permission_pane_unsupported" for every kind, so the interface shows its
// own instructions.
Status open_system_settings_permission_pane(SystemSettingsPermissionPaneKind kind);

Status register_desktop_lifecycle_commands(invoke::CommandTable& table);

// The family "desktop_lifecycle"; its commands read the shell through the application, not a
// managed state of the wiring.
invoke::CommandFamily desktop_lifecycle_command_family();

}  // namespace nuvra::commands::desktop_lifecycle
