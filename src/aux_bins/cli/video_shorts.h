// `nuvra video shorts`: the argument checks, the mapped ingest and planner requests, the dry
// run, and the real run: ingest job, plan job, plan files and review, each waited for by
// polling its registry. Whether the jobs can run here is the job registries' answer.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "aux_bins/cli/command_grammar.h"
#include "aux_bins/cli/output.h"

namespace nuvra::aux_bins::cli {

// "youtube", "remote-url" or "local-file" for the trimmed source.
std::string classify_video_source(std::string_view source);
std::string shorts_effective_prompt(const VideoCommand& args);
boost::json::value build_shorts_ingest_request(const VideoCommand& args, std::string_view source,
                                               std::string_view source_type);
boost::json::value build_shorts_source_asset(const VideoCommand& args, std::string_view source,
                                             std::string_view source_type);
boost::json::value build_shorts_plan_request(const VideoCommand& args, boost::json::value asset);

int run_video_command(const VideoCommand& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
