// Production planning: the request check, the one prompt with its input summary, the check of
// a model's VideoProductionPlanV1 (concepts, scenario strategies, product-ad content plans
// rebuilt against the user's evidence), the host's digests, and the command over the
// configured text models.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/video_auto_edit/plan_output.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

inline constexpr std::string_view kProductionPlanSchemaVersion = "nuvra.video.production_plan.v1";

struct VideoProductionModelPlanInput {
  std::string mode;
  std::optional<std::string> brief;
  std::optional<std::string> selected_concept_id;
  std::optional<std::vector<boost::json::value>> fact_refs;
  std::optional<std::vector<boost::json::value>> source_refs;
  std::optional<std::vector<boost::json::value>> asset_refs;
  std::optional<boost::json::value> strategy_context;
  std::optional<boost::json::value> regenerate_target;
};
NUVRA_RECORD(VideoProductionModelPlanInput, "VideoProductionModelPlanInput",
             field("mode", &T::mode), field("brief", &T::brief),
             field("selectedConceptId", &T::selected_concept_id),
             field("factRefs", &T::fact_refs), field("sourceRefs", &T::source_refs),
             field("assetRefs", &T::asset_refs), field("strategyContext", &T::strategy_context),
             field("regenerateTarget", &T::regenerate_target), optional_tail())

struct VideoProductionModelPlanResult {
  std::uint32_t schema_version = 1;
  std::string provider_id;
  std::string model;
  boost::json::value plan;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(VideoProductionModelPlanResult, "VideoProductionModelPlanResult",
             field("schemaVersion", &T::schema_version), field("providerId", &T::provider_id),
             field("model", &T::model), field("plan", &T::plan),
             field("diagnostics", &T::diagnostics))

std::optional<std::string> validate_video_production_input(const VideoProductionModelPlanInput& in);

std::optional<boost::json::value> normalize_evidence_ref(const boost::json::value& value);
std::optional<boost::json::value> normalize_fact_ref(const boost::json::value& value);
boost::json::array collect_evidence_refs(const boost::json::array& values);
// Every element normalised, in order; the first without a normalised form fails the whole list
// with "evidenceRefs 必须包含非空 kind 和 ref". Also named collect_proof_evidence_refs.
Result<boost::json::array> read_evidence_refs(const boost::json::array& values);
std::string evidence_ref_key(const boost::json::value& reference);

boost::json::object production_input_summary(const VideoProductionModelPlanInput& in);
std::string build_video_production_prompt(const VideoProductionModelPlanInput& in);

// "sha256:" and the hex digest of the value's canonical text.
PlanText<std::string> planning_input_digest(const VideoProductionModelPlanInput& in);
PlanText<std::string> content_plan_digest(const boost::json::value& content_plan);

std::optional<std::string> validate_scenario_strategy(const boost::json::value& strategy,
                                                      std::string_view mode);
PlanText<boost::json::value> normalize_product_ad_content_plan(
    const boost::json::value& content_plan, const boost::json::value& strategy,
    const std::set<std::string>& allowed_evidence, std::string_view concept_id,
    std::vector<std::string>& warnings);

struct ParsedProductionPlan {
  boost::json::value plan;
  std::vector<std::string> warnings;
};
PlanText<ParsedProductionPlan> parse_video_production_plan(std::string_view answer,
                                                           const VideoProductionModelPlanInput& in);

PlanText<VideoProductionModelPlanResult> plan_video_production(const VideoProductionModelPlanInput& in);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
