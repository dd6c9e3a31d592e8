// The visual critic review of a finished render as the web interface asks for it: the request
// is held to one consistent state (the project, the document's current revision and content
// hash, a succeeded render bound to exactly that revision) and the frames to show are planned
// before the critic of the video editor captures them and records its report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::project_store {

// The approved content plan a review may be judged against.
bool is_valid_critic_content_plan(const boost::json::value& plan);

// round(duration x rate), at least 2; none without a usable duration. A rate that is not a
// finite positive number counts as 30 frames a second.
struct CriticFrameTiming {
  double fps = 0;
  std::uint64_t frame_count = 0;
};
std::optional<CriticFrameTiming> critic_frame_timing(std::optional<double> duration_seconds,
                                                     std::optional<double> fps);

// Six frames spread over the render and, around a focus frame, its neighbours; sorted, each
// once. "video_visual_critic_sample_plan_invalid" for fewer than two frames.
Result<std::vector<std::uint64_t>> critic_sample_plan(std::uint64_t frame_count,
                                                      std::optional<std::uint64_t> focus);

Status register_visual_critic_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::video_editor::project_store
