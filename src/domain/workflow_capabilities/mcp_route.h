// The MCP tool route of the capability dispatcher: a node bound to an MCP workflow projection
// calls that one tool, after the tool is admitted again exactly as a turn would admit it and
// still fits the node, and after its approval. The node output is a redacted summary.
#pragma once

#include "domain/workflow_capabilities/capability_dispatcher.h"

namespace nuvra::domain::workflow_capabilities {

std::expected<CapabilityRouteOutcome, CapabilityStepError> run_mcp_tool_capability(
    const CapabilityCallContext& ctx);

}  // namespace nuvra::domain::workflow_capabilities
