// The main window is configured at 1440 x 920 (minimum 1120 x 720) logical pixels; on a smaller
// or strongly scaled screen it shrinks, with its minimum size, to the work area less a margin
// and is centred there. A large enough screen changes nothing.
#pragma once

#include <optional>
#include <string>

#include "desktop_lifecycle/desktop_shell.h"
#include "invoke/app_handle.h"

namespace nuvra::desktop_lifecycle {

inline constexpr double kMainWindowWidth = 1440;
inline constexpr double kMainWindowHeight = 920;
inline constexpr double kMainWindowMinWidth = 1120;
inline constexpr double kMainWindowMinHeight = 720;
inline constexpr double kScreenMargin = 24;

struct WindowFit {
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::int32_t x = 0;  // physical
  std::int32_t y = 0;
  double usable_width = 0;  // logical, rounded
  double usable_height = 0;
};

// Nothing when the screen is large enough or the area is unusable.
std::optional<WindowFit> fit_to_monitor(const MonitorArea& monitor);

// Errors are logged, never returned.
void fit_main_window_to_screen(invoke::AppHandle& app);

}  // namespace nuvra::desktop_lifecycle
