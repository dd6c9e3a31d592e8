// MCP tools as workflow capabilities: the admission with no query, nothing pinned and the
// largest limit, every admitted tool that a workflow may run projected, the others diagnosed,
// the admission's own refusals carried along.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/mcp/admission.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {

// Holds the workflow view of MCP tools as two plain records with their JSON forms, and declares
// the functions that fill them. One function runs the admission itself and may fail; the other
// converts a catalog already at hand and returns no error. In a capability, some members are
// copied from the tool, while others keep the initial values given here because the projection
// does not assign them.
struct McpWorkflowCapabilityProjection {
  std::string projection_id;
  // Left at this value by the projection, as are the route, the runtime status and the two flags
  // at the end; changing an initializer changes every projected capability.
  std::string mapped_capability_id = "mcp.tool.call";
  std::string target_id;
  std::string workflow_route = "nuvra.workflow.mcp.tool.call";
  std::string server_id;
  std::string server_name;
  std::string tool_name;
  std::string display_name;
  std::optional<std::string> description;
  std::string transport;
  boost::json::value input_schema;
  boost::json::value output_schema;
  std::string schema_completeness;
  std::string health_status;
  // A constant is enough because tools that are not ready never become a capability; health_status
  // beside it carries the tool's own text.
  std::string runtime_status = "ready";
  std::string permission_category;
  std::string permission_risk;
  // Starts as true, so a record whose policy was never filled in asks for approval.
  bool approval_required = true;
  bool read_only = false;
  bool destructive = false;
  std::string last_validated_at;
  std::string evidence_ref;
  bool picker_visible = true;
  bool execution_allowed = true;
};
// The order of the fields here is the order in the JSON, and a member left out of this list would
// not reach it.
NUVRA_RECORD(McpWorkflowCapabilityProjection, "McpWorkflowCapabilityProjection",
             field("projectionId", &T::projection_id),
             field("mappedCapabilityId", &T::mapped_capability_id),
             field("targetId", &T::target_id), field("workflowRoute", &T::workflow_route),
             field("serverId", &T::server_id), field("serverName", &T::server_name),
             field("toolName", &T::tool_name), field("displayName", &T::display_name),
             field("description", &T::description), field("transport", &T::transport),
             field("inputSchema", &T::input_schema), field("outputSchema", &T::output_schema),
             field("schemaCompleteness", &T::schema_completeness),
             field("healthStatus", &T::health_status), field("runtimeStatus", &T::runtime_status),
             field("permissionCategory", &T::permission_category),
             field("permissionRisk", &T::permission_risk),
             field("approvalRequired", &T::approval_required), field("readOnly", &T::read_only),
             field("destructive", &T::destructive), field("lastValidatedAt", &T::last_validated_at),
             field("evidenceRef", &T::evidence_ref), field("pickerVisible", &T::picker_visible),
             field("executionAllowed", &T::execution_allowed))

struct McpWorkflowCapabilityCatalog {
  // Copied from the tool catalog, so it dates the admission's snapshot and not the projection.
  std::string generated_at;
  std::uint64_t ready_count = 0;
  // Counts the admission's refusals as well as the workflow's own, so it can be above zero when
  // each admitted tool was projected.
  std::uint64_t diagnostic_count = 0;
  std::vector<McpWorkflowCapabilityProjection> capabilities;
  // Admission refusals come first, followed by the tools refused for workflows.
  std::vector<McpFilteredTool> diagnostics;
};
NUVRA_RECORD(McpWorkflowCapabilityCatalog, "McpWorkflowCapabilityCatalog",
             field("generatedAt", &T::generated_at), field("readyCount", &T::ready_count),
             field("diagnosticCount", &T::diagnostic_count),
             field("capabilities", &T::capabilities), field("diagnostics", &T::diagnostics))

// The admission's error only (an unreadable registry).
Result<McpWorkflowCapabilityCatalog> mcp_workflow_capability_projection();
// Needs no registry access, so a caller that already has a catalog can project it without a second
// admission.
McpWorkflowCapabilityCatalog project_mcp_workflow_capabilities(
    const McpRuntimeToolCatalog& catalog);

}  // namespace nuvra::domain::mcp
