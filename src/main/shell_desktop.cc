#include "main/shell_desktop.h"

#include <cmath>
#include <future>

#include "main/shell/accelerator.h"
#include "main/shell/autostart.h"
#include "utils/logging.h"

namespace nuvra::desktop {

namespace dl = desktop_lifecycle;

namespace {

constexpr std::string_view kGone = "the application has ended";

bool contains(const dl::MonitorArea& area, double x, double y) {
  const dl::MonitorBounds m = area.extent();
  return x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width &&
         y < static_cast<double>(m.y) + m.height;
}

int logical_pixels(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

ShellDesktop::ShellDesktop(shell::Shell& shell)
    : shell_(&shell), main_thread_(std::this_thread::get_id()) {}

template <class F, class R>
R ShellDesktop::with_shell(F&& fn, R gone) {
  std::shared_lock lock(mutex_);
  if (shell_ == nullptr) return gone;
  return fn(*shell_);
}

void ShellDesktop::detach() {
  std::unique_lock lock(mutex_);
  shell_ = nullptr;
}

std::optional<dl::WindowState> ShellDesktop::window_state(std::string_view label) {
  return with_shell(
      [&](shell::Shell& s) -> std::optional<dl::WindowState> {
        auto info = s.window(label);
        if (!info) return std::nullopt;
        return dl::WindowState{info->visible, info->focused, info->minimized};
      },
      std::optional<dl::WindowState>());
}

Status ShellDesktop::show_window(std::string_view label, bool focus) {
  return with_shell([&](shell::Shell& s) { return s.show_window(label, focus); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::hide_window(std::string_view label) {
  return with_shell([&](shell::Shell& s) { return s.hide_window(label); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::focus_window(std::string_view label) {
  return with_shell([&](shell::Shell& s) { return s.focus_window(label); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::create_window(const dl::WindowSpec& spec) {
  shell::WindowConfig config;
  config.label = spec.label;
  config.title = spec.title;
  config.width = logical_pixels(spec.width);
  config.height = logical_pixels(spec.height);
  config.min_width = logical_pixels(spec.min_width);
  config.min_height = logical_pixels(spec.min_height);
  config.center = false;
  config.resizable = spec.resizable;
  config.visible = spec.visible;
  config.url = spec.url;
  config.decorations = spec.decorations;
  config.skip_taskbar = spec.skip_taskbar;
  config.always_on_top = spec.always_on_top;
  config.focused = spec.focused;
  return with_shell([&](shell::Shell& s) { return s.create_window(config); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::set_decorations(std::string_view label, bool decorations) {
  return with_shell([&](shell::Shell& s) { return s.set_window_decorations(label, decorations); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::set_min_size(std::string_view label, double width, double height) {
  return with_shell(
      [&](shell::Shell& s) {
        return s.set_window_min_size(label, logical_pixels(width), logical_pixels(height));
      },
      Status(fail(std::string(kGone))));
}

Status ShellDesktop::set_size(std::string_view label, double width, double height) {
  return with_shell(
      [&](shell::Shell& s) {
        return s.set_window_size(label, logical_pixels(width), logical_pixels(height));
      },
      Status(fail(std::string(kGone))));
}

Status ShellDesktop::set_position_physical(std::string_view label, std::int32_t x, std::int32_t y) {
  return with_shell([&](shell::Shell& s) { return s.set_window_position(label, x, y); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::set_position_logical(std::string_view label, double x, double y) {
  // The scale of the monitor the logical point lies on (the primary one's when none does).
  double scale = 1.0;
  for (const shell::MonitorInfo& m : with_shell([](shell::Shell& s) { return s.monitors(); },
                                                std::vector<shell::MonitorInfo>())) {
    if (m.primary) scale = m.area.scale;
    if (m.area.scale > 0 && contains(m.area, x * m.area.scale, y * m.area.scale)) {
      scale = m.area.scale;
      break;
    }
  }
  return set_position_physical(label, static_cast<std::int32_t>(std::lround(x * scale)),
                               static_cast<std::int32_t>(std::lround(y * scale)));
}

Result<std::optional<dl::MonitorArea>> ShellDesktop::current_monitor(std::string_view label) {
  auto info = with_shell([&](shell::Shell& s) { return s.window(label); },
                         std::optional<shell::WindowInfo>());
  if (!info) return fail("the shell has no window `{}`", label);
  for (const shell::MonitorInfo& m : with_shell([](shell::Shell& s) { return s.monitors(); },
                                                std::vector<shell::MonitorInfo>())) {
    if (contains(m.area, info->x, info->y)) return std::optional<dl::MonitorArea>(m.area);
  }
  return std::optional<dl::MonitorArea>();
}

Result<dl::WindowGeometry> ShellDesktop::window_geometry(std::string_view label) {
  auto info = with_shell([&](shell::Shell& s) { return s.window(label); },
                         std::optional<shell::WindowInfo>());
  if (!info) return fail("the shell has no window `{}`", label);
  double scale = 1.0;
  if (auto monitor = current_monitor(label); monitor && *monitor) scale = (*monitor)->scale;
  return dl::WindowGeometry{info->x, info->y, static_cast<double>(info->width),
                            static_cast<double>(info->height), scale};
}

Result<std::optional<dl::MonitorArea>> ShellDesktop::primary_monitor() {
  for (const shell::MonitorInfo& m : with_shell([](shell::Shell& s) { return s.monitors(); },
                                                std::vector<shell::MonitorInfo>())) {
    if (m.primary) return std::optional<dl::MonitorArea>(m.area);
  }
  return std::optional<dl::MonitorArea>();
}

Result<std::optional<dl::MonitorArea>> ShellDesktop::monitor_at(double x, double y) {
  for (const shell::MonitorInfo& m : with_shell([](shell::Shell& s) { return s.monitors(); },
                                                std::vector<shell::MonitorInfo>())) {
    if (contains(m.area, x, y)) return std::optional<dl::MonitorArea>(m.area);
  }
  return std::optional<dl::MonitorArea>();
}

Result<std::pair<double, double>> ShellDesktop::cursor_position() {
  return with_shell([](shell::Shell& s) { return s.cursor_position(); },
                    Result<std::pair<double, double>>(fail(std::string(kGone))));
}

Status ShellDesktop::run_on_main_and_wait(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_) {
    task();
    return ok();
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const bool posted = with_shell(
      [&](shell::Shell& s) {
        return s.run_on_main_thread([task = std::move(task), done]() mutable {
          task();
          done->set_value();
        });
      },
      false);
  if (!posted) return fail("desktop_main_dispatch_failed: the event loop is not running");
  done.reset();
  try {
    finished.get();
  } catch (const std::future_error& e) {
    return fail("desktop_main_result_failed: {}", e.what());
  }
  return ok();
}

Status ShellDesktop::create_tray(const dl::TraySpec& spec, dl::MenuHandler on_menu,
                                 dl::TrayIconHandler on_icon) {
  return with_shell(
      [&](shell::Shell& s) { return s.create_tray(spec, std::move(on_menu), std::move(on_icon)); },
      Status(fail(std::string(kGone))));
}

Result<bool> ShellDesktop::set_tray_visible(std::string_view id, bool visible) {
  return with_shell([&](shell::Shell& s) { return s.set_tray_visible(id, visible); },
                    Result<bool>(fail(std::string(kGone))));
}

Result<bool> ShellDesktop::set_tray_menu(std::string_view id,
                                         const std::vector<dl::MenuItem>& menu) {
  return with_shell([&](shell::Shell& s) { return s.set_tray_menu(id, menu); },
                    Result<bool>(fail(std::string(kGone))));
}

Status ShellDesktop::register_shortcut(std::string_view shortcut, dl::ShortcutHandler handler) {
  return with_shell(
      [&](shell::Shell& s) { return s.register_shortcut(shortcut, std::move(handler)); },
      Status(fail(std::string(kGone))));
}

Status ShellDesktop::unregister_shortcut(std::string_view shortcut) {
  return with_shell([&](shell::Shell& s) { return s.unregister_shortcut(shortcut); },
                    Status(fail(std::string(kGone))));
}

bool ShellDesktop::has_autostart() {
  return with_shell([](shell::Shell& s) { return s.autostart() != nullptr; }, false);
}

Status ShellDesktop::enable_autostart() {
  std::optional<std::vector<std::string>> args = with_shell(
      [](shell::Shell& s) -> std::optional<std::vector<std::string>> {
        if (s.autostart() == nullptr) return std::nullopt;
        return s.autostart()->args;
      },
      std::optional<std::vector<std::string>>());
  if (!args) return fail("the autostart facility is not available");
  return shell::enable_autostart_entry(*args);
}

Status ShellDesktop::disable_autostart() {
  if (!has_autostart()) return fail("the autostart facility is not available");
  return shell::disable_autostart_entry();
}

Result<bool> ShellDesktop::autostart_enabled() {
  if (!has_autostart()) return fail("the autostart facility is not available");
  return shell::autostart_entry_enabled();
}

void ShellDesktop::exit(int code) {
  with_shell(
      [code](shell::Shell& s) {
        s.quit(code);
        return 0;
      },
      0);
}

Result<std::string> ShellDesktop::canonical_shortcut(std::string_view shortcut) {
  NUVRA_TRY_LET(shell::Accelerator accelerator, shell::parse_accelerator(shortcut));
  return shell::accelerator_text(accelerator);
}

Status ShellDesktop::emit_to(std::string_view label, std::string_view event,
                             std::string_view payload_json) {
  return with_shell([&](shell::Shell& s) { return s.emit_to(label, event, payload_json); },
                    Status(fail(std::string(kGone))));
}

Status ShellDesktop::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return with_shell(
      [&](shell::Shell& s) { return s.set_window_ignore_cursor_events(label, ignore); },
      Status(fail(std::string(kGone))));
}

}  // namespace nuvra::desktop
