// `nuvra video rebuild-framing-graph`: the speaker-focus framing graph of one source range of
// one deliverable, rebuilt from the source's visual cues for comparison with the planner's.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "aux_bins/cli/command_grammar.h"
#include "aux_bins/cli/output.h"
#include "utils/error.h"

namespace nuvra::aux_bins::cli {

// The graph of the auto-edit planner's speaker-focus effect over [start, end) of the asset, at
// 30 frames a second; the effect is built from the plan job's own asset list.
Result<boost::json::value> rebuild_speaker_focus_graph(const boost::json::value& plan_job,
                                                       std::string_view asset_id, double start_ms,
                                                       double end_ms);

int rebuild_shorts_framing_graph(const VideoCommand& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
