// `nuvra video render-shorts`: one MLT render project and one render job per deliverable of a
// reviewed plan, strictly one after another, every outcome recorded in "deliverables.json".
#pragma once

#include <string>
#include <string_view>

#include "aux_bins/cli/command_grammar.h"
#include "aux_bins/cli/output.h"
#include "aux_bins/cli/video_shorts_plan.h"

namespace nuvra::aux_bins::cli {

// ASCII letters and digits kept, all else "-"; empty pieces dropped, at most ten kept;
// `fallback` when nothing is left.
std::string slugify_title(std::string_view title, std::string_view fallback);

Result<std::string> build_shorts_render_project(const ShortsPlanBundle& bundle,
                                                const ShortsDeliverable& deliverable);

// The encode options every deliverable is rendered with.
boost::json::object default_shorts_encode_options();

// One progress line: compact JSON on standard error (interactive runs only) or the text line.
void print_job_progress(const OutputContext& ctx, std::string_view kind, std::string_view job_id,
                        std::string_view stage, double percent);

// `poll_ms` at least 250, `timeout_seconds` at least 1 (the dispatcher's derivation).
int run_video_shorts_render(const VideoCommand& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
