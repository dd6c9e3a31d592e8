// In-memory definitions that run one capability through the engine: the single-capability
// workflow (with its delivery node for the research report) and the agent tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"

namespace nuvra::domain::workflow {

struct SingleCapabilityWorkflowRequest {
  std::string domain_pack;
  std::string capability_id;
  std::string executor_id;
  std::string source;
  std::string trust_boundary;
  std::string name;
  std::vector<std::string> input_keys;
  boost::json::value input_schema;
  boost::json::value output_schema;
  std::int64_t max_run_time_ms = 0;
};

WorkflowDefinition build_single_capability_workflow(const SingleCapabilityWorkflowRequest& request);
WorkflowDefinition build_agent_task_workflow(std::string_view capability_id,
                                             const boost::json::value& input);
// The research report's entry node waits for approval when the input asks for it with `true`.
void apply_research_plan_approval(WorkflowDefinition& definition, const boost::json::value& input);

}  // namespace nuvra::domain::workflow
