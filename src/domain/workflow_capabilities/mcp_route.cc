// The MCP route: binding checks, re-admission, contract, approval, call and the node output.
#include "domain/workflow_capabilities/mcp_route.h"

#include <boost/json.hpp>

#include "domain/mcp/runtime_calls.h"
#include "domain/mcp/workflow_projection.h"
#include "domain/workflow/execution_scope.h"
#include "domain/workflow/workflow_validation.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {

namespace bj = boost::json;
namespace m = domain::mcp;

namespace {

// A missing key, a value that is not a string and a blank string all come back empty, so callers
// need a single test. Surrounding space is dropped: " srv " becomes "srv".
std::string binding_text(const bj::object& binding, std::string_view key) {
  const bj::value* v = binding.if_contains(key);
  return v && v->is_string() ? std::string(trim(std::string_view(v->get_string()))) : std::string();
}

}  // namespace

// Checks the binding, the tool's present state and the approval, in that order, before anything is
// sent. Only a call whose outcome is a failure moves the run to failed here; refusals and
// successes return without a transition.
std::expected<CapabilityRouteOutcome, CapabilityStepError> run_mcp_tool_capability(
    const CapabilityCallContext& ctx) {
  const bj::object* binding = workflow::mcp_workflow_projection_of_node(ctx.node);
  // Static so that the pointer stays valid. A node without a projection then fails the serverId
  // check like any incomplete binding.
  static const bj::object kEmpty;
  if (!binding) binding = &kEmpty;
  const std::string server_id = binding_text(*binding, "serverId");
  if (server_id.empty()) {
    return step_error("mcp_workflow_binding_invalid", "MCP Workflow binding is missing serverId.");
  }
  const std::string tool_name = binding_text(*binding, "toolName");
  if (tool_name.empty()) {
    return step_error("mcp_workflow_binding_invalid", "MCP Workflow binding is missing toolName.");
  }
  // Fetched on each run, so admission rests on the tool's current state and not on what was true
  // when the node was bound.
  auto projection = m::mcp_workflow_capability_projection();
  if (!projection) return step_error("mcp_workflow_projection_failed", projection.error().text());
  // Points into the projection above, which must stay alive and unchanged for as long as the tool
  // is used, down to the last record.
  const m::McpWorkflowCapabilityProjection* tool = nullptr;
  for (const m::McpWorkflowCapabilityProjection& entry : projection->capabilities) {
    // Both names must match, since two servers may offer tools of the same name.
    if (entry.server_id == server_id && entry.tool_name == tool_name) {
      tool = &entry;
      break;
    }
  }
  if (!tool) {
    return step_error("mcp_workflow_capability_unavailable",
                      "MCP tool is no longer healthy, tested, enabled, and schema-complete. "
                      "Refresh the Workflow binding.");
  }
  // Being listed is not enough. The mapped id must also equal the step's capability, so a binding
  // cannot run a tool under another capability's id.
  if (!tool->execution_allowed || tool->schema_completeness != "complete" ||
      tool->mapped_capability_id != ctx.capability_id) {
    return step_error("mcp_workflow_capability_unavailable",
                      "MCP tool no longer satisfies the Workflow execution contract.");
  }
  // Only the approvals are filled in; the other members keep their defaults. Whether approval is
  // required comes from the current projection, not from the node.
  workflow::WorkflowRunDetail detail;
  detail.approvals = ctx.approvals;
  if (auto refusal = workflow::require_live_capability_approval(tool->approval_required, detail,
                                                                ctx.node, "mcp")) {
    return step_error(refusal->code, refusal->message);
  }

  // The whole input is sent unless it has an "arguments" member: {"arguments": {"q": "x"},
  // "trace": 1} sends {"q": "x"}, while {"q": "x"} is sent as it is.
  std::optional<bj::value> arguments = ctx.input;
  if (const bj::object* input = ctx.input.if_object()) {
    if (const bj::value* args = input->if_contains("arguments")) arguments = *args;
  }
  // Taken before the call, so successes and errors alike are stamped with the time the call began.
  const std::string executed_at = now_rfc3339();
  auto called = m::run_mcp_runtime_tool_call(server_id, tool_name, arguments);
  m::McpRuntimeCallResult outcome;
  if (called) {
    // The call has already returned by now, so an exception here means that its result could not
    // be projected, not that the tool did nothing.
    try {
      outcome = m::project_mcp_runtime_result(server_id, "tool.call", tool_name, std::nullopt,
                                              std::move(*called), std::nullopt, executed_at);
    } catch (const std::exception& e) {
      return step_error("mcp_runtime_tool_call_failed",
                        std::string("mcp.project_result_worker_failed: ") + e.what());
    }
  } else {
    // A call error is turned into the same outcome type, so the output and the failure record
    // below need only one form.
    outcome = m::classify_mcp_runtime_error(server_id, "tool.call", tool_name, std::nullopt,
                                            called.error().text(), executed_at);
  }
  const std::string evidence_ref = tool->evidence_ref;
  const bj::array evidence_refs{
      bj::object{{"kind", "mcp_runtime_tool_call"}, {"storage", "private"}, {"ref", evidence_ref}}};
  // Built before success is tested, so a failed run stores the same shape as a successful one,
  // with "status" set to "failed" and the error code filled in when there is one.
  bj::object output{
      {"capabilityId", ctx.capability_id},
      {"capabilityRunId", ctx.capability_run_id},
      {"status", outcome.success ? "succeeded" : "failed"},
      {"mcp", bj::object{{"serverId", tool->server_id},
                         {"serverName", tool->server_name},
                         {"toolName", tool->tool_name},
                         {"transport", tool->transport},
                         {"schemaCompleteness", tool->schema_completeness},
                         {"healthStatus", tool->health_status},
                         {"permissionCategory", tool->permission_category},
                         {"permissionRisk", tool->permission_risk}}},
      {"resultSummary", outcome.result_summary},
      {"result", outcome.result_json},
      {"truncated", outcome.truncated},
      {"errorCode", outcome.error_code ? bj::value(*outcome.error_code) : bj::value(nullptr)},
      {"evidenceRefs", evidence_refs},
      {"redaction", bj::object{{"rawMcpPayloadIncluded", false},
                               {"envValuesIncluded", false},
                               {"secretValuesIncluded", false}}}};
  if (outcome.success) {
    return CapabilityRouteOutcome{std::move(output), {}, tool->mapped_capability_id, false};
  }
  // The outcome may fail without a text of its own; the fallback keeps the run record, the event
  // and the step error from being empty.
  const std::string message = outcome.error.value_or("MCP Runtime tool call failed.");
  (void)move_capability_run(
      ctx, {.status = "failed",
            .error_message = message,
            .event_type = "workflow.node.failed",
            .event_message = message,
            .output = bj::value(std::move(output)),
            .metadata_patch = bj::object{{"capabilityFamily", ctx.capability_family},
                                         {"workflowRoute", tool->workflow_route},
                                         {"mcpServerId", server_id},
                                         {"mcpToolName", tool_name}},
            .provenance_patch = bj::object{{"source", "workflow"},
                                           {"adapter", "nuvra_mcp_runtime"},
                                           {"evidenceRefs", evidence_refs}}});
  return step_error("mcp_runtime_tool_call_failed", message);
}

}  // namespace nuvra::domain::workflow_capabilities
