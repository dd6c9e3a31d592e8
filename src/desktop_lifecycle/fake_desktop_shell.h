// Test support: a DesktopShell of records (windows, monitors, tray, shortcuts, autostart) that
// notes every call, with failures to inject, for the lifecycle tests without a shell.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop_lifecycle/desktop_shell.h"

namespace nuvra::desktop_lifecycle {

// Stands in for the desktop shell with plain records that a test sets up beforehand and reads
// afterwards. Setters change the record of a window, the tray, a shortcut or autostart, while
// queries answer straight from those records. Filling one of the error strings makes the matching
// operation fail with that text. Changes to an existing window mostly go through with(), which
// locks, notes the call, finds the window and then applies the change. Handlers given to the tray
// and to shortcuts are only stored; nothing in the class calls them, so a test plays the user by
// invoking them itself.
class FakeDesktopShell : public DesktopShell {
 public:
  struct Window {
    WindowState state;
    WindowSpec spec;
    // Both position setters store their numbers here unscaled; only the entry in calls, "position"
    // or "position_logical", tells which one ran.
    double x = 0;  // physical
    double y = 0;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool decorations = true;
    double scale = 1.0;  // of the window's monitor
    // Fails window_geometry for this window alone, whereas the error strings of the shell apply
    // whatever the label.
    std::string geometry_error;
  };

  // Not recursive: a test that holds it while calling a locking method of the shell would
  // deadlock.
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, Window, std::less<>> windows;
  // Empty yields a successful result holding no monitor, which callers must tell apart from an
  // error.
  std::optional<MonitorArea> current;
  // No separate bounds are given, so extent() falls back to this same 1920 by 1080 area.
  std::optional<MonitorArea> primary = MonitorArea{0, 0, 1920, 1080, 1.0};
  std::vector<MonitorArea> monitors;
  // While empty, cursor_position fails instead of reporting a default point.
  std::optional<std::pair<double, double>> cursor;
  std::optional<TraySpec> tray;
  bool tray_visible = true;
  std::string tray_error;
  MenuHandler on_menu;
  TrayIconHandler on_icon;
  // Keyed by the text exactly as registered, so two spellings of one combination are two entries.
  std::map<std::string, ShortcutHandler> shortcuts;
  struct WindowEvent {
    std::string label;
    std::string event;
    std::string payload;
  };
  std::vector<WindowEvent> window_events;
  // Maps a shortcut's exact text to the error its registration returns.
  std::map<std::string, std::string> shortcut_conflicts;
  bool autostart_available = true;
  bool autostart = false;
  std::string autostart_error;
  std::string size_error;
  std::string min_size_error;
  std::string hide_error;
  // Set: work for the main thread is refused with this text and never runs.
  std::string main_thread_error;
  // Entries look like "show main" and are added before any failure is decided, so refused calls
  // appear too. Queries, create_tray, emit_to and exit leave no entry here.
  std::vector<std::string> calls;
  // Stays -1 until exit() stores a code; nothing is really ended.
  int exit_code = -1;

  // Puts a window in place without an entry in calls. For a label that already exists only the
  // state is replaced.
  void add_window(const std::string& label, bool visible = true, bool focused = true) {
    std::lock_guard lock(mutex);
    windows[label].state = WindowState{visible, focused, false};
  }

