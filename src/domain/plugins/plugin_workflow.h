// What installed plugins offer workflows (the projections the workflow side lists, with the
// hand-made one of the local echo reference plugin), the enable readiness of a plugin, and the
// plugin state changes made under the lockfile: resource grants, frozen update recovery and
// enabling a reference plugin. Each change is saved before its audit event is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_blocking_reason.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kLocalEchoReferencePlugin = "nuvra.reference.local-echo";
inline constexpr std::string_view kLocalDevApiReferencePlugin = "nuvra.reference.local-dev-api";

struct PluginWorkflowCapabilityProjection {
  std::uint32_t schema_version = 1;
  std::string projection_id;
  std::string plugin_id;
  std::string plugin_display_name;
  std::string plugin_version;
  std::optional<std::string> manifest_digest;
  std::string source_capability_id;
  std::string source_capability_kind;
  std::string display_name;
  std::optional<std::string> description;
  std::string mapped_capability_id;
  std::string target_id;
  std::string workflow_route;
  std::vector<std::string> required_permissions;
  std::string risk_level;
  bool approval_required = false;
  std::string lifecycle_state;
  std::string activation_state;
  std::string runtime_status;
  std::string availability;
  bool picker_visible = false;
  bool execution_allowed = false;
  std::vector<std::string> blocking_reasons;
};
NUVRA_RECORD(PluginWorkflowCapabilityProjection, "PluginWorkflowCapabilityProjection",
             field("schemaVersion", &T::schema_version), field("projectionId", &T::projection_id),
             field("pluginId", &T::plugin_id), field("pluginDisplayName", &T::plugin_display_name),
             field("pluginVersion", &T::plugin_version),
             field("manifestDigest", &T::manifest_digest),
             field("sourceCapabilityId", &T::source_capability_id),
             field("sourceCapabilityKind", &T::source_capability_kind),
             field("displayName", &T::display_name), field("description", &T::description),
             field("mappedCapabilityId", &T::mapped_capability_id),
             field("targetId", &T::target_id), field("workflowRoute", &T::workflow_route),
             field("requiredPermissions", &T::required_permissions),
             field("riskLevel", &T::risk_level), field("approvalRequired", &T::approval_required),
             field("lifecycleState", &T::lifecycle_state),
             field("activationState", &T::activation_state),
             field("runtimeStatus", &T::runtime_status), field("availability", &T::availability),
             field("pickerVisible", &T::picker_visible),
             field("executionAllowed", &T::execution_allowed),
             field("blockingReasons", &T::blocking_reasons))

// A runtime capability's workflow projection: commands and GUI recipes are executable routes,
// MCP servers and app dependencies are listed as deferred, other kinds have none. Blocked
// while the plugin is not enabled, reviewed and trusted or the capability not active.
std::optional<PluginWorkflowCapabilityProjection> project_plugin_runtime_capability(
    const boost::json::object& plugin, const boost::json::value& capability);

std::vector<PluginWorkflowCapabilityProjection> project_plugin_workflow_capabilities(
    const boost::json::object& plugin);
// Every installed plugin's, ordered by plugin display name, then display name (stable).
Result<std::vector<PluginWorkflowCapabilityProjection>>
list_plugin_workflow_capability_projections();

// The projections that a registered native contribution backs (same plugin, version and
// manifest digest, and it provides the projection's source capability; a projection without a
// digest never is), by projection id in byte order. Two backed projections of one id fail the
// list with "duplicate workflow capability projection identity".
Result<std::vector<PluginWorkflowCapabilityProjection>> backed_workflow_capability_projections(
    const std::vector<NativeContributionRecord>& contributions,
    std::vector<PluginWorkflowCapabilityProjection> projections);

struct PluginEnableReadiness {
  std::string plugin_id;
  bool can_enable = false;
  std::string status;  // "ready_to_enable", "blocked" or "registered_enabled"
  std::vector<PluginBlockingReason> blocking_reasons;
};
NUVRA_RECORD(PluginEnableReadiness, "PluginEnableReadiness", field("pluginId", &T::plugin_id),
             field("canEnable", &T::can_enable), field("status", &T::status),
             field("blockingReasons", &T::blocking_reasons))

// The verdict over a record: the review, high-risk permissions without approval, the lifecycle
// gate, then per local connector its health, loopback limit, required grants and approval
// policy. An enabled plugin reads "registered_enabled" when nothing is found.
PluginEnableReadiness plugin_enable_readiness(const boost::json::object& plugin);
// The blocking reasons' codes joined with ", ".
std::string joined_blocking_codes(const PluginEnableReadiness& readiness);

struct PluginResourceGrantInput {
  std::string plugin_id;
  std::string connector_id;
  std::string resource_grant_id;
  bool granted = false;
};
NUVRA_RECORD(PluginResourceGrantInput, "PluginResourceGrantInput", field("pluginId", &T::plugin_id),
             field("connectorId", &T::connector_id),
             field("resourceGrantId", &T::resource_grant_id), field("granted", &T::granted))

struct PluginReferenceEnableInput {
  std::string plugin_id;
};
NUVRA_RECORD(PluginReferenceEnableInput, "PluginReferenceEnableInput",
             field("pluginId", &T::plugin_id))

// The enablement result: the record as saved, its readiness and the contribution the
// reference plugin provides.
struct PluginReferenceEnableResult {
  boost::json::value record;
  PluginEnableReadiness readiness;
  NativeContributionRecord contribution;
};
NUVRA_RECORD(PluginReferenceEnableResult, "PluginReferenceEnableResult",
             field("record", &T::record), field("readiness", &T::readiness),
             field("contribution", &T::contribution))

// The grant of that connector and grant id set (added when missing); "revokedAt" set on a
// revoke and cleared on a grant. Answers the saved record.
Result<boost::json::object> update_plugin_resource_grant(std::string_view plugin_id,
                                                         std::string_view connector_id,
                                                         std::string_view resource_grant_id,
                                                         bool granted);
Result<boost::json::object> grant_plugin_resource(const PluginResourceGrantInput& input);

// Puts "previousRecord" of a plugin frozen during an update back (the record it replaced in
// `replaced` when given); `action` is "rollback" or "discard".
Result<boost::json::object> restore_frozen_plugin_record(std::string_view plugin_id,
                                                         boost::json::object* replaced = nullptr);
Result<boost::json::object> recover_frozen_plugin_update(std::string_view plugin_id,
                                                         std::string_view action);

// The local echo or local development API reference plugin set registered-enabled when ready.
Result<PluginReferenceEnableResult> enable_reference_plugin_record(std::string_view plugin_id);
Result<PluginReferenceEnableResult> enable_reference_plugin(std::string_view plugin_id);

// A new plugin's effect state: {"status":"pending"}.
boost::json::object plugin_effect_state_default();

}  // namespace nuvra::domain::plugins
