// Plugin and connection node verdicts, and the replacement targets of blocked nodes.
#include "domain/workflow/node_readiness.h"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>

#include "domain/mcp/workflow_projection.h"
#include "domain/workflow/workflow_validation.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace js = boost::json;

// Together with the capability below, this id forms the projection id annotate_reference_node
// looks for: "plugin-workflow:nuvra.reference.local-echo:debug.echo".
constexpr std::string_view kEchoPlugin = "nuvra.reference.local-echo";
constexpr std::string_view kEchoCapability = "debug.echo";

// Null when the outer value or the member is not an object. The result points into v, so callers
// that go on to write the same metadata take a copy first.
const js::object* object_member(const js::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto* m = v.get_object().if_contains(key);
  return m && m->is_object() ? &m->get_object() : nullptr;
}

// A missing or non-text value is the empty text; nothing is trimmed.
std::string text_or_empty(const js::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Metadata that is not an object is replaced by an empty one, so a verdict can always be written.
// Whatever it held before is lost.
js::object& metadata_object(WorkflowNode& node) {
  if (!node.metadata.is_object()) node.metadata = js::object();
  return node.metadata.get_object();
}

// An absent text becomes a JSON null, so the key is still written and readers can tell "no value"
// from an empty text.
js::value text_or_null(const std::optional<std::string>& text) {
  return text ? js::value(*text) : js::value(nullptr);
}

js::array text_array(const std::vector<std::string>& texts) {
  return js::array(texts.begin(), texts.end());
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  // The separator goes before each text but the first, so "a" and "b" give "a, b", and an empty
  // list gives an empty text.
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out;
}

// Absent and blank count as the same, and the rest comes back trimmed: " x " gives "x".
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

bool has_digest(const plugins::PluginWorkflowCapabilityProjection& entry) {
  return entry.manifest_digest && !is_blank(*entry.manifest_digest);
}

// What was decided about one plugin node, passed from verdict_of to the code that writes the
// metadata. The entry points into the catalogue list and is valid only while that list is
// unchanged.
struct PluginVerdict {
  // Written with a prefix, so "unavailable" appears as "plugin_dynamic_unavailable" and
  // "missing_target" as "plugin_reference_missing_target".
  std::string status;
  bool eligible = false;
  std::string reason;
  // Null when no catalogue entry was matched; the writers then put null or a fixed word in the
  // fields taken from it.
  const plugins::PluginWorkflowCapabilityProjection* entry = nullptr;
};

// There are three results: no entry gives the caller's missing status and reason, an eligible
// entry gives "registered_enabled", and any other entry gives its own availability with its
// blocking reasons joined. The last case keeps the entry, so its details are still recorded.
PluginVerdict verdict_of(const plugins::PluginWorkflowCapabilityProjection* entry,
                         std::string_view ready_reason, std::string missing_status,
                         std::string missing_reason, bool eligible_when_found) {
  if (entry == nullptr) return {std::move(missing_status), false, std::move(missing_reason)};
  if (eligible_when_found) return {"registered_enabled", true, std::string(ready_reason), entry};
  return {entry->availability, false, joined(entry->blocking_reasons), entry};
}

void annotate_dynamic_plugin_node(
    WorkflowNode& node, const js::object& projection,
    const std::optional<std::string>& capability_id,
    const std::vector<plugins::PluginWorkflowCapabilityProjection>& entries,
    const std::string& checked_at) {
  const std::string plugin_id = text_or_empty(projection, "pluginId");
  const std::string source = text_or_empty(projection, "sourceCapabilityId");
  const plugins::PluginWorkflowCapabilityProjection* entry = nullptr;
  // The first match wins, in catalogue order. plugin_projection_matches_node compares the identity
  // in full, so an entry of another version or digest is passed over and the node ends as
  // "unavailable".
  for (const auto& e : entries) {
    if (plugin_projection_matches_node(node, capability_id, projection, e)) {
      entry = &e;
      break;
    }
  }
  const PluginVerdict v = verdict_of(
      entry, "Nuvra Runtime plugin capability is ready for Workflow execution.", "unavailable",
      "Plugin capability is no longer installed, enabled, or projected by the aggregate catalog.",
      entry != nullptr && entry->execution_allowed);
  const js::value target = text_or_null(node.target_id);
  auto& m = metadata_object(node);
  m["runtimeReadinessStatus"] = "plugin_dynamic_" + v.status;
  m["runtimeRunEligible"] = v.eligible;
  m["runtimeRunMode"] = v.eligible ? "plugin_runtime_capability" : "plugin_portability_blocked";
  // For a ready node this holds the ready sentence, not an empty text. node_runtime_block_reason
  // reads this same key, so readiness must be taken from runtimeRunEligible.
  m["runtimeBlockReason"] = v.reason;
  // A fuller record of the same verdict. Without an entry the runtime status is "missing" and the
  // digest null, while the plugin and capability ids still come from the node's own projection.
  m["pluginReadinessSmoke"] = js::object{
      {"phase", "p2_1"},
      {"controlPlane", "workflow-plugin-dynamic-projection"},
      {"pluginId", plugin_id},
      {"capabilityId", source},
      {"targetInstanceId", target},
      {"readinessStatus", v.status},
      {"runtimeStatus", entry ? js::value(entry->runtime_status) : js::value("missing")},
      {"routeCandidateReady", v.eligible},
      {"manifestDigest", entry ? text_or_null(entry->manifest_digest) : js::value(nullptr)},
      {"executionAllowed", v.eligible},
      {"blockReason", v.reason},
      {"checkedAt", checked_at}};
}

// The identity keys written here are the ones plugin_projection_matches_node reads back, such as
// "projectionId", "manifestDigest" and "workflowRoute". Renaming one on this side only would make
// a bound node stop matching.
js::object reference_projection_object(const plugins::PluginWorkflowCapabilityProjection& e) {
  return js::object{{"projectionId", e.projection_id},
                    {"pluginId", e.plugin_id},
                    {"pluginDisplayName", e.plugin_display_name},
                    {"pluginVersion", e.plugin_version},
                    {"manifestDigest", text_or_null(e.manifest_digest)},
                    {"sourceCapabilityId", e.source_capability_id},
                    {"sourceCapabilityKind", e.source_capability_kind},
                    {"mappedCapabilityId", e.mapped_capability_id},
                    {"targetId", e.target_id},
                    {"workflowRoute", e.workflow_route},
                    {"requiredPermissions", text_array(e.required_permissions)},
                    {"approvalRequired", e.approval_required},
                    {"riskLevel", e.risk_level},
                    {"availability", e.availability}};
}

void record_reference_plugin_readiness(WorkflowNode& node, const PluginVerdict& v,
                                       const std::optional<std::string>& target) {
  // The node is bound to an entry even when the verdict is not eligible. Since it then carries
  // "pluginWorkflowProjection", the next check_reference_plugin_execution sends it to
  // annotate_dynamic_plugin_node instead of back here.
  if (v.entry != nullptr) {
    const auto& e = *v.entry;
    node.capability_id = e.mapped_capability_id;
    node.target_id = e.target_id;
    node.route_id = e.workflow_route;
    // The check for an existing reference keeps repeated runs from adding the same target again.
    if (std::find(node.resource_refs.begin(), node.resource_refs.end(), e.target_id) ==
        node.resource_refs.end()) {
      node.resource_refs.push_back(e.target_id);
    }
    metadata_object(node)["pluginWorkflowProjection"] = reference_projection_object(e);
  }
  auto& m = metadata_object(node);
  m["runtimeReadinessStatus"] = "plugin_reference_" + v.status;
  m["runtimeRunEligible"] = v.eligible;
  m["runtimeRunMode"] = v.eligible ? "reference_plugin_execution" : "workflow_readiness_smoke_only";
  m["runtimeBlockReason"] = v.reason;
  // The plugin and capability are the fixed reference pair, even when the node named another
  // target. That target is kept in "targetInstanceId", or null when there was none.
  m["pluginReadinessSmoke"] = js::object{
      {"phase", v.eligible ? "p2p" : "p2h"},
      {"controlPlane",
       v.eligible ? "workflow-reference-plugin-execution" : "workflow-readiness-smoke"},
      {"pluginId", kEchoPlugin},
      {"connectorId", "local-echo"},
      {"capabilityId", kEchoCapability},
      {"targetInstanceId", text_or_null(target)},
      {"readinessStatus", v.status},
      {"routeCandidateReady", v.eligible},
      {"projectionId", v.entry ? js::value(v.entry->projection_id) : js::value(nullptr)},
      {"manifestDigest", v.entry ? text_or_null(v.entry->manifest_digest) : js::value(nullptr)},
      {"blockingReasons", v.entry ? text_array(v.entry->blocking_reasons) : js::array()},
      {"executionAllowed", v.eligible}};
}

void annotate_reference_node(
    const WorkflowValidationServices& services, WorkflowNode& node,
    const std::vector<plugins::PluginWorkflowCapabilityProjection>& entries) {
  // A blank plugin id counts as no target. This case and the wrong target below return before the
  // search, so only the metadata is changed and the node's own capability, target and route stay
  // as they were.
  const std::optional<std::string> target = present(services.node_plugin_id(node));
  if (!target) {
    record_reference_plugin_readiness(
        node,
        {"missing_target", false,
         "debug.echo plugin reference requires targetInstanceId=plugin:local-echo before "
         "Workflow can consider it."},
        std::nullopt);
    return;
  }
  if (!is_local_echo_reference_plugin(*target)) {
    record_reference_plugin_readiness(
        node,
        {"invalid_target", false,
         "debug.echo plugin reference target is not the local-echo reference connector."},
        target);
    return;
  }
  const std::string projection_id =
      "plugin-workflow:" + std::string(kEchoPlugin) + ":" + std::string(kEchoCapability);
  // A node without a route accepts the entry's route, and binding then fills it in. A route that
  // is set must equal the entry's, so one other than "debug.echo" finds nothing.
  const std::optional<std::string> route = present(node.route_id);
  const plugins::PluginWorkflowCapabilityProjection* entry = nullptr;
  for (const auto& e : entries) {
    // The identity is pinned field by field, not by projection id alone. An entry that differs in
    // one of them, or lacks a digest or version, is skipped, and the node ends as
    // "needs_plugin_enable".
    if (e.projection_id == projection_id && e.plugin_id == kEchoPlugin &&
        e.source_capability_id == kEchoCapability &&
        e.source_capability_kind == "reference_connector" &&
        e.mapped_capability_id == kEchoCapability && e.target_id == "plugin:local-echo" &&
        e.workflow_route == kEchoCapability && has_digest(e) && !is_blank(e.plugin_version) &&
        (!route || *route == e.workflow_route)) {
      entry = &e;
      break;
    }
  }
  // Besides execution_allowed the entry must be picker_visible, which annotate_dynamic_plugin_node
  // does not ask. An entry that fails either is still bound but reported with its own
  // availability.
  record_reference_plugin_readiness(
      node,
      verdict_of(entry, "P2p reference plugin execution allowed for local-echo/debug.echo only.",
                 "needs_plugin_enable",
                 "Local Echo reference plugin is not projected by the aggregate capability "
                 "catalog.",
                 entry != nullptr && entry->execution_allowed && entry->picker_visible),
      target);
}

// The judgement on one connection node. An eligible one has an empty code, and the entry is set
// only when its route, resource and grant agree with the node's projection.
struct ConnectionVerdict {
  bool eligible = false;
  std::string code;
  std::string detail;
  const ConnectionProjectionEntry* entry = nullptr;
};

constexpr std::string_view kDefaultConnectionDetail =
    "The App Connection or Channel operation is no longer configured, granted, and ready.";

// Works in two steps: instance, source capability and source kind pick the candidates, then
// connection_route_mismatch compares the rest. The first candidate without a mismatch wins, and
// the mismatches of the others matter only if none does.
ConnectionVerdict judge_connection_node(const js::object& projection,
                                        const ConnectionCapabilityProjection& live) {
  const std::string instance = text_or_empty(projection, "instanceId");
  const std::string source = text_or_empty(projection, "sourceCapabilityId");
  const std::string kind = text_or_empty(projection, "sourceKind");
  ConnectionVerdict v;
  std::vector<std::string> mismatches;
  // Tells "the operation exists but is bound differently" from "the operation is not offered at
  // all", which lead to different codes below.
  bool candidates = false;
  for (const auto& e : live.entries) {
    if (e.instance_id != instance || e.source_capability_id != source || e.source_kind != kind) {
      continue;
    }
    candidates = true;
    auto mismatch = connection_route_mismatch(projection, e);
    if (!mismatch) {
      v.entry = &e;
      break;
    }
    mismatches.push_back(std::move(*mismatch));
  }
  const ConnectionProjectionDiagnostic* diagnostic = nullptr;
  for (const auto& d : live.diagnostics) {
    if (d.instance_id && *d.instance_id == instance && d.capability_id &&
        *d.capability_id == source) {
      diagnostic = &d;
      break;
    }
  }
  if (v.entry != nullptr) {
    // A full match that is not allowed or not "ready" leaves the code empty, so the block further
    // down picks one from the diagnostic.
    v.eligible = v.entry->execution_allowed && v.entry->runtime_status == "ready";
  } else if (candidates) {
    auto any = [&](std::string_view code) {
      return std::find(mismatches.begin(), mismatches.end(), code) != mismatches.end();
    };
    // With several candidates one code stands for them all: a resource mismatch comes before a
    // grant mismatch, and a stale route is the last choice. A grant and a resource mismatch
    // together give "action_resource_mismatch".
    v.code = any("action_resource_mismatch") ? "action_resource_mismatch"
             : any("action_grant_mismatch")  ? "action_grant_mismatch"
                                             : "action_route_stale";
  }
  if (!v.eligible && v.code.empty()) {
    v.code = "action_route_unbound";
    if (diagnostic != nullptr) {
      const std::string& reason = diagnostic->reason_code;
      // Grant and scope are looked for before resource, so a reason code holding both "resource"
      // and "scope" gives "action_grant_mismatch". Without a diagnostic the code stays
      // "action_route_unbound".
      if (reason.find("grant") != std::string::npos || reason.find("scope") != std::string::npos) {
        v.code = "action_grant_mismatch";
      } else if (reason.find("resource") != std::string::npos) {
        v.code = "action_resource_mismatch";
      }
    }
  }
  // The detail is filled for eligible nodes too, but write_connection_verdict leaves it out of
  // their reason.
  v.detail = diagnostic ? diagnostic->reason_code + ": " + diagnostic->message
                        : std::string(kDefaultConnectionDetail);
  return v;
}

void write_connection_verdict(WorkflowNode& node, const js::object& projection,
                              const ConnectionVerdict& v, const std::string& checked_at) {
  const std::string kind = text_or_empty(projection, "sourceKind");
  // A blocked node's reason is the code, then the detail. With a diagnostic that has three parts:
  // the code, the diagnostic's reason code and its message, joined by ": ".
  const std::string reason = v.eligible ? std::string() : v.code + ": " + v.detail;
  const std::string status = v.eligible ? "ready" : "unavailable";
  // The ids are the ones the node recorded, while connector, channel and runtime status come from
  // the live entry and are null when none matched.
  js::object readiness{
      {"sourceKind", kind},
      {"instanceId", text_or_empty(projection, "instanceId")},
      {"sourceCapabilityId", text_or_empty(projection, "sourceCapabilityId")},
      {"grantId", text_or_empty(projection, "grantId")},
      {"connectorId", v.entry ? js::value(v.entry->connector_id) : js::value(nullptr)},
      {"channelId", v.entry ? text_or_null(v.entry->channel_id) : js::value(nullptr)},
      {"readinessStatus", status},
      {"runtimeStatus", v.entry ? js::value(v.entry->runtime_status) : js::value(nullptr)},
      {"executionAllowed", v.eligible},
      {"blockReason", reason},
      {"checkedAt", checked_at}};
  auto& m = metadata_object(node);
  m["runtimeReadinessStatus"] = "connection_dynamic_" + status;
  m["runtimeRunEligible"] = v.eligible;
  // The kind matters only for an eligible node: "channel_operation" gives the channel mode, and
  // any other kind the action runner.
  m["runtimeRunMode"] = !v.eligible                   ? "connection_portability_blocked"
                        : kind == "channel_operation" ? "channel_runtime_operation"
                                                      : "connection_action_runner";
  // Empty for a ready node, unlike the plugin verdicts, which store a ready sentence.
  // node_runtime_block_reason treats a blank text as unset and would return its default.
  m["runtimeBlockReason"] = reason;
  m["connectionReadinessProjection"] = std::move(readiness);
}

}  // namespace