  // Empties the list while returning it, so the next call yields only what happened since.
  std::vector<std::string> taken_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  Result<WindowGeometry> window_geometry(std::string_view label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no window {}", label);
    const Window& w = it->second;
    if (!w.geometry_error.empty()) return fail(w.geometry_error);
    return WindowGeometry{static_cast<std::int32_t>(w.x), static_cast<std::int32_t>(w.y), w.width,
                          w.height, w.scale};
  }
  std::optional<WindowState> window_state(std::string_view label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.state;
  }
  Status show_window(std::string_view label, bool focus) override {
    return with(label, "show", [&](Window& w) {
      w.state.visible = true;
      w.state.minimized = false;
      // Showing without focus leaves the focused flag as it was rather than clearing it.
      if (focus) w.state.focused = true;
      return ok();
    });
  }
  Status hide_window(std::string_view label) override {
    return with(label, "hide", [&](Window& w) -> Status {
      // Returns before the state changes, so a window that failed to hide still reads as visible.
      if (!hide_error.empty()) return fail(hide_error);
      w.state.visible = false;
      w.state.focused = false;
      return ok();
    });
  }
  Status focus_window(std::string_view label) override {
    return with(label, "focus", [&](Window& w) {
      w.state.focused = true;
      return ok();
    });
  }
  Status create_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex);
    calls.push_back("create " + spec.label);
    Window& w = windows[spec.label];
    w.spec = spec;
    // A window created hidden is never marked focused, even when its spec asks for focus.
    w.state = WindowState{spec.visible, spec.visible && spec.focused, false};
    w.width = spec.width;
    w.height = spec.height;
    return ok();
  }
  Status set_decorations(std::string_view label, bool decorations) override {
    return with(label, "decorations", [&](Window& w) {
      w.decorations = decorations;
      return ok();
    });
  }
  Status set_min_size(std::string_view label, double width, double height) override {
    return with(label, "min_size", [&](Window& w) -> Status {
      if (!min_size_error.empty()) return fail(min_size_error);
      w.min_width = width;
      w.min_height = height;
      return ok();
    });
  }
  Status set_size(std::string_view label, double width, double height) override {
    return with(label, "size", [&](Window& w) -> Status {
      if (!size_error.empty()) return fail(size_error);
      w.width = width;
      w.height = height;
      return ok();
    });
  }
  Status set_position_physical(std::string_view label, std::int32_t x, std::int32_t y) override {
    return with(label, "position", [&](Window& w) {
      w.x = x;
      w.y = y;
      return ok();
    });
  }
  Status set_position_logical(std::string_view label, double x, double y) override {
    return with(label, "position_logical", [&](Window& w) {
      w.x = x;
      w.y = y;
      return ok();
    });
  }
  Result<std::optional<MonitorArea>> current_monitor(std::string_view) override {
    std::lock_guard lock(mutex);
    return current;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    std::lock_guard lock(mutex);
    return primary;
  }
  Result<std::optional<MonitorArea>> monitor_at(double x, double y) override {
    std::lock_guard lock(mutex);
    for (const MonitorArea& area : monitors) {
      // Uses the whole monitor, so a point over the task bar still finds its screen.
      const MonitorBounds m = area.extent();
      // The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 1919 but
      // not 1920, which falls to a neighbour starting there. Widening to double also keeps
      // negative origins right, since -1920 plus an unsigned 1000 would otherwise wrap to
      // 4294966376.
      if (x >= m.x && y >= m.y && x < m.x + static_cast<double>(m.width) &&
          y < m.y + static_cast<double>(m.height)) {
        return std::optional<MonitorArea>(area);
      }
    }
    return std::optional<MonitorArea>();
  }
  Result<std::pair<double, double>> cursor_position() override {
    std::lock_guard lock(mutex);
    if (!cursor) return fail("no cursor");
    return *cursor;
  }
  Status run_on_main_and_wait(std::function<void()> task) override {
    if (!main_thread_error.empty()) return fail(main_thread_error);
    // Runs on the calling thread with the mutex free, because the task may itself call locking
    // methods of the shell.
    task();
    return ok();
  }
  Status create_tray(const TraySpec& spec, MenuHandler menu, TrayIconHandler icon) override {
    std::lock_guard lock(mutex);
    if (!tray_error.empty()) return fail(tray_error);
    tray = spec;
    on_menu = std::move(menu);
    on_icon = std::move(icon);
    return ok();
  }
  Result<bool> set_tray_visible(std::string_view, bool visible) override {
    std::lock_guard lock(mutex);
    calls.push_back(visible ? "tray on" : "tray off");
    // The id is ignored; false means only that no tray was created, and the attempt is already
    // noted.
    if (!tray) return false;
    tray_visible = visible;
    return true;
  }
  Result<bool> set_tray_menu(std::string_view, const std::vector<MenuItem>& menu) override {
    std::lock_guard lock(mutex);
    calls.push_back("tray menu");
    if (!tray) return false;
    tray->menu = menu;
    return true;
  }
  Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override {
    std::lock_guard lock(mutex);
    calls.push_back("register " + std::string(shortcut));
    // Checked before storing, so a conflicting shortcut leaves no handler behind.
    if (auto it = shortcut_conflicts.find(std::string(shortcut)); it != shortcut_conflicts.end()) {
      return fail(it->second);
    }
    shortcuts[std::string(shortcut)] = std::move(handler);
    return ok();
  }
  Status unregister_shortcut(std::string_view shortcut) override {
    std::lock_guard lock(mutex);
    calls.push_back("unregister " + std::string(shortcut));
    if (shortcuts.erase(std::string(shortcut)) == 0) return fail("not registered");
    return ok();
  }
  Result<std::string> canonical_shortcut(std::string_view shortcut) override {
    // A rough syntax check: "Ctrl+" and "Ctrl++A" are refused, while "Alt+Space" comes back
    // unchanged.
    if (shortcut.empty() || shortcut.ends_with("+") || shortcut.find("++") != shortcut.npos) {
      return fail("invalid global shortcut `{}`", shortcut);
    }
    return std::string(shortcut);
  }
  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override {
    std::lock_guard lock(mutex);
    window_events.push_back({std::string(label), std::string(event), std::string(payload_json)});
    return ok();
  }
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override {
    // No window lookup happens here, so an unknown label succeeds as well.
    std::lock_guard lock(mutex);
    calls.push_back("ignore cursor " + std::string(label) + (ignore ? " on" : " off"));
    return ok();
  }
  bool has_autostart() override { return autostart_available; }
  Status enable_autostart() override { return set_autostart(true); }
  Status disable_autostart() override { return set_autostart(false); }
  Result<bool> autostart_enabled() override {
    std::lock_guard lock(mutex);
    return autostart;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex);
    exit_code = code;
  }

 private:
  // Runs fn with the mutex held, so fn must work on the record directly and not call other locking
  // methods. An unknown label fails without running fn.
  template <class F>
  Status with(std::string_view label, std::string_view what, F&& fn) {
    std::lock_guard lock(mutex);
    calls.push_back(std::string(what) + " " + std::string(label));
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no window {}", label);
    return fn(it->second);
  }
  Status set_autostart(bool on) {
    std::lock_guard lock(mutex);
    calls.push_back(on ? "autostart on" : "autostart off");
    // A failure leaves the autostart flag at its former value.
    if (!autostart_error.empty()) return fail(autostart_error);
    autostart = on;
    return ok();
  }
};

}  // namespace nuvra::desktop_lifecycle
