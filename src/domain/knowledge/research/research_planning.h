// Planning of a research brief: the plan with its wave-0 tasks, the tasks of each replan wave
// from the outcomes of the wave before, and the base search request every task starts from.
// Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/research/research_records.h"
#include "utils/error.h"

namespace nuvra::domain::knowledge::research {

// Request phrases, instruction tails and context lines removed; possibly empty.
std::string clean_research_topic(std::string_view text);

// "research_topic_required", "research_mode_invalid: <mode>" or
// "research_plan_approval_required" when the brief gives no plan.
Result<ResearchPlan> build_research_plan(const boost::json::value& brief);
// At most two tasks of wave `wave`: one for source conflicts, then evidence gaps.
std::vector<ResearchTask> build_replan_tasks(const ResearchPlan& plan,
                                             const std::vector<ResearchTaskOutcome>& previous,
                                             std::uint32_t wave);
Result<boost::json::value> build_research_search_request(const boost::json::value& brief);

}  // namespace nuvra::domain::knowledge::research
