// `nuvra video rebuild-framing-graph`: the speaker-focus framing graph of one source range of
// one deliverable, rebuilt from the source's visual cues for comparison with the planner's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "aux_bins/cli/command_grammar.h"
#include "aux_bins/cli/output.h"
#include "utils/error.h"

namespace nuvra::aux_bins::cli {

// The auto-edit planner's speaker-focus effect over a range of one asset. The planner's visual
// analysis is not part of this build, so it yields none.
std::optional<boost::json::value> build_speaker_focus_effect(
    const boost::json::array& assets, std::string_view asset_id, double start_ms, double end_ms,
    std::int64_t start_frame, std::int64_t duration_frames, bool speaker_switch);

Result<boost::json::value> rebuild_speaker_focus_graph(const boost::json::value& plan_job,
                                                       std::string_view asset_id, double start_ms,
                                                       double end_ms);

int rebuild_shorts_framing_graph(const VideoCommand& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
