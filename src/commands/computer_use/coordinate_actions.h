// Clicking and dragging at window-local positions inside the hot zone, when no element can be
// addressed.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "domain/computer_use/action_inputs.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

inline constexpr std::string_view kWindowResizedMessage =
    "The window changed size since it was last observed, so the position no longer points at "
    "the same place. Call computer_observe (or computer_screenshot) again and read the position "
    "from that.";

// The boundary unchanged, moved along with its window, or "target_window_resized".
std::expected<domain::workflow_capabilities::ComputerUseInteractionBoundary, std::string>
follow_target_window(const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary);

// The boundary of an element action: moved to its target window's current frame, resized or
// not, when the boundary follows a window of another process that can be found; else unchanged.
domain::workflow_capabilities::ComputerUseInteractionBoundary resolve_session_boundary(
    const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary);

std::string format_click_debug_text(
    const domain::workflow_capabilities::ComputerUseInteractionBoundary& boundary,
    const domain::computer_use::ComputerUseCoordinateClickInput& input, double screen_x,
    double screen_y, std::string_view strategy, std::string_view trust,
    const std::optional<std::string>& element);

Result<boost::json::object> computer_use_click_coordinate(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> computer_use_drag_coordinate(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

}  // namespace nuvra::commands::computer_use
