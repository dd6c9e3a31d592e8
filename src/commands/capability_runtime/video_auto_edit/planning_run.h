// One auto-edit planning run: the request check, the configured text-model routes one after
// another with the planner prompt, the sentence ends pass on the route that answered, and the
// answer compiled into assembly plans; every route failure reported together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"
#include "commands/capability_runtime/video_auto_edit/plan_output.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

// The configured text-model routes in order (the configuration loaded afresh); no route is
// the refusal `none_message`.
PlanText<std::vector<media_provider::MediaPolishCandidate>> configured_text_model_routes(
    std::string_view none_message);

// 2,048 per asked-for short plus 2,048 within 4,096..16,384; 4,096 when the prompt names none.
std::uint32_t planner_output_token_limit(std::string_view prompt);
inline constexpr std::uint32_t kSentenceEndTokenLimit = 12288;

// The request to compile with (a copy carrying sentence ends when the pass succeeded) and the
// pass's note, if any.
struct SentenceEndOutcome {
  std::optional<boost::json::value> request;
  std::optional<std::string> note;
};
SentenceEndOutcome run_sentence_end_pass(const media_provider::MediaPolishCandidate& route,
                                         std::string_view planner_answer,
                                         const boost::json::value& request,
                                         std::function<bool()> cancelled = {});

// `cancelled` (the caller giving up) and the shared runtime's stop end the model call under
// way; the run then fails, asks no other route, and never returns a plan that missed its pass.
PlanText<VideoAutoEditModelPlanResult> run_auto_edit_plan(const boost::json::value& request,
                                                          std::function<bool()> cancelled = {});

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
