// The craft guide every production, authoring and visual-direction prompt embeds unchanged.
#pragma once

#include <string_view>

namespace nuvra::commands::capability_runtime::video_auto_edit {

extern const std::string_view kMotionDirectionGuide;

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
