// The tray icon and its menu in the application's language, what each of its items and clicks
// does, and the lifecycle set-up that builds them at start-up with the shortcut, the work bar
// and a start at login.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "invoke/app_handle.h"
#include "storage_plane/app_locale.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

// One language's texts of the menu; "on"/"off" are the two forms of a state-dependent label.
struct TrayMenuLabels {
  std::string_view header_profile;
  std::string_view status_ready;
  std::string_view status_conflict;
  std::string_view status_disabled;
  std::string_view status_not_ready;
  std::string_view new_chat;
  std::string_view ask_nuvra;
  std::string_view open_chat;
  std::string_view open_quick;
  std::string_view open_recent_target;
  std::string_view open_shortcuts;
  std::string_view open_connections;
  std::string_view check_for_updates;
  std::string_view fix_quick_entry_shortcut;
  std::string_view submenu;
  std::string_view show_menu_bar_status_on;
  std::string_view show_menu_bar_status_off;
  std::string_view toggle_show_menu_bar;
  std::string_view toggle_launch_at_login_on;
  std::string_view toggle_launch_at_login_off;
  std::string_view toggle_run_in_background_on;
  std::string_view toggle_run_in_background_off;
  std::string_view open_main;
  std::string_view quit_nuvra;
};

const TrayMenuLabels& tray_menu_labels(storage_plane::AppLocale locale);

// The menu as built at start-up: labels and the status line take the settings and shortcut
// status given.
std::vector<MenuItem> build_tray_menu(const TrayMenuLabels& labels,
                                      const DesktopBackgroundSettings& settings,
                                      const GlobalShortcutStatus& status);

// On the main thread, once, from the setup hook: the manager-service supervision, the settings
// read into the cache, the shortcut, the tray (when enabled), the work bar start-up, the start
// at login and the health event. An error (building the tray) skips the steps after it.
Status setup_desktop_lifecycle(invoke::AppHandle& app, bool launched_at_login);

void handle_tray_menu_event(invoke::AppHandle& app, std::string_view item_id);
void handle_tray_icon_event(invoke::AppHandle& app, const TrayIconEvent& event);

}  // namespace nuvra::desktop_lifecycle
