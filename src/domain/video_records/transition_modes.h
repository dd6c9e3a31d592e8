// The timeline's transition kinds and the ffmpeg xfade mode each one renders with; the board's
// storyboard rows accept the same kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::video_records {

std::optional<std::string> xfade_mode_for_transition_kind(std::string_view kind);
// Every kind of the table, in byte order.
const std::vector<std::string>& xfade_transition_kinds();

}  // namespace nuvra::domain::video_records
