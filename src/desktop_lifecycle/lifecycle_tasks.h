// The lifecycle work that starts from a tray, menu, window or shortcut event: each returns at
// once and runs its blocking body on the pool (wakes and settings changes under their locks),
// logging a failure; and the quit itself.
#pragma once

#include <memory>
#include <string_view>

#include "desktop_lifecycle/background_settings.h"
#include "invoke/app_handle.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kAsyncCommandsLog = "nuvra::desktop_lifecycle::async_commands";

// Sets `app_quitting`, stops the owned manager service and the work bar ("nuvra-quit") and
// asks the event loop to end with 0. Always succeeds.
void quit_application(invoke::AppHandle& app);
// quit_application, and the program is started again with the same arguments once its exit
// work is done.
void relaunch_application(invoke::AppHandle& app);

// "quit_nuvra", no lock.
void spawn_background_quit(std::shared_ptr<invoke::AppHandle> app);
// "windows_work_bar_startup", no lock; failures are not even logged.
void spawn_work_bar_startup(std::shared_ptr<invoke::AppHandle> app,
                            DesktopBackgroundSettings settings);

enum class SettingsToggle { kShowMenuBarOrTrayIcon, kLaunchAtLogin, kRunInBackground };
// "desktop_settings_callback" under the settings lock: inverts the member of the cached
// settings, then applies them.
void spawn_settings_toggle(std::shared_ptr<invoke::AppHandle> app, SettingsToggle toggle);

}  // namespace nuvra::desktop_lifecycle
