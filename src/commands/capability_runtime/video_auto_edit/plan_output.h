// The planner's answer turned into assembly plans: the document check, a transcript short laid
// out as one plan (inserts, opening title, re-timed captions, brand polish, export intent), the
// deliverable summaries beside several plans, and the reading of the three accepted answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

template <class T>
using PlanText = std::expected<T, std::string>;

// The plan unchanged, or the first rule it breaks.
PlanText<boost::json::value> validate_assembly_plan(const boost::json::value& plan);
// Appends to "validationWarnings" (made an empty array when missing; left alone when it is
// something else).
void push_validation_warning(boost::json::value& plan, std::string_view warning);

// The request's assets and the trimmed non-blank ids among them, in order; the refusals
// "原始请求缺少 assets" and "原始请求缺少可用素材 id".
struct RequestAssets {
  const boost::json::array* assets = nullptr;
  std::vector<std::string> ids;
};
PlanText<RequestAssets> request_asset_ids(const boost::json::value& request);

// Vertical output: the prompt names it, or the target platform is a vertical one.
bool auto_edit_vertical_output(const boost::json::value& request);

// One short of `total` at 0-based `index` as a checked plan.
PlanText<boost::json::value> compile_transcript_short(const boost::json::value& short_value,
                                                      const boost::json::value& request,
                                                      std::size_t index, std::size_t total);

// One summary per (plan, raw short) pair, as many as the shorter list has.
boost::json::array auto_edit_deliverable_summaries(const std::vector<boost::json::value>& plans,
                                                   const std::vector<boost::json::value>& shorts,
                                                   const boost::json::value& request);
double plan_duration_seconds(const boost::json::value& plan);

struct PlannerOutput {
  boost::json::value plan;
  std::optional<std::vector<boost::json::value>> plans;
  std::optional<std::vector<boost::json::value>> deliverables;
  std::vector<std::string> diagnostics;
};
// The answer text read as a transcript plan (compiled against the request), a batch of plans
// or one plan.
PlanText<PlannerOutput> compile_auto_edit_model_output(std::string_view answer,
                                                       const boost::json::value* request);

// From the first "{" to the last "}" when both are there in that order, else the text.
std::string_view json_object_text_of(std::string_view text);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
