// What the built-in runtime adapters make of a plugin's runtime capabilities (agent profiles,
// command shortcuts, MCP servers under the supervisor, app connection grants, lifecycle hooks),
// the decision whether a capability may run now, and its execution. Nothing here runs plugin
// code, starts a server, connects an app or runs a hook: the adapters describe, and only a
// command shortcut leaves a trace (an operations audit event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/runtime_dependencies.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// "null", "boolean", "number", "string len={characters}", "array len={n}" or
// "object keys={sorted keys joined by ,}": never the value itself.
std::string describe_json_value_shape(const boost::json::value& value);

enum class PluginRuntimeOperation {
  kProjectContext,
  kActivate,
  kExecute,
  kDispatchLifecycleEvent,
  kStartNewRun
};
std::string_view runtime_operation_name(PluginRuntimeOperation operation);

// Blocked plugins never; context projection for any other; the rest only for an enabled,
// approved plugin, and a capability that needs a grant only with one granted.
Status authorize_plugin_runtime_operation(const boost::json::object& record,
                                          const boost::json::object& capability,
                                          PluginRuntimeOperation operation);

// "nuvra_agent_profile", "nuvra_command_shortcut", "nuvra_mcp_supervisor" (not for a
// catalog-only server), "nuvra_app_connection_grant" or "nuvra_lifecycle_hook".
Result<std::string> runtime_adapter_kind_for(const boost::json::object& capability);
std::string_view runtime_adapter_effect_state(std::string_view adapter_kind);
std::string_view runtime_adapter_side_effect(std::string_view adapter_kind);

boost::json::object build_runtime_activation_detail(const boost::json::object& capability,
                                                    std::string_view adapter_kind);
boost::json::object build_runtime_adapter_output(const boost::json::object& record,
                                                 const boost::json::object& capability,
                                                 std::string_view adapter_kind);

struct PluginRuntimeCapabilityExecutionInput {
  std::string plugin_id;
  std::string capability_id;
  std::optional<boost::json::value> input_json;  // never read: only whether one came
};
NUVRA_RECORD(PluginRuntimeCapabilityExecutionInput, "PluginRuntimeCapabilityExecutionInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("inputJson", &T::input_json))

struct PluginRuntimeCapabilityExecutionResult {
  std::uint32_t schema_version = 1;
  std::string plugin_id;
  std::string capability_id;
  std::string capability_kind;
  std::string adapter_kind;
  std::string status = "succeeded";
  std::string effect_state;
  boost::json::value output_json;
  boost::json::value detail_json;
};
NUVRA_RECORD(PluginRuntimeCapabilityExecutionResult, "PluginRuntimeCapabilityExecutionResult",
             field("schemaVersion", &T::schema_version), field("pluginId", &T::plugin_id),
             field("capabilityId", &T::capability_id), field("capabilityKind", &T::capability_kind),
             field("adapterKind", &T::adapter_kind), field("status", &T::status),
             field("effectState", &T::effect_state), field("outputJson", &T::output_json),
             field("detailJson", &T::detail_json))

struct PluginRuntimeCapabilityActivationPlanEntry {
  std::string capability_id;
  std::string capability_kind;
  std::string display_name;
  std::string source_id;
  std::optional<std::string> source_path;
  std::string runtime_target;
  std::string activation_state;
  std::string activation_status;
  std::string execution_mode;
  bool can_execute = false;
  bool grant_required = false;
  std::string risk_level;
  std::optional<std::string> blocked_reason;
};
NUVRA_RECORD(PluginRuntimeCapabilityActivationPlanEntry,
             "PluginRuntimeCapabilityActivationPlanEntry", field("capabilityId", &T::capability_id),
             field("capabilityKind", &T::capability_kind), field("displayName", &T::display_name),
             field("sourceId", &T::source_id), field("sourcePath", &T::source_path),
             field("runtimeTarget", &T::runtime_target),
             field("activationState", &T::activation_state),
             field("activationStatus", &T::activation_status),
             field("executionMode", &T::execution_mode), field("canExecute", &T::can_execute),
             field("grantRequired", &T::grant_required), field("riskLevel", &T::risk_level),
             field("blockedReason", &T::blocked_reason))

PluginRuntimeCapabilityActivationPlanEntry plan_runtime_capability_activation(
    const boost::json::object& record, const boost::json::object& capability);

// The activation plan of one installed plugin as the interface shows it: its runtime adapters,
// the dependency order of its capabilities with the diagnostics, and the plan's digest.
struct PluginRuntimeActivationPlanProjection {
  std::uint32_t schema_version = 1;
  std::string plugin_id;
  std::string plugin_display_name;
  std::string lifecycle_state;
  std::uint64_t adapter_count = 0;
  std::uint64_t executable_count = 0;
  std::string activation_plan_digest;
  std::vector<std::string> activation_order;
  std::string dependency_status;
  std::vector<PluginServiceDependencyDiagnostic> dependency_diagnostics;
  std::vector<PluginRuntimeCapabilityActivationPlanEntry> adapters;
  std::vector<std::string> notes;
};
NUVRA_RECORD(PluginRuntimeActivationPlanProjection, "PluginRuntimeActivationPlanProjection",
             field("schemaVersion", &T::schema_version), field("pluginId", &T::plugin_id),
             field("pluginDisplayName", &T::plugin_display_name),
             field("lifecycleState", &T::lifecycle_state),
             field("adapterCount", &T::adapter_count),
             field("executableCount", &T::executable_count),
             field("activationPlanDigest", &T::activation_plan_digest),
             field("activationOrder", &T::activation_order),
             field("dependencyStatus", &T::dependency_status),
             field("dependencyDiagnostics", &T::dependency_diagnostics),
             field("adapters", &T::adapters), field("notes", &T::notes))

// Read under the lockfile's locks; "plugin not installed: <id>" for a plugin not there.
Result<PluginRuntimeActivationPlanProjection> runtime_capability_activation_plan(
    std::string_view plugin_id);

// One audit event "plugin.runtime_capability.registered" with summaries only.
Status record_command_shortcut_registration(const boost::json::object& record,
                                            const boost::json::object& capability,
                                            const PluginRuntimeCapabilityExecutionInput& request,
                                            const PluginRuntimeCapabilityExecutionResult& result);

// Reads the lockfile under its locks and writes nothing to it.
Result<PluginRuntimeCapabilityExecutionResult> execute_plugin_capability_action(
    const PluginRuntimeCapabilityExecutionInput& request);

}  // namespace nuvra::domain::plugins