// Trims, unlike text_or_empty above. A missing key, a value that is not text and a blank text all
// give the empty text, so callers cannot tell them apart.
std::string json_string_field_or_empty(const js::value& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* v = value.get_object().if_contains(key);
  return v && v->is_string() ? std::string(trim(v->get_string())) : std::string();
}

// The same reading as json_string_field_or_empty, but a missing or blank field gives no value, so
// it can never equal an expected text that is empty.
std::optional<std::string> projection_string_field(const js::object& projection,
                                                   std::string_view key) {
  const auto* v = projection.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

bool plugin_projection_matches_node(const WorkflowNode& node,
                                    const std::optional<std::string>& capability_id,
                                    const js::object& projection,
                                    const plugins::PluginWorkflowCapabilityProjection& entry) {
  // An entry without a digest never matches. This test also has to stay first because the digest
  // is dereferenced further down.
  if (!has_digest(entry)) return false;
  // The recorded value is trimmed and the expected one is not. Only the digest is trimmed on both
  // sides, in the call below.
  auto equals = [&](std::string_view key, const std::string& expected) {
    const auto value = projection_string_field(projection, key);
    return value && *value == expected;
  };
  auto node_equals = [](const std::optional<std::string>& value, const std::string& expected) {
    const auto text = present(value);
    return text && *text == expected;
  };
  // The identity is checked twice: in the recorded projection and in the node's own capability,
  // target and route. Changing just node.route_id is enough to lose the match, as is an update
  // that changes the plugin's version or digest.
  return equals("projectionId", entry.projection_id) && equals("pluginId", entry.plugin_id) &&
         equals("pluginVersion", entry.plugin_version) &&
         equals("manifestDigest", std::string(trim(*entry.manifest_digest))) &&
         equals("sourceCapabilityId", entry.source_capability_id) &&
         equals("mappedCapabilityId", entry.mapped_capability_id) &&
         equals("targetId", entry.target_id) && equals("workflowRoute", entry.workflow_route) &&
         node_equals(capability_id, entry.mapped_capability_id) &&
         node_equals(node.target_id, entry.target_id) &&
         node_equals(node.route_id, entry.workflow_route);
}

// Nodes with a recorded plugin projection and nodes for "debug.echo" get a verdict in their
// metadata; others are left alone. The definition is changed in place, and nothing is returned.
void check_reference_plugin_execution(const WorkflowValidationServices& services,
                                      WorkflowDefinition& definition) {
  // Taken once, so the plugin nodes checked in one run carry the same time.
  const std::string checked_at = now_rfc3339();
  // Built once, when the first plugin node needs it.
  std::optional<std::vector<plugins::PluginWorkflowCapabilityProjection>> entries;
  // Returns a reference to the one list, so the entry pointers held in the verdicts stay valid
  // while a node is written.
  auto catalogue = [&]() -> const std::vector<plugins::PluginWorkflowCapabilityProjection>& {
    if (!entries) {
      auto catalog = services.build_capability_catalog();
      // A catalogue that fails to build is kept as an empty list. It is not tried again for later
      // nodes, and plugin nodes are then judged as if nothing were projected.
      entries = catalog ? std::move(catalog->workflow_contribution_projections)
                        : std::vector<plugins::PluginWorkflowCapabilityProjection>{};
    }
    return *entries;
  };
  for (auto& node : definition.nodes) {
    const std::optional<std::string> capability = services.node_capability_id(node);
    // The recorded projection is looked at first, so a "debug.echo" node that was bound earlier is
    // held to its exact version and digest.
    if (const js::object* projection = object_member(node.metadata, "pluginWorkflowProjection")) {
      // Copied: the verdict is written into the same metadata object.
      const js::object bound = *projection;
      annotate_dynamic_plugin_node(node, bound, capability, catalogue(), checked_at);
    } else if (capability == std::optional<std::string>(kEchoCapability)) {
      annotate_reference_node(services, node, catalogue());
    }
  }
}

// Returns the first difference as a code, in the order route, resource, grant, or nothing when
// they agree. If connector and grant both differ, the answer is "action_route_stale".
std::optional<std::string> connection_route_mismatch(const js::object& projection,
                                                     const ConnectionProjectionEntry& entry) {
  // Wrapped in a value because json_string_field_or_empty takes one; this copies the projection.
  const js::value p = projection;
  auto field = [&](std::string_view key) { return json_string_field_or_empty(p, key); };
  if (field("connectorId") != entry.connector_id ||
      field("mappedCapabilityId") != entry.mapped_capability_id ||
      field("targetId") != entry.target_id || field("workflowRoute") != entry.workflow_route) {
    return "action_route_stale";
  }
  // An entry without a resource counts as the empty text, which is also what a missing or blank
  // field gives, so two sides without a resource agree.
  if (field("resourceId") != entry.resource_id.value_or("") ||
      field("resourceKind") != entry.resource_kind.value_or("")) {
    return "action_resource_mismatch";
  }
  if (field("grantId") != entry.grant_id || field("grantScopeKind") != entry.grant_scope_kind ||
      field("grantScopeId") != entry.grant_scope_id) {
    return "action_grant_mismatch";
  }
  return std::nullopt;
}

void annotate_connection_node_readiness(const WorkflowValidationServices& services,
                                        WorkflowDefinition& definition) {
  // With no connection node in the definition, the live projection is not requested and no
  // metadata is touched.
  const bool any = std::any_of(definition.nodes.begin(), definition.nodes.end(), [](auto& n) {
    return object_member(n.metadata, "connectionWorkflowProjection") != nullptr;
  });
  if (!any) return;
  const std::string checked_at = now_rfc3339();
  // One reading serves the whole pass, so the nodes are judged against the same state. The
  // verdicts point into it, and it outlives them.
  const Result<ConnectionCapabilityProjection> live =
      services.connection_workflow_capability_projection();
  for (auto& node : definition.nodes) {
    const js::object* found = object_member(node.metadata, "connectionWorkflowProjection");
    if (found == nullptr) continue;
    // A copy, because write_connection_verdict adds keys to the metadata object this one sits in,
    // and that can move its members while they are still being read.
    const js::object projection = *found;
    ConnectionVerdict v;
    if (!live) {
      // When the live reading fails, each connection node is blocked with the error's text as the
      // detail. No entry is set, so the fields taken from one are null.
      v.code = "action_route_unbound";
      v.detail = live.error().text();
    } else {
      v = judge_connection_node(projection, *live);
    }
    write_connection_verdict(node, projection, v, checked_at);
  }
}

// Offers other targets for the same plugin capability, in catalogue order and up to the limit.
// Mapped capability, source kind and source id must all be equal, so only the target differs.
std::vector<PortabilityAlternative> readiness_replacement_candidates(
    const std::vector<plugins::PluginWorkflowCapabilityProjection>& entries,
    std::string_view mapped_capability_id, std::string_view source_capability_kind,
    std::string_view source_capability_id, std::string_view current_target_id, std::size_t limit) {
  std::vector<PortabilityAlternative> out;
  for (const auto& entry : entries) {
    // Tested before an entry is added, so a limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    // Only entries that may run are offered, and the current target is left out because choosing
    // it again would change nothing.
    if (!entry.execution_allowed || entry.mapped_capability_id != mapped_capability_id ||
        entry.source_capability_kind != source_capability_kind ||
        entry.source_capability_id != source_capability_id ||
        entry.target_id == current_target_id) {
      continue;
    }
    // The label joins plugin and capability names as "Plugin / Capability". The runtime status is
    // passed along but does not filter.
    out.push_back(PortabilityAlternative{
        "plugin", entry.target_id, entry.plugin_display_name + " / " + entry.display_name,
        entry.mapped_capability_id, entry.source_capability_id, entry.runtime_status});
  }
  return out;
}

// For MCP tools the tool name alone decides what counts as the same operation. The mapped
// capability is reported but not compared.
std::vector<PortabilityAlternative> readiness_replacement_candidates(
    const std::vector<mcp::McpWorkflowCapabilityProjection>& entries, std::string_view tool_name,
    std::string_view current_target_id, std::size_t limit) {
  std::vector<PortabilityAlternative> out;
  for (const auto& entry : entries) {
    if (out.size() >= limit) break;
    if (!entry.execution_allowed || entry.tool_name != tool_name ||
        entry.target_id == current_target_id) {
      continue;
    }
    // The tool name fills the place that holds the source capability id in the plugin and
    // connection versions.
    out.push_back(PortabilityAlternative{"mcp", entry.target_id, entry.display_name,
                                         entry.mapped_capability_id, entry.tool_name,
                                         entry.runtime_status});
  }
  return out;
}

// For connections the source kind and source capability must be equal. The instance may differ,
// which is how another account or channel can be offered.
std::vector<PortabilityAlternative> readiness_replacement_candidates(
    const std::vector<ConnectionProjectionEntry>& entries, std::string_view source_kind,
    std::string_view source_capability_id, std::string_view current_target_id, std::size_t limit) {
  std::vector<PortabilityAlternative> out;
  for (const auto& entry : entries) {
    if (out.size() >= limit) break;
    if (!entry.execution_allowed || entry.source_kind != source_kind ||
        entry.source_capability_id != source_capability_id ||
        entry.target_id == current_target_id) {
      continue;
    }
    // The first field is the entry's own source kind, not a fixed word like "plugin" or "mcp", and
    // the label starts with the instance name to tell similar operations apart.
    out.push_back(PortabilityAlternative{
        entry.source_kind, entry.target_id, entry.instance_name + " / " + entry.display_name,
        entry.mapped_capability_id, entry.source_capability_id, entry.runtime_status});
  }
  return out;
}

}  // namespace nuvra::domain::workflow
