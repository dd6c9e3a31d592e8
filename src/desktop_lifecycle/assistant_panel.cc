#include "desktop_lifecycle/assistant_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::commands::assistant_panel_window";
constexpr double kPanelWidth = 420;
constexpr double kPanelMinHeight = 360;
constexpr double kPanelMaxHeight = 680;
constexpr double kRightMargin = 16;
constexpr double kTopMargin = 8;

struct SessionSlot {
  std::mutex mutex;
  std::optional<std::string> session;
};

SessionSlot& session_slot() {
  static SessionSlot slot;
  return slot;
}

std::optional<MonitorArea> panel_monitor(DesktopShell& shell) {
  if (auto cursor = shell.cursor_position()) {
    if (auto monitor = shell.monitor_at(cursor->first, cursor->second); monitor && *monitor) {
      return **monitor;
    }
  }
  if (auto primary = shell.primary_monitor(); primary && *primary) return **primary;
  return std::nullopt;
}

}  // namespace

void assistant_panel_set_session(std::optional<std::string_view> session_id) {
  std::optional<std::string> value;
  if (session_id) {
    // The bound is on bytes: a long id of wide characters is refused like a long ASCII one.
    const std::string_view trimmed = trim(*session_id);
    if (!trimmed.empty() && trimmed.size() <= 200) value = std::string(trimmed);
  }
  std::lock_guard lock(session_slot().mutex);
  session_slot().session = std::move(value);
}

std::optional<std::string> assistant_panel_session() {
  std::lock_guard lock(session_slot().mutex);
  return session_slot().session;
}

void place_assistant_panel(DesktopShell& shell, std::string_view label) {
  const std::optional<MonitorArea> monitor = panel_monitor(shell);
  if (!monitor || monitor->scale <= 0) return;
  const double s = monitor->scale;
  const double height =
      std::clamp(static_cast<double>(monitor->height) / s - 32, kPanelMinHeight, kPanelMaxHeight);
  (void)shell.set_size(label, kPanelWidth, height);
  const double x =
      static_cast<double>(monitor->x) / s +
      std::max(static_cast<double>(monitor->width) / s - kPanelWidth - kRightMargin, 0.0);
  const double y = static_cast<double>(monitor->y) / s + kTopMargin;
  // Placed in the chosen monitor's physical pixels: with monitors of mixed scales a logical point
  // can lie on more than one of them, and the shell would take the first.
  (void)shell.set_position_physical(label, static_cast<std::int32_t>(std::lround(x * s)),
                                    static_cast<std::int32_t>(std::lround(y * s)));
}

bool assistant_panel_shows_session(invoke::AppHandle& app, std::string_view session_id) {
  {
    std::lock_guard lock(session_slot().mutex);
    if (!session_slot().session || *session_slot().session != session_id) return false;
  }
  auto shell = app.state<DesktopShell>();
  if (!shell) return false;
  auto state = shell->window_state(kAssistantPanelLabel);
  return state && state->visible;
}

Status assistant_panel_toggle(invoke::AppHandle& app) {
  auto shell = app.state<DesktopShell>();
  if (!shell) return fail("assistant_panel_create_failed: the desktop shell is not available");
  if (auto state = shell->window_state(kAssistantPanelLabel)) {
    if (state->visible && state->focused) return shell->hide_window(kAssistantPanelLabel);
    if (!state->visible) place_assistant_panel(*shell, kAssistantPanelLabel);
    (void)shell->show_window(kAssistantPanelLabel, false);
    return shell->focus_window(kAssistantPanelLabel);
  }
  WindowSpec spec{
      .label = std::string(kAssistantPanelLabel),
      .url = std::string(kAssistantPanelUrl),
      .title = "Nuvra",
      .width = kPanelWidth,
      .height = kPanelMaxHeight,
      .min_width = 340,
      .min_height = kPanelMinHeight,
      .decorations = false,
      .resizable = true,
      .skip_taskbar = true,
      .always_on_top = true,
      .shadow = true,
      .visible = false,
      .focused = true,
  };
  if (Status created = shell->create_window(spec); !created) {
    return fail("assistant_panel_create_failed: {}", created.error());
  }
  place_assistant_panel(*shell, kAssistantPanelLabel);
  (void)shell->show_window(kAssistantPanelLabel, false);
  return shell->focus_window(kAssistantPanelLabel);
}

Status assistant_panel_hide(invoke::AppHandle& app) {
  auto shell = app.state<DesktopShell>();
  if (!shell || !shell->window_state(kAssistantPanelLabel)) return ok();
  return shell->hide_window(kAssistantPanelLabel);
}

void toggle_assistant_panel_from_link(std::shared_ptr<invoke::AppHandle> app) {
  auto toggle = [app]() -> Status {
    if (!app) return ok();
    return assistant_panel_toggle(*app);
  };
  run_blocking("assistant_panel_toggle", std::move(toggle), [](BlockingResult<decltype(toggle)> r) {
    if (!r) NUVRA_LOG_WARN(kLog, "[AssistantPanel] {}", r.error());
  });
}

}  // namespace nuvra::desktop_lifecycle
