// The agent-step cycle in front of the other runtime services: an agent-step node is stored as
// a step row, polled until the page finishes it (or the run is cancelled, or its budget runs
// out), and the finished row becomes the attempt's outcome. Other nodes pass through.
#pragma once

#include <chrono>

#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_services.h"

namespace nuvra::domain::workflow {

inline constexpr std::chrono::milliseconds kAgentStepPollInterval{1500};

class AgentStepRuntime final : public WorkflowRuntimeServices {
 public:
  AgentStepRuntime(const WorkflowRuntimeServices& inner,
                   const WorkflowValidationServices& node_services,
                   std::chrono::milliseconds poll_interval = kAgentStepPollInterval)
      : inner_(inner), node_services_(node_services), poll_interval_(poll_interval) {}

  Result<boost::json::value> resolve_node_input(const WorkflowRunDetail& detail,
                                                const WorkflowNode& node) const override {
    return inner_.resolve_node_input(detail, node);
  }
  Result<bool> evaluate_workflow_condition(std::string_view condition,
                                           const WorkflowRunDetail& detail) const override {
    return inner_.evaluate_workflow_condition(condition, detail);
  }
  bool capability_node_requires_approval(const WorkflowNode& node) const override {
    return inner_.capability_node_requires_approval(node);
  }
  NodeOutcome execute_node(const NodeAttempt& attempt) const override;

 private:
  const WorkflowRuntimeServices& inner_;
  const WorkflowValidationServices& node_services_;
  std::chrono::milliseconds poll_interval_;
};

}  // namespace nuvra::domain::workflow
