// Readiness of plugin-bound and connection-bound nodes before a run starts: each such node is
// compared with what this computer projects now, and the verdict (eligible or not, and why) is
// written into its metadata for the portability check and the run's record. Also the other
// targets the portability check may offer a blocked node.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/plugin_workflow.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {
struct McpWorkflowCapabilityProjection;
}  // namespace nuvra::domain::mcp

namespace nuvra::domain::workflow {

// The text under `key`, trimmed, when `value` is an object holding a string there; else "".
std::string json_string_field_or_empty(const boost::json::value& value, std::string_view key);
// The trimmed text under `key` when it is not empty; else nothing.
std::optional<std::string> projection_string_field(const boost::json::object& projection,
                                                   std::string_view key);

// The node's plugin projection names exactly this catalogue entry: plugin, version, digest,
// source and mapped capability, target and route, and the node's own capability, target and
// route agree with it. `capability_id` is the capability the node invokes.
bool plugin_projection_matches_node(const WorkflowNode& node,
                                    const std::optional<std::string>& capability_id,
                                    const boost::json::object& projection,
                                    const plugins::PluginWorkflowCapabilityProjection& entry);

// Dynamic plugin nodes (with a `pluginWorkflowProjection`) and "debug.echo" reference nodes get
// their verdict against the catalogue's plugin projections; a catalogue that cannot be built
// counts as empty. Only the local echo reference plugin may run a reference node.
void check_reference_plugin_execution(const WorkflowValidationServices& services,
                                      WorkflowDefinition& definition);

// The first difference between a node's connection projection and one projection entry:
// "action_route_stale", "action_resource_mismatch" or "action_grant_mismatch"; none when the
// bound route is unchanged.
std::optional<std::string> connection_route_mismatch(const boost::json::object& projection,
                                                     const ConnectionProjectionEntry& entry);

// Nodes with a `connectionWorkflowProjection` get their verdict against the connections' current
// projection, loaded once and only when such a node exists; a projection that cannot be loaded
// makes every such node "action_route_unbound" with the load error.
void annotate_connection_node_readiness(const WorkflowValidationServices& services,
                                        WorkflowDefinition& definition);

// A target that could serve a node the portability check blocks; the check only lists it.
struct PortabilityAlternative {
  std::string source_kind;
  std::string target_id;
  std::string display_name;
  std::string mapped_capability_id;
  std::string source_capability_id;
  std::string runtime_status;
};
NUVRA_RECORD(PortabilityAlternative, "WorkflowPortabilityAlternative",
             field("sourceKind", &T::source_kind), field("targetId", &T::target_id),
             field("displayName", &T::display_name),
             field("mappedCapabilityId", &T::mapped_capability_id),
             field("sourceCapabilityId", &T::source_capability_id),
             field("runtimeStatus", &T::runtime_status));

// The first `limit` entries, in list order, that may execute, agree with a blocked node's
// projection on the identity of its kind and sit on another target than `current_target_id`.
// Plugin projections agree on mapped capability, source kind and source capability, and are
// shown as "{plugin} / {capability}".
std::vector<PortabilityAlternative> readiness_replacement_candidates(
    const std::vector<plugins::PluginWorkflowCapabilityProjection>& entries,
    std::string_view mapped_capability_id, std::string_view source_capability_kind,
    std::string_view source_capability_id, std::string_view current_target_id, std::size_t limit);
// MCP tools agree on the tool name; each keeps its own display name.
std::vector<PortabilityAlternative> readiness_replacement_candidates(
    const std::vector<mcp::McpWorkflowCapabilityProjection>& entries, std::string_view tool_name,
    std::string_view current_target_id, std::size_t limit);
// Connection operations agree on source kind and source capability, and are shown as
// "{instance} / {operation}".
std::vector<PortabilityAlternative> readiness_replacement_candidates(
    const std::vector<ConnectionProjectionEntry>& entries, std::string_view source_kind,
    std::string_view source_capability_id, std::string_view current_target_id, std::size_t limit);

}  // namespace nuvra::domain::workflow
