// The workflow call context a model call made for a workflow node carries: which workflow,
// run, node and connection route started it, as one JSON object.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::operations {

struct WorkflowCallContext {
  std::optional<std::string> source;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> node_type;
  std::optional<boost::json::object> input_map;
  std::optional<boost::json::value> policy;
  std::optional<std::string> started_by;
  std::optional<std::string> started_at;
  std::optional<std::string> failure_stage;
  std::optional<std::string> connection_route_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> resource_id;
  // Members merged at the top level; one with a member's name takes its place.
  boost::json::object extra;
};

// Only the members present ("source", "workflowId", "workflowRunId", "nodeId", "nodeType",
// "inputMap", "policy", "startedBy", "startedAt", "failureStage", "connectionRouteId",
// "connectorId", "grantId", "resourceId"), then the extra ones; a free value, so its keys
// are written in byte order.
boost::json::object workflow_call_context_json(const WorkflowCallContext& context);

}  // namespace nuvra::domain::operations
