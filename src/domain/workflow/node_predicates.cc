// Node predicates, the agent-step time budget, the executor route, the policy check and the
// fixed SQL of a database query step.
#include "domain/workflow/node_predicates.h"

#include <array>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow/agent_steps.h"
#include "utils/json_reader.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

// Metadata that is null, an array or text gives null here, so the readers below treat it like an
// object without their key. The pointer refers into the node and must not be used after its
// metadata changes.
const boost::json::object* metadata_object(const WorkflowNode& node) {
  return node.metadata.is_object() ? &node.metadata.get_object() : nullptr;
}

}  // namespace

bool is_live_skill_node(const WorkflowNode& node) {
  if (node.type != "skill" || !node.skill_id || is_blank(*node.skill_id)) return false;
  const auto* m = metadata_object(node);
  if (m == nullptr) return true;
  const auto* mode = m->if_contains("executionMode");
  // Only the text "simulated", in any ASCII case, takes the node out. Nothing is trimmed, so
  // "simulated " stays live, and so does a mode that is not text, such as true.
  return mode == nullptr || !mode->is_string() || !equals_ignoring_ascii_case(mode->get_string(), "simulated");
}

bool node_requires_agent_step(const WorkflowValidationServices& node_services,
                              const WorkflowNode& node) {
  if (node.type == "capability") {
    // The id comes from the services, not straight from node.capability_id. A capability node that
    // fails both tests falls through to is_live_skill_node, which refuses it because its type is
    // not "skill".
    if (auto id = node_services.node_capability_id(node)) {
      if (*id == "agent.task.run" || agent_run_capability_prompt(*id)) return true;
    }
  }
  return is_live_skill_node(node);
}

std::uint64_t agent_step_time_budget_ms(const WorkflowNode& node) {
  const auto& t = node.config.timeout_ms;
  // The lower bound is inclusive: 600000 is kept, while 599999 becomes 3600000. A short value is
  // replaced by the default, not raised to the minimum.
  return t && *t >= kMinAgentStepTimeoutMs ? *t : kDefaultAgentStepTimeoutMs;
}

void normalize_agent_step_timeouts(std::vector<WorkflowNode>& nodes,
                                   const WorkflowValidationServices& node_services) {
  for (auto& node : nodes) {
    auto& t = node.config.timeout_ms;
    // An unset timeout stays unset, because agent_step_time_budget_ms supplies the default when it
    // is read. The new value is above the minimum, so a second pass changes nothing.
    if (t && *t < kMinAgentStepTimeoutMs && node_requires_agent_step(node_services, node)) {
      t = kDefaultAgentStepTimeoutMs;
    }
  }
}

