/*
 * Turns a workflow call context into a JSON object by copying the members that hold a value and
 * then merging the extra ones over them.
 */
#include "domain/operations/workflow_call_context.h"

namespace nuvra::domain::operations {

boost::json::object workflow_call_context_json(const WorkflowCallContext& c) {
  boost::json::object o;
  const auto text = [&o](std::string_view key, const std::optional<std::string>& value) {
    // Only absence skips a member; an empty string is still written.
    if (value) o[key] = *value;
  };
  text("source", c.source);
  text("workflowId", c.workflow_id);
  text("workflowRunId", c.workflow_run_id);
  text("nodeId", c.node_id);
  text("nodeType", c.node_type);
  if (c.input_map) o["inputMap"] = *c.input_map;
  // A policy that holds JSON null counts as present and is written as null.
  if (c.policy) o["policy"] = *c.policy;
  text("startedBy", c.started_by);
  text("startedAt", c.started_at);
  text("failureStage", c.failure_stage);
  text("connectionRouteId", c.connection_route_id);
  text("connectorId", c.connector_id);
  text("grantId", c.grant_id);
  text("resourceId", c.resource_id);
  for (const auto& m : c.extra) o[m.key()] = m.value();
  return o;
}

}  // namespace nuvra::domain::operations
