// One-node workflow definitions.
#include "domain/workflow/one_node_workflows.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

// Selects the extra delivery node below, and is compared with the definition's id when plan
// approval is applied.
constexpr std::string_view kResearchReport = "research.report.workflow";
constexpr std::string_view kDeliveryCapability = "project.delivery.create";

boost::json::value object_schema() { return boost::json::object{{"type", "object"}}; }

// Builds a node with default config and policy whose schemas accept any object. Callers add the
// input map and metadata.
WorkflowNode capability_node(std::string id, std::string name, std::string capability_id) {
  WorkflowNode node;
  node.id = std::move(id);
  node.type = "capability";
  node.name = std::move(name);
  node.capability_id = capability_id;
  node.config = default_workflow_node_config();
  node.policy = default_workflow_node_policy();
  // The policy lists just the capability the node runs. The id is moved from here, so this has to
  // stay after the copy into `node.capability_id`.
  node.policy.capabilities = {std::move(capability_id)};
  node.expected_input_schema = object_schema();
  node.produced_output_schema = object_schema();
  return node;
}

}  // namespace

// The definition takes the capability id as its own id, and `apply_research_plan_approval`
// recognizes the research report by it.
WorkflowDefinition build_single_capability_workflow(
    const SingleCapabilityWorkflowRequest& request) {
  // One clock reading serves both timestamps, so a new definition has equal creation and update
  // times.
  const std::string now = now_rfc3339();
  WorkflowDefinition definition;
  definition.id = request.capability_id;
  definition.name = request.name;
  definition.version = 1;
  definition.status = "active";
  definition.trigger.type = "chat_command";
  definition.settings.concurrency = 1;
  definition.settings.continue_on_error = false;
  // The settings hold no negative limit; a negative request means none at all.
  definition.settings.max_run_time_ms =
      request.max_run_time_ms > 0 ? static_cast<std::uint64_t>(request.max_run_time_ms) : 0;
  definition.created_at = now;
  definition.updated_at = now;
  definition.input_schema = request.input_schema;
  definition.output_schema = request.output_schema;

  // A domain pack "html" gives "html-entry". The delivery node's expressions and edge are built
  // from this same string, so they follow any change to it.
  const std::string entry_id = request.domain_pack + "-entry";
  WorkflowNode entry = capability_node(entry_id, request.name, request.capability_id);
  // A key "topic" is mapped to "$.run.input.topic". A repeated key just overwrites its equal
  // entry.
  for (const auto& key : request.input_keys) {
    entry.input_map.insert_or_assign(key, "$.run.input." + key);
  }
  entry.metadata = boost::json::object{{"source", request.source},
                                       {"trustBoundary", request.trust_boundary},
                                       {"domainPack", request.domain_pack},
                                       {"executorId", request.executor_id}};
  // The entry must be the first node, since the approval rule changes `nodes.front()`.
  definition.nodes.push_back(std::move(entry));

  if (request.capability_id == kResearchReport) {
    WorkflowNode delivery = capability_node("research-delivery", "Deliver Research Report",
                                            std::string(kDeliveryCapability));
    delivery.metadata = boost::json::object{{"source", "nuvra_builtin"},
                                            {"domainPack", "research"},
                                            {"deliveryContract", "project_delivery"}};
    // Each pair is the delivery's input key and the entry's output field. They differ only for
    // "artifactPath", which reads "previewPath": with the domain pack "research" it becomes
    // "$.nodes.research-entry.output.previewPath".
    const std::pair<std::string_view, std::string_view> reads[] = {
        {"artifactId", "artifactId"},
        {"artifactPath", "previewPath"},
        {"manifestPath", "manifestPath"},
        {"primaryPreview", "primaryPreview"},
        {"exportDerivatives", "exportDerivatives"},
        {"title", "title"}};
    for (const auto& [key, output] : reads) {
      delivery.input_map.insert_or_assign(std::string(key),
                                          fmt::format("$.nodes.{}.output.{}", entry_id, output));
    }
    definition.nodes.push_back(std::move(delivery));
    // The edge makes the entry an upstream node of the delivery, which
    // `check_expression_reference` demands of every `$.nodes` reference.
    definition.edges.push_back(
        {"research-entry-to-delivery", entry_id, "research-delivery", std::nullopt, 0});
  }
  return definition;
}

// Picks a domain pack and a display name by capability id. An id not listed gets the web page pair
// but keeps its own capability id, so it is not rejected here.
WorkflowDefinition build_agent_task_workflow(std::string_view capability_id,
                                             const boost::json::value& input) {
  SingleCapabilityWorkflowRequest request;
  if (capability_id == "video.production.run") {
    request.domain_pack = "video-production";
    request.name = "Video Production";
  } else if (capability_id == "analysis.workflow.run") {
    request.domain_pack = "data-analysis";
    request.name = "Data Analysis";
  } else if (capability_id == "presentation.workflow.run") {
    request.domain_pack = "presentation";
    request.name = "Presentation";
  } else {
    request.domain_pack = "html";
    request.name = "Web Page";
  }
  request.capability_id = std::string(capability_id);
  request.executor_id = "agent.task.run";
  request.source = "nuvra_builtin";
  request.trust_boundary = "nuvra_owned";
  request.input_schema = object_schema();
  request.output_schema = object_schema();
  // One hour in milliseconds.
  request.max_run_time_ms = 3600000;
  // Only the keys enter the definition; the values are read from the run's input through the
  // mapped expressions. Input that is not an object leaves the entry with an empty input map.
  if (input.is_object()) {
    for (const auto& member : input.get_object()) request.input_keys.emplace_back(member.key());
  }
  return build_single_capability_workflow(request);
}

// Changes the definition in place and leaves it alone for other workflows, for input that is not
// an object and for a definition without nodes.
void apply_research_plan_approval(WorkflowDefinition& definition, const boost::json::value& input) {
  if (definition.id != kResearchReport || !input.is_object() || definition.nodes.empty()) return;
  const auto* flag = input.get_object().if_contains("requirePlanApproval");
  // Only the JSON boolean counts: the string "true" or the number 1 leaves the policy as it was. A
  // `false` does not clear an approval that is already required.
  if (flag != nullptr && flag->is_bool() && flag->get_bool()) {
    definition.nodes.front().policy.requires_approval = true;
  }
}

}  // namespace nuvra::domain::workflow