std::optional<std::string> node_artifact_contract_id(const WorkflowNode& node) {
  const auto* m = metadata_object(node);
  if (m == nullptr) return std::nullopt;
  const auto* v = m->if_contains("artifactContractId");
  // The snake_case key is read only when the camelCase key is absent. A blank or non-text
  // "artifactContractId" therefore gives no contract even beside a usable "artifact_contract_id".
  if (v == nullptr) v = m->if_contains("artifact_contract_id");
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

const boost::json::value* node_assistant_output_schema(const WorkflowNode& node) {
  const auto* m = metadata_object(node);
  if (m == nullptr) return nullptr;
  const auto* out = m->if_contains("assistantOutput");
  if (out == nullptr || !out->is_object()) return nullptr;
  const auto* format = out->get_object().if_contains("format");
  const auto* schema = out->get_object().if_contains("schema");
  // The format is compared exactly, so "JSON" does not count. The schema returned below points
  // into the node's metadata and lives no longer than it.
  if (format == nullptr || !format->is_string() || format->get_string() != "json") return nullptr;
  return schema != nullptr && schema->is_object() ? schema : nullptr;
}

std::string dispatch_receipt_effect_kind(const WorkflowNode& node) {
  if (node.capability_id) return *node.capability_id;
  if (node.skill_id) return *node.skill_id;
  return node.type;
}

WorkflowNodeRoute workflow_node_route(const WorkflowNode& node, bool agent_step) {
  // The order decides the route: an agent step wins over each_item, and each_item wins over the
  // type. A "capability" node with each_item set goes to kEachItem unless agent_step is true.
  if (agent_step) return WorkflowNodeRoute::kAgentStep;
  if (node.config.each_item) return WorkflowNodeRoute::kEachItem;
  const std::string_view t = node.type;
  if (t == "design") return WorkflowNodeRoute::kDesign;
  if (t == "delivery" || t == "capability") return WorkflowNodeRoute::kCapability;
  if (t == "liveArtifactCreate" || t == "live_artifact_create") {
    return WorkflowNodeRoute::kLiveArtifactCreate;
  }
  if (t == "liveArtifactRefresh" || t == "live_artifact_refresh") {
    return WorkflowNodeRoute::kLiveArtifactRefresh;
  }
  if (t == "liveArtifactUpdate" || t == "live_artifact_update") {
    return WorkflowNodeRoute::kLiveArtifactUpdate;
  }
  // Type names are matched exactly, so "LiveArtifactUpdate" ends here, as does a "skill" node that
  // is not an agent step.
  return WorkflowNodeRoute::kNoExecutor;
}

std::optional<std::string> check_node_policy(const WorkflowNode& node) {
  static constexpr std::array<std::string_view, 4> kAllowed{"network", "filesystem:read",
                                                            "filesystem:write", "http"};
  for (const auto& entry : node.policy.capabilities) {
    // On a capability node a dotted entry is passed over, so "data.transform" is accepted there
    // but refused on a "design" node.
    if (node.type == "capability" && entry.find('.') != std::string::npos) continue;
    if (std::find(kAllowed.begin(), kAllowed.end(), entry) == kAllowed.end()) {
      return fmt::format("node {} uses unsupported capability: {}", node.id, entry);
    }
  }
  // Sources are checked against a list of blocked names, capabilities against a list of allowed
  // ones. Capabilities go first, so a node with "shell" and "untrusted" is refused for "shell".
  for (const auto& source : node.policy.trusted_sources) {
    if (source == "third_party" || source == "untrusted") {
      return fmt::format("node {} has blocked trustedSource: {}", node.id, source);
    }
  }
  return std::nullopt;
}

std::string node_runtime_block_reason(const WorkflowNode& node) {
  if (const auto* m = metadata_object(node)) {
    const auto* v = m->if_contains("runtimeBlockReason");
    if (v != nullptr && v->is_string() && !is_blank(v->get_string())) {
      return std::string(trim(v->get_string()));
    }
  }
  return "node is outside the imported workflow executable subset";
}

boost::json::value external_action_descriptor(
    const WorkflowNode& node, const std::optional<std::string>& capability_id,
    const std::function<bool(std::string_view)>& is_effectful_capability) {
  auto descriptor = [](std::string_view action) {
    return boost::json::value(boost::json::object{{"actionId", action}, {"writeOperation", true}});
  };
  // Publishing needs no metadata, so it is decided before the projection is looked at.
  if (capability_id == std::optional<std::string>("delivery.publish")) {
    return descriptor("delivery.publish");
  }
  if (!node.metadata.is_object()) return nullptr;
  const auto* p = node.metadata.get_object().if_contains("connectionWorkflowProjection");
  if (p == nullptr || !p->is_object()) return nullptr;
  const auto& o = p->get_object();
  const auto* kind = o.if_contains("sourceKind");
  const auto* write = o.if_contains("writeOperation");
  const auto* source = o.if_contains("sourceCapabilityId");
  // The type tests must come before the getters, and writeOperation must be the boolean true. The
  // caller's predicate runs last, on the source capability, which also becomes the "actionId".
  if (kind && kind->is_string() && kind->get_string() == "app_connection" && write &&
      write->is_bool() && write->get_bool() && source && source->is_string() &&
      is_effectful_capability(source->get_string())) {
    return descriptor(source->get_string());
  }
  return nullptr;
}

std::optional<std::string> database_step_sql_problem(const WorkflowNode& node) {
  const std::string* sql = node.input_map.find("sql");
  if (sql == nullptr) return "A database query step needs its SQL written in the step.";
  const std::string_view source = trim(*sql);
  // This looks at the raw input, where fixed SQL is a JSON text and starts with a quote. So
  // "select $1" in quotes passes, while a bare $.run.input.q is refused.
  if (source.starts_with('$')) {
    return "The SQL of a database query step must be written in the step, not taken from an "
           "earlier step. Pass earlier values as parameters instead.";
  }
  auto parsed = json::parse(source);
  if (parsed && parsed->is_string()) {
    const std::string_view text = parsed->get_string();
    if (text.find("{{") != std::string_view::npos) {
      return "The SQL of a database query step cannot contain {{ }} placeholders. Use "
             "parameters ($1, ? or @P1) and pass the values in params.";
    }
    // A blank text falls through to the same refusal as input that does not parse or parses to
    // something other than text.
    if (!is_blank(text)) return std::nullopt;
  }
  return "The SQL of a database query step should be text.";
}

}  // namespace nuvra::domain::workflow
