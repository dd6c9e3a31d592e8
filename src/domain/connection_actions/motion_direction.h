// The craft guide the production planner, RVML authoring and visual director prompts embed
// unchanged.
#pragma once

#include <string_view>

namespace nuvra::domain::connection_actions {

extern const std::string_view kMotionDirectionGuide;

}  // namespace nuvra::domain::connection_actions
