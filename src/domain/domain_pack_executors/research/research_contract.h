// The research executor's contract: the ids it is found by, the input it accepts and the output
// it promises, its four presets and its time-out.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow_expressions/domain_packs.h"

namespace nuvra::domain::domain_pack_executors::research {

inline constexpr std::string_view kResearchOperationId = "research.report.workflow";
inline constexpr std::string_view kResearchWorkflowCapabilityId = "nuvra.workflow.research.report";

workflow_expressions::DomainPackDescriptor research_executor_contract();
boost::json::value research_operation_variant(std::string_view id, std::string_view label,
                                              std::string_view mode);

}  // namespace nuvra::domain::domain_pack_executors::research
