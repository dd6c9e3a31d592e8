// What the lifecycle code needs of the web-view shell: windows by label, monitors and the
// cursor, work on the main thread, the tray icon and its menu, global shortcuts, the autostart
// entry and the end of the event loop. The desktop program registers an implementation over its
// shell as a managed state; without one (the command line, tavrel) there is no window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kMainWindow = "main";

// A whole monitor in physical pixels.
struct MonitorBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const MonitorBounds&, const MonitorBounds&) = default;
};

// A monitor's work area (the screen without the task bar) in physical pixels, and its scale
// factor (physical pixels per logical pixel).
struct MonitorArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  // The whole monitor, when the shell knows it apart from the work area.
  std::optional<MonitorBounds> bounds;

  // The whole monitor, else the work area standing for it.
  MonitorBounds extent() const { return bounds ? *bounds : MonitorBounds{x, y, width, height}; }

  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
};

// A window the lifecycle code builds itself (the assistant panel).
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool shadow = true;
  bool visible = true;
  bool focused = true;
};

// A window's outer position (physical pixels), its size (logical pixels) and the scale factor of
// its monitor.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double width = 0;
  double height = 0;
  double scale = 1.0;
};

struct MenuItem {
  enum class Kind { kItem, kSeparator, kSubmenu };
  Kind kind = Kind::kItem;
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  std::vector<MenuItem> items;  // a submenu's

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  // The application's default window icon, when it has one.
  bool icon = true;
  std::vector<MenuItem> menu;
  // A left click opens the menu (otherwise the icon handler gets it).
  bool menu_on_left_click = true;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kDown, kUp };
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

enum class ShortcutState { kPressed, kReleased };

using MenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;
using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState state)>;
// The code of a shortcut registration that failed for a reason other than another program
// holding the shortcut: "shortcut_unavailable: <why>".
inline constexpr std::string_view kShortcutUnavailable = "shortcut_unavailable";

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Nothing when no window has the label.
  virtual std::optional<WindowState> window_state(std::string_view label) = 0;
  // Un-minimizes and shows; with `focus` also gives the keyboard focus.
  virtual Status show_window(std::string_view label, bool focus) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual Status set_decorations(std::string_view label, bool decorations) = 0;
  virtual Status set_min_size(std::string_view label, double width, double height) = 0;
  virtual Status set_size(std::string_view label, double width, double height) = 0;
  virtual Status set_position_physical(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual Status set_position_logical(std::string_view label, double x, double y) = 0;

  // Errors are the shell's; nothing when there is no such monitor.
  virtual Result<std::optional<MonitorArea>> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;
  virtual Result<std::optional<MonitorArea>> monitor_at(double x, double y) = 0;
  // Physical pixels.
  virtual Result<std::pair<double, double>> cursor_position() = 0;

  // Runs `task` on the main thread and waits for it: at once when called there.
  // "desktop_main_dispatch_failed: ..." when it cannot be scheduled, "desktop_main_result_failed:
  // ..." when it never ran.
  virtual Status run_on_main_and_wait(std::function<void()> task) = 0;

  // The tray icon with its menu; the handlers run on the main thread.
  virtual Status create_tray(const TraySpec& spec, MenuHandler on_menu,
                             TrayIconHandler on_icon) = 0;
  // False when no tray icon has the id.
  virtual Result<bool> set_tray_visible(std::string_view id, bool visible) = 0;
  // The icon's menu replaced, its handler kept; false when no tray icon has the id.
  virtual Result<bool> set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) = 0;

  // The shortcut text as the user wrote it ("Ctrl+Shift+Space"). An error when it is not a
  // valid combination or cannot be registered: another program holds it, or, with the code
  // kShortcutUnavailable, shortcuts cannot be registered here at all (no X11 display, a key
  // this keyboard lacks).
  virtual Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) = 0;
  virtual Status unregister_shortcut(std::string_view shortcut) = 0;
  // The shortcut in the shell's canonical form ("Alt+Space"); the parse error otherwise.
  virtual Result<std::string> canonical_shortcut(std::string_view shortcut) {
    return fail("invalid global shortcut `{}`: this shell has no shortcuts", shortcut);
  }

  // Sends an event to one window only.
  virtual Status emit_to(std::string_view label, std::string_view event,
                         std::string_view payload_json) {
    (void)payload_json;
    return fail("cannot send {} to {}: this shell has no windows", event, label);
  }
  virtual Result<WindowGeometry> window_geometry(std::string_view label) {
    return fail("window {} has no geometry in this shell", label);
  }
  // Clicks pass through the window when `ignore` is set.
  virtual Status set_ignore_cursor_events(std::string_view label, bool ignore) {
    (void)ignore;
    return fail("window {} cannot ignore the cursor in this shell", label);
  }

  // The autostart entry; false from has_autostart() when the facility was not added
  // (packaged installations).
  virtual bool has_autostart() = 0;
  virtual Status enable_autostart() = 0;
  virtual Status disable_autostart() = 0;
  virtual Result<bool> autostart_enabled() = 0;

  // Asks the event loop to end with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace nuvra::desktop_lifecycle
