// The steps that need no outside executor: trigger and approval nodes pass, other unclaimed
// types fail, and design nodes gather their design context into the output.
#pragma once

#include <expected>

#include "domain/workflow_capabilities/capability_context.h"

namespace nuvra::domain::workflow_capabilities {

// A "design" node whose metadata says controlKind "stop" and stopError true.
bool is_stop_control_node(const workflow::WorkflowNode& node);

CapabilityStepResult complete_control_step(const workflow::WorkflowNode& node,
                                           const boost::json::value& input);
CapabilityStepResult capture_design_context(const workflow::WorkflowNode& node,
                                            const boost::json::value& input);

}  // namespace nuvra::domain::workflow_capabilities
