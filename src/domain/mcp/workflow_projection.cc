// The workflow view of the admitted MCP tools.
#include "domain/mcp/workflow_projection.h"

namespace nuvra::domain::mcp {

// Turns a snapshot of admitted MCP tools into the list a workflow can use, plus the reasons for
// what was left out. The second function obtains the snapshot from the admission and hands it to
// the first, which works on its argument alone. Each tool ends either as one capability or as one
// diagnostic, in catalog order, behind the refusals copied from the admission. The counts are
// taken last, so they match the two lists.
McpWorkflowCapabilityCatalog project_mcp_workflow_capabilities(
    const McpRuntimeToolCatalog& catalog) {
  McpWorkflowCapabilityCatalog out;
  out.generated_at = catalog.generated_at;
  out.diagnostics = catalog.filtered;
  for (const McpRuntimeToolDescriptor& d : catalog.tools) {
    // Copies the identity of the current tool into the diagnostic, so an entry added here has the
    // same shape as the admission's refusals.
    auto diagnose = [&](std::string_view code, std::string_view message) {
      out.diagnostics.push_back(McpFilteredTool{d.server_id, d.server_name, d.tool_name,
                                                d.transport, std::string(code),
                                                std::string(message)});
    };
    // Schema is tested before readiness, and each failed test ends the tool's turn: a tool failing
    // both gets the schema diagnostic alone.
    if (d.schema_completeness != "complete") {
      diagnose("schema_incomplete_for_workflow", "Workflow requires a complete MCP input schema.");
      continue;
    }
    // Both signals must agree; an executable tool whose health is not exactly "ready" is still
    // diagnosed.
    if (!d.executable_ready || d.health_status != "ready") {
      diagnose("runtime_not_ready_for_workflow",
               "MCP tool is not ready in the Nuvra Runtime catalog.");
      continue;
    }
    McpWorkflowCapabilityProjection p;
    // Server "files" with tool "read" gives the key "files:read" and the projection id
    // "mcp-workflow:files:read".
    const std::string key = d.server_id + ":" + d.tool_name;
    p.projection_id = "mcp-workflow:" + key;
    p.target_id = "mcp-runtime:" + key;
    p.server_id = d.server_id;
    p.server_name = d.server_name;
    p.tool_name = d.tool_name;
    p.display_name = d.title;
    p.description = d.description;
    p.transport = d.transport;
    p.input_schema = d.input_schema;
    p.output_schema = d.output_schema;
    p.schema_completeness = d.schema_completeness;
    p.health_status = d.health_status;
    p.permission_category = d.permission_category;
    p.permission_risk = d.permission_risk;
    // Fails towards asking: an empty or unfamiliar policy text also requires approval.
    p.approval_required = d.approval_policy != "none";
    p.read_only = d.read_only;
    p.destructive = d.destructive;
    p.last_validated_at = d.last_validated_at;
    p.evidence_ref = "mcp-catalog:" + key;
    out.capabilities.push_back(std::move(p));
  }
  // With 2 refusals carried in and 5 tools, one of them not ready, this gives 4 ready and 3
  // diagnostics.
  out.ready_count = out.capabilities.size();
  out.diagnostic_count = out.diagnostics.size();
  return out;
}

Result<McpWorkflowCapabilityCatalog> mcp_workflow_capability_projection() {
  McpRuntimeToolCatalogInput input;
  // Raises only the tool limit; the other admission inputs keep their defaults.
  input.max_tools = kMaxTurnToolLimit;
  NUVRA_TRY_LET(McpRuntimeToolCatalog catalog, admit_mcp_tools_for_turn(input));
  return project_mcp_workflow_capabilities(catalog);
}

}  // namespace nuvra::domain::mcp
