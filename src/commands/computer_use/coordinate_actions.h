// Clicking and dragging at window-local positions inside the hot zone, when no element can be
// addressed.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "commands/computer_use/target_window.h"
#include "domain/computer_use/action_inputs.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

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
