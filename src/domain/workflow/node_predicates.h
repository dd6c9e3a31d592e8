// Node readings shared by the dispatcher, definition saving and the executors: live skill and
// agent-step nodes with their time budget, the executor route, the policy check and the
// readiness block reason.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"

namespace nuvra::domain::workflow {

inline constexpr std::uint64_t kMinAgentStepTimeoutMs = 600000;
inline constexpr std::uint64_t kDefaultAgentStepTimeoutMs = 3600000;

// A "skill" node with a skill id whose metadata does not mark it "simulated".
bool is_live_skill_node(const WorkflowNode& node);
// A capability node for "agent.task.run" or an agent-run domain capability, else a live skill.
bool node_requires_agent_step(const WorkflowValidationServices& node_services,
                              const WorkflowNode& node);
// The configured "timeoutMs" when at least ten minutes, else one hour.
std::uint64_t agent_step_time_budget_ms(const WorkflowNode& node);
// Agent-step nodes whose "timeoutMs" is set below ten minutes get one hour.
void normalize_agent_step_timeouts(std::vector<WorkflowNode>& nodes,
                                   const WorkflowValidationServices& node_services);
std::optional<std::string> node_artifact_contract_id(const WorkflowNode& node);
// The "assistantOutput" schema object when its "format" is "json"; else null.
const boost::json::value* node_assistant_output_schema(const WorkflowNode& node);

// The effect a node's receipts name: its capability, else its skill, else its type.
std::string dispatch_receipt_effect_kind(const WorkflowNode& node);

// {"actionId", "writeOperation": true} for "delivery.publish" and for an app connection's write
// whose source capability is effectful; null otherwise. `capability_id` is the node's own.
boost::json::value external_action_descriptor(
    const WorkflowNode& node, const std::optional<std::string>& capability_id,
    const std::function<bool(std::string_view)>& is_effectful_capability);

WorkflowNodeRoute workflow_node_route(const WorkflowNode& node, bool agent_step);

// The refusal of a database query step's "sql" input: none written, taken from run data ("$"),
// not a non-blank JSON text, or holding "{{" placeholders. Nothing when the SQL is fixed text.
// Which nodes are database query steps is the caller's to say.
std::optional<std::string> database_step_sql_problem(const WorkflowNode& node);

// The first unsupported policy capability or blocked trusted source, as its refusal text.
std::optional<std::string> check_node_policy(const WorkflowNode& node);
std::string node_runtime_block_reason(const WorkflowNode& node);

}  // namespace nuvra::domain::workflow
