// How the desktop lives in the background: the settings file in the state folder with its
// process-wide cached copy, the cached status of the quick-entry shortcut and the status line
// the tray menu derives from both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::desktop_lifecycle {

enum class LaunchAtLoginMode { kBackground, kMainWindow };
NUVRA_STRING_ENUM(LaunchAtLoginMode, "LaunchAtLoginMode",
                  value(LaunchAtLoginMode::kBackground, "background"),
                  value(LaunchAtLoginMode::kMainWindow, "main-window"));

enum class CloseButtonBehavior { kAsk, kHideToBackground, kQuit };
NUVRA_STRING_ENUM(CloseButtonBehavior, "CloseButtonBehavior",
                  value(CloseButtonBehavior::kAsk, "ask"),
                  value(CloseButtonBehavior::kHideToBackground, "hide-to-background"),
                  value(CloseButtonBehavior::kQuit, "quit"));

inline constexpr std::string_view kDefaultGlobalShortcut = "Ctrl+Shift+Space";

// The members' defaults are what a program without a settings file uses.
struct DesktopBackgroundSettings {
  bool launch_at_login = false;
  LaunchAtLoginMode launch_at_login_mode = LaunchAtLoginMode::kBackground;
  bool run_in_background = true;
  bool lock_screen_remote_enabled = true;
  CloseButtonBehavior close_button_behavior = CloseButtonBehavior::kHideToBackground;
  bool quick_entry_enabled = true;
  bool native_quick_entry_enabled = false;
  std::optional<std::string> global_shortcut = std::string(kDefaultGlobalShortcut);
  bool show_menu_bar_or_tray_icon = true;

  friend bool operator==(const DesktopBackgroundSettings&,
                         const DesktopBackgroundSettings&) = default;
};

// A file that lacks a key without a stated fallback is refused whole; a repeated key too.
NUVRA_RECORD(DesktopBackgroundSettings, "DesktopBackgroundSettings",
             field("launchAtLogin", &T::launch_at_login),
             field("launchAtLoginMode", &T::launch_at_login_mode),
             field("runInBackground", &T::run_in_background),
             field("lockScreenRemoteEnabled", &T::lock_screen_remote_enabled).defaulted(true),
             field("closeButtonBehavior", &T::close_button_behavior),
             field("quickEntryEnabled", &T::quick_entry_enabled),
             field("nativeQuickEntryEnabled", &T::native_quick_entry_enabled).defaulted(false),
             field("globalShortcut", &T::global_shortcut).defaulted(std::optional<std::string>()),
             field("showMenuBarOrTrayIcon", &T::show_menu_bar_or_tray_icon));

// Never stored; the shortcut code sets it after each registration attempt.
struct GlobalShortcutStatus {
  std::optional<std::string> shortcut = std::string(kDefaultGlobalShortcut);
  bool registered = false;
  bool conflict = false;
  std::optional<std::string> error;

  friend bool operator==(const GlobalShortcutStatus&, const GlobalShortcutStatus&) = default;
};
NUVRA_RECORD(GlobalShortcutStatus, "GlobalShortcutStatus", field("shortcut", &T::shortcut),
             field("registered", &T::registered), field("conflict", &T::conflict),
             field("error", &T::error));

// <data>/state/desktop/desktop-background.json
std::filesystem::path desktop_background_settings_path();

// The defaults when the file's metadata cannot be read (it does not exist); otherwise
// "failed to read desktop background settings: ..." or "failed to parse desktop background
// settings: <parser message>".
Result<DesktopBackgroundSettings> read_desktop_background_settings();
Result<DesktopBackgroundSettings> parse_desktop_background_settings(std::string_view text);

// Two-space JSON with the keys in their order. Written to a temporary file and renamed over
// the old one, so a writer killed at any moment leaves the old settings or the new ones:
// "failed to create Nuvra settings directory: ...", "failed to write desktop background
// settings: ...".
Status write_desktop_background_settings(const DesktopBackgroundSettings& settings);
std::string serialize_desktop_background_settings(const DesktopBackgroundSettings& settings);

// The process-wide copies: a copy out (the default before anything was stored), a
// replacement in.
DesktopBackgroundSettings cached_desktop_background_settings();
void set_cached_desktop_background_settings(const DesktopBackgroundSettings& settings);
GlobalShortcutStatus cached_global_shortcut_status();
void set_cached_global_shortcut_status(const GlobalShortcutStatus& status);
// Both back to "nothing stored" (tests).
void reset_desktop_background_caches();

// The four localised status texts of the tray's status line.
struct QuickEntryStatusLabels {
  std::string_view ready;
  std::string_view conflict;
  std::string_view disabled;
  std::string_view not_ready;
};

// The status line from the cached settings and shortcut status: the label, and " · " and a
// value where one is present (not blank; shown untrimmed).
std::string quick_entry_shortcut_label(const QuickEntryStatusLabels& labels);
std::string quick_entry_shortcut_label(const QuickEntryStatusLabels& labels,
                                       const DesktopBackgroundSettings& settings,
                                       const GlobalShortcutStatus& status);

}  // namespace nuvra::desktop_lifecycle
