// The window a session's boundary is bound to, found again among its process's windows: the
// boundary of element and coordinate actions, and the follow step of the session's watch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/workflow_capabilities/computer_use.h"
#include "domain/workflow_capabilities/computer_use_session.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

inline constexpr std::string_view kWindowResizedMessage =
    "The window changed size since it was last observed, so the position no longer points at "
    "the same place. Call computer_observe (or computer_screenshot) again and read the position "
    "from that.";

enum class TargetWindowKind {
  kNotApplicable = 0,
  kSameSizeWindow = 1,
  kResizedOnlyWindow = 2,
  kAmbiguous = 3,
  kNoWindow = 4,
};
struct TargetWindowResolution {
  TargetWindowKind kind = TargetWindowKind::kNotApplicable;
  // The window's frame for the same-size and the resized-only window.
  std::optional<domain::workflow_capabilities::ComputerUseBoundaryRect> frame;
};

// Only a boundary in "target_app" or "target_window" mode with a rect and the id of another
// process follows a window; a window within 2 of the rect's width and height is the same size.
TargetWindowResolution resolve_target_window(
    const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary);
domain::workflow_capabilities::ComputerUseInteractionBoundary with_window_rect(
    const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary,
    const domain::workflow_capabilities::ComputerUseBoundaryRect& frame);
// Moved to the window whether or not it kept its size.
domain::workflow_capabilities::ComputerUseInteractionBoundary resolve_session_boundary(
    const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary);
// Moved to a window of the same size; "target_window_resized" when the only window changed
// size, since positions read before no longer point at the same place.
std::expected<domain::workflow_capabilities::ComputerUseInteractionBoundary, std::string>
boundary_for_coordinate_action(
    const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary);
// One round of the watch: the active session's boundary and overlay frame moved to its window.
void follow_target_window(invoke::AppHandle& app,
                          const domain::workflow_capabilities::ComputerUseSession& session);

}  // namespace nuvra::commands::computer_use
