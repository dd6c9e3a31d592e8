/*
 * Works out a smaller size, minimum size and centred position for the main window when its monitor
 * cannot hold the configured size, and applies them through the shell. Sizes are logical pixels
 * and the position is physical, with the monitor's scale converting between the two.
 */
#include "desktop_lifecycle/window_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

// Converting a double outside the target's range is undefined behaviour in C++, so NaN becomes 0
// and too large or too small values are clamped before the cast.
std::int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<WindowFit> fit_to_monitor(const MonitorArea& m) {
  const double c = m.scale;
  // Written as a negation so that a NaN scale is refused along with zero and negative ones.
  if (!(c > 0)) return std::nullopt;
  // A 1920 x 1080 area at scale 1.5 is 1280 x 720 logical, less 24 gives 1256 x 696. The window
  // takes that size with a minimum of 1120 x 696; in physical pixels it is 1884 x 1044, which
  // leaves an offset of 18 on both axes.
  const double W = std::floor(static_cast<double>(m.width) / c - kScreenMargin);
  const double H = std::floor(static_cast<double>(m.height) / c - kScreenMargin);
  if (W <= 0 || H <= 0) return std::nullopt;
  // Both sides must fit for the window to be left alone; one short side is enough to go on.
  if (W >= kMainWindowWidth && H >= kMainWindowHeight) return std::nullopt;
  WindowFit fit;
  fit.width = std::min(W, kMainWindowWidth);
  fit.height = std::min(H, kMainWindowHeight);
  fit.min_width = std::min(W, kMainWindowMinWidth);
  fit.min_height = std::min(H, kMainWindowMinHeight);
  const std::int32_t pw = saturating_i32(std::round(fit.width * c));
  const std::int32_t ph = saturating_i32(std::round(fit.height * c));
  // Signed 32-bit arithmetic, division toward zero.
  const auto work_w = static_cast<std::int64_t>(m.width);
  const auto work_h = static_cast<std::int64_t>(m.height);
  fit.x = static_cast<std::int32_t>(m.x + static_cast<std::int32_t>((work_w - pw) / 2));
  fit.y = static_cast<std::int32_t>(m.y + static_cast<std::int32_t>((work_h - ph) / 2));
  fit.usable_width = std::round(static_cast<double>(m.width) / c);
  fit.usable_height = std::round(static_cast<double>(m.height) / c);
  return fit;
}

void fit_main_window_to_screen(invoke::AppHandle& app) {
  auto shell = app.state<DesktopShell>();
  if (!shell || !shell->window_state(kMainWindow)) return;
  std::optional<MonitorArea> monitor;
  // The first test is whether the call succeeded, the second whether it found a monitor; failing
  // either falls back to the primary one.
  if (auto current = shell->current_monitor(kMainWindow); current && *current) {
    monitor = **current;
  } else if (auto primary = shell->primary_monitor(); primary && *primary) {
    monitor = **primary;
  }
  if (!monitor) return;
  const std::optional<WindowFit> fit = fit_to_monitor(*monitor);
  if (!fit) return;
  (void)shell->set_min_size(kMainWindow, fit->min_width, fit->min_height);
  // The minimum size is lowered before this, as the new size can lie below the configured minimum.
  // When the resize fails the move is skipped too, because the position was centred for the new
  // size.
  if (Status sized = shell->set_size(kMainWindow, fit->width, fit->height); !sized) {
    NUVRA_LOG_WARN("nuvra::desktop_lifecycle",
                   "[DesktopLifecycle] could not fit the main window to the screen: {}",
                   sized.error());
    return;
  }
  (void)shell->set_position_physical(kMainWindow, fit->x, fit->y);
  NUVRA_LOG_INFO("nuvra::desktop_lifecycle",
                 "[DesktopLifecycle] main window fitted to a small screen: {}x{} (usable {}x{})",
                 fit->width, fit->height, fit->usable_width, fit->usable_height);
}

}  // namespace nuvra::desktop_lifecycle
