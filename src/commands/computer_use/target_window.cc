// Target windows through the platform's list of a process's windows.
#include "commands/computer_use/target_window.h"

#include <unistd.h>

#include <cmath>
#include <vector>

#include "commands/computer_use/active_control.h"
#include "platform/foreground_window.h"
#include "utils/logging.h"

namespace nuvra::commands::computer_use {
namespace {

using caps::ComputerUseBoundaryRect;
using caps::ComputerUseInteractionBoundary;

// The follow step's warnings have a target of their own, so that they can be kept or muted apart.
constexpr std::string_view kLog = "nuvra::commands::computer_use::window_follow";

}  // namespace

TargetWindowResolution resolve_target_window(const ComputerUseInteractionBoundary& b) {
  const std::string mode = b.mode.value_or("");
  const auto pid = boundary_target_pid(b);
  if ((mode != "target_app" && mode != "target_window") || !b.rect || !pid || *pid == 0 ||
      *pid == static_cast<std::uint32_t>(::getpid())) {
    return {};
  }
  const auto windows = platform::foreground_windows().process_windows(*pid);
  std::vector<ComputerUseBoundaryRect> all, same;
  for (const auto& w : windows) {
    const ComputerUseBoundaryRect frame{w.x, w.y, w.width, w.height};
    all.push_back(frame);
    if (std::abs(w.width - b.rect->width) <= 2 && std::abs(w.height - b.rect->height) <= 2) {
      same.push_back(frame);
    }
  }
  if (same.size() == 1) return {TargetWindowKind::kSameSizeWindow, same.front()};
  if (same.size() > 1) return {TargetWindowKind::kAmbiguous, std::nullopt};
  if (all.size() == 1) return {TargetWindowKind::kResizedOnlyWindow, all.front()};
  if (all.empty()) return {TargetWindowKind::kNoWindow, std::nullopt};
  return {TargetWindowKind::kAmbiguous, std::nullopt};
}

ComputerUseInteractionBoundary with_window_rect(const ComputerUseInteractionBoundary& b,
                                                const ComputerUseBoundaryRect& frame) {
  ComputerUseInteractionBoundary out = b;
  out.rect = frame;
  return out;
}

ComputerUseInteractionBoundary resolve_session_boundary(const ComputerUseInteractionBoundary& b) {
  const auto r = resolve_target_window(b);
  if (r.frame && (r.kind == TargetWindowKind::kSameSizeWindow ||
                  r.kind == TargetWindowKind::kResizedOnlyWindow)) {
    return with_window_rect(b, *r.frame);
  }
  return b;
}

std::expected<ComputerUseInteractionBoundary, std::string> boundary_for_coordinate_action(
    const ComputerUseInteractionBoundary& b) {
  const auto r = resolve_target_window(b);
  if (r.kind == TargetWindowKind::kResizedOnlyWindow) {
    return std::unexpected(std::string("target_window_resized"));
  }
  if (r.kind == TargetWindowKind::kSameSizeWindow && r.frame) return with_window_rect(b, *r.frame);
  return b;
}

void follow_target_window(invoke::AppHandle& app, const caps::ComputerUseSession& session) {
  if (session.status == "aborted" || !session_shows_overlay(session)) return;
  const auto r = resolve_target_window(session.boundary);
  if (!r.frame || (r.kind != TargetWindowKind::kSameSizeWindow &&
                   r.kind != TargetWindowKind::kResizedOnlyWindow)) {
    return;
  }
  auto moved = caps::update_followed_window_rect(session.id, *r.frame);
  if (!moved) {
    NUVRA_LOG_WARN(kLog, "[ComputerUse] could not follow the target window: {}", moved.error());
    return;
  }
  if (!*moved) return;
  if (Status s = ensure_session_overlay(app, **moved); !s) {
    NUVRA_LOG_WARN(kLog, "[ComputerUse] could not move the frame with the window: {}",
                   s.error().text());
  }
}

}  // namespace nuvra::commands::computer_use
