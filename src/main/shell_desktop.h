// The lifecycle code's view of the desktop's shell: the DesktopShell facilities over the
// running shell, with logical and physical pixels converted by the window's monitor. Detached
// when the shell goes away, after which every call fails and no window exists.
#pragma once

#include <shared_mutex>
#include <thread>

#include "desktop_lifecycle/desktop_shell.h"
#include "main/shell/shell.h"

namespace nuvra::desktop {

class ShellDesktop final : public desktop_lifecycle::DesktopShell {
 public:
  // Made on the shell's main thread (the setup hook).
  explicit ShellDesktop(shell::Shell& shell);

  std::optional<desktop_lifecycle::WindowState> window_state(std::string_view label) override;
  Status show_window(std::string_view label, bool focus) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status create_window(const desktop_lifecycle::WindowSpec& spec) override;
  Status set_decorations(std::string_view label, bool decorations) override;
  Status set_min_size(std::string_view label, double width, double height) override;
  Status set_size(std::string_view label, double width, double height) override;
  Status set_position_physical(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status set_position_logical(std::string_view label, double x, double y) override;
  Result<std::optional<desktop_lifecycle::MonitorArea>> current_monitor(
      std::string_view label) override;
  Result<std::optional<desktop_lifecycle::MonitorArea>> primary_monitor() override;
  Result<std::optional<desktop_lifecycle::MonitorArea>> monitor_at(double x, double y) override;
  Result<std::pair<double, double>> cursor_position() override;
  Status run_on_main_and_wait(std::function<void()> task) override;
  Status create_tray(const desktop_lifecycle::TraySpec& spec,
                     desktop_lifecycle::MenuHandler on_menu,
                     desktop_lifecycle::TrayIconHandler on_icon) override;
  Result<bool> set_tray_visible(std::string_view id, bool visible) override;
  Result<bool> set_tray_menu(std::string_view id,
                             const std::vector<desktop_lifecycle::MenuItem>& menu) override;
  Status register_shortcut(std::string_view shortcut,
                           desktop_lifecycle::ShortcutHandler handler) override;
  Status unregister_shortcut(std::string_view shortcut) override;
  Result<std::string> canonical_shortcut(std::string_view shortcut) override;
  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override;
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Result<desktop_lifecycle::WindowGeometry> window_geometry(std::string_view label) override;
  bool has_autostart() override;
  Status enable_autostart() override;
  Status disable_autostart() override;
  Result<bool> autostart_enabled() override;
  void exit(int code) override;

  void detach();

 private:
  // The shell while attached; calls hold the lock shared, so a detach waits for the calls in
  // flight (which the ended event loop answers at once) and none starts after it.
  template <class F, class R = std::invoke_result_t<F, shell::Shell&>>
  R with_shell(F&& fn, R gone);

  std::shared_mutex mutex_;
  shell::Shell* shell_;
  std::thread::id main_thread_;
};

}  // namespace nuvra::desktop
