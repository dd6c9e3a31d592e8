// One native contribution: a capability a plugin (or the built-in connectors, as one plugin)
// adds to the system, with its identity, what it provides and needs, and whether it is ready;
// the runtime capability records a manifest's contribution points declare, the contribution
// records an enabled plugin brings, and their registration with its conflict checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/plugins/plugin_lifecycle_state.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct NativeContributionRecord {
  std::uint32_t schema_version = 1;
  std::string contribution_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string contribution_kind;
  std::string trust_level;
  std::string manifest_digest;
  std::vector<std::string> required_permissions;
  std::vector<std::string> provided_capabilities;
  std::vector<std::string> target_constraints;
  std::vector<std::string> ui_surfaces;
  std::vector<std::string> artifact_contracts;
  std::vector<std::string> delivery_contracts;
  std::string readiness_state;
  friend bool operator==(const NativeContributionRecord&,
                         const NativeContributionRecord&) = default;
};
NUVRA_RECORD(NativeContributionRecord, "NativeContributionRecord",
             field("schemaVersion", &T::schema_version).defaulted(),
             field("contributionId", &T::contribution_id), field("pluginId", &T::plugin_id),
             field("pluginVersion", &T::plugin_version),
             field("contributionKind", &T::contribution_kind), field("trustLevel", &T::trust_level),
             field("manifestDigest", &T::manifest_digest),
             field("requiredPermissions", &T::required_permissions),
             field("providedCapabilities", &T::provided_capabilities),
             field("targetConstraints", &T::target_constraints),
             field("uiSurfaces", &T::ui_surfaces),
             field("artifactContracts", &T::artifact_contracts),
             field("deliveryContracts", &T::delivery_contracts),
             field("readinessState", &T::readiness_state))

// The filters of a contribution listing; an absent one does not filter.
struct PluginContributionQuery {
  std::optional<std::string> capability_id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> readiness_state;
  std::optional<std::string> trust_level;
  std::optional<std::string> contribution_kind;
};
NUVRA_RECORD(PluginContributionQuery, "PluginContributionQuery",
             field("capabilityId", &T::capability_id), field("pluginId", &T::plugin_id),
             field("readinessState", &T::readiness_state), field("trustLevel", &T::trust_level),
             field("contributionKind", &T::contribution_kind))

// PluginTrustLevel is the installed record's enumeration (plugin_lifecycle_state.h).

enum class PluginContributionKind {
  kConnector,
  kCapability,
  kWorkflowNode,
  kUiSurface,
  kArtifactRenderer,
  kDeliveryTarget,
  kComputerUseAppAdapter,
  kBrowserAutomationAdapter,
  kMcpSidecarRuntimeAdapter,
  kCommandPaletteAction,
  kSkillReference,
  kWorkpackTemplate
};
NUVRA_STRING_ENUM(PluginContributionKind, "PluginContributionKind",
                  value(PluginContributionKind::kConnector, "connector"),
                  value(PluginContributionKind::kCapability, "capability"),
                  value(PluginContributionKind::kWorkflowNode, "workflow-node"),
                  value(PluginContributionKind::kUiSurface, "ui-surface"),
                  value(PluginContributionKind::kArtifactRenderer, "artifact-renderer"),
                  value(PluginContributionKind::kDeliveryTarget, "delivery-target"),
                  value(PluginContributionKind::kComputerUseAppAdapter, "computer-use-app-adapter"),
                  value(PluginContributionKind::kBrowserAutomationAdapter,
                        "browser-automation-adapter"),
                  value(PluginContributionKind::kMcpSidecarRuntimeAdapter,
                        "mcp-sidecar-runtime-adapter"),
                  value(PluginContributionKind::kCommandPaletteAction, "command-palette-action"),
                  value(PluginContributionKind::kSkillReference, "skill-reference"),
                  value(PluginContributionKind::kWorkpackTemplate, "workpack-template"))

// The query as the contribution list commands receive it: the kind and the trust level are
// one of their wire values, the fields in the order callers may send them as an array.
struct PluginContributionQueryInput {
  std::optional<PluginContributionKind> contribution_kind;
  std::optional<std::string> capability_id;
  std::optional<std::string> plugin_id;
  std::optional<PluginTrustLevel> trust_level;
  std::optional<std::string> readiness_state;
};
NUVRA_RECORD(PluginContributionQueryInput, "PluginContributionQuery",
             field("contributionKind", &T::contribution_kind),
             field("capabilityId", &T::capability_id), field("pluginId", &T::plugin_id),
             field("trustLevel", &T::trust_level), field("readinessState", &T::readiness_state))
PluginContributionQuery contribution_query_from_input(
    const std::optional<PluginContributionQueryInput>& input);

// Every filter the query carries holds (texts compared byte for byte); a capability filter
// never matches a record that provides none.
bool plugin_contribution_matches_query(const NativeContributionRecord& record,
                                       const PluginContributionQuery& query);

// The runtime capability records of a manifest's "contributionPoints" (in manifest order),
// each marked as a native contribution in its metadata; a structured local JSON action group
// must name local JSON actions of the report's local connector projections. Any invalid
// declaration fails the whole derivation ("native_contribution_invalid:...").
Result<boost::json::array> derive_native_capabilities(
    const boost::json::array& contribution_points,
    const std::vector<boost::json::value>& local_connector_projections);

// What adapter readiness reads of the connection store, which sits above this library: the
// program's wiring fills it. Without it every adapter contribution waits for its connection.
struct AdapterInstanceRow {
  std::string id, status, connector_id;
  std::vector<std::string> capability_ids;
};
struct AdapterGrantRow {
  std::string id;
  std::optional<std::string> resource_id, capability_id;
  std::string scope_kind, scope_id;
};
struct AdapterResourceRow {
  std::string id, status;
  std::vector<std::string> capability_ids;
};
struct AdapterConnectionReads {
  std::function<Result<std::optional<AdapterInstanceRow>>(const std::string& id)> instance;
  // The instance's grants whose status is "active".
  std::function<Result<std::vector<AdapterGrantRow>>(const std::string& instance_id)> active_grants;
  std::function<Result<std::vector<AdapterResourceRow>>(const std::string& instance_id)> resources;
};
// A later call replaces the earlier one; an empty value removes it.
void install_adapter_connection_reads(AdapterConnectionReads reads);

// Whether a provider binding of the plugin serves an adapter capability now: the binding names
// this capability, plugin version and digests, is ready and not revoked, and the connection
// instance, its active grant and (when the grant names one) its resource are still configured
// as they were bound. A failed read counts as not ready.
bool adapter_binding_ready(const boost::json::object& record, const boost::json::value& capability,
                           const boost::json::value& binding);

// The contribution records of an installed plugin's native capabilities, one per contribution
// id (byte order). A plugin with native capabilities needs a manifest digest. A group of
// adapter capabilities is "ready" when each has a ready binding, else "needs_connection".
Result<std::vector<NativeContributionRecord>> build_native_contribution_records(
    const boost::json::object& record);
// One "compatibility.{plugin}.{capability}" record per runtime capability of a plugin
// installed from another ecosystem's bundle.
std::vector<NativeContributionRecord> compatibility_contribution_records(
    const boost::json::object& record, const std::string& manifest_digest,
    const std::vector<std::string>& required_permissions);

// What registration knows of one package.
struct ContributionPackage {
  std::string plugin_id;
  std::string display_name;
  std::string version;
  std::string publisher_id;
  std::string manifest_digest;
  std::string package_digest;
  std::string trust_level;
  std::string lifecycle_state;
  std::vector<NativeContributionRecord> contributions;
  std::string publisher_display_name;
  bool reviewed = false;  // the trust level is "nuvra-reviewed"
  std::uint32_t schema_version = 1;
  // The registry record's second fixed number, set on the built-in connectors package only.
  std::uint32_t fixed_registry_number = 0;
};
// One contribution per local JSON action, "capability.{capability}.{action}", aimed at the
// connector and the action and shown on "app-connections".
NativeContributionRecord build_local_action_contribution(const boost::json::object& record,
                                                         const boost::json::object& connector,
                                                         const boost::json::object& capability,
                                                         const boost::json::object& action);
// The contributions of the plugin's local JSON actions that may run now, in stored order.
std::vector<NativeContributionRecord> collect_local_action_contributions(
    const boost::json::object& record);

// The two reference plugins that ship with the product: the local echo plugin (its
// "local-echo" connector on this machine, providing "debug.echo") and the local development
// API plugin (its "local-dev-api" connector on this machine with at least one local action).
Status validate_local_echo_reference_plugin(const boost::json::object& record);
Result<NativeContributionRecord> build_local_echo_capability(const boost::json::object& record);
Status validate_local_dev_api_reference_plugin(const boost::json::object& record);

// The plugin's header and every contribution it brings: the reference contributions, its
// native local action groups, the contributions its runtime capabilities declare and, for a
// plugin from another ecosystem's bundle, one per runtime capability. A plugin that is not
// registered-enabled, or is blocked, brings none. A native local action group appears twice:
// merged over its actions, then as the catalog record its runtime capability declares. Fails
// whole or not at all.
Result<ContributionPackage> project_plugin_native_contributions(const boost::json::object& record);

// The built-in connectors package, with the records the caller supplies: id
// "nuvra.builtin.connectors", version "0.1.0", the fixed builtin digests, schema version 1 and
// fixed registry number 1024. Other name:
// builtin_connector_package_identity.
ContributionPackage builtin_connectors_package(std::vector<NativeContributionRecord> records);
// Every installed plugin's projection (project_plugin_native_contributions) in plugin id order,
// read under the lockfile locks; the first plugin whose projection fails ends the list with its
// error.
Result<std::vector<ContributionPackage>> list_native_contribution_projections();
// The records of the registered-enabled, unblocked packages, checked and without conflicts
// (one identity and one payload per contribution id), ordered by contribution id.
Result<std::vector<NativeContributionRecord>> register_contribution_packages(
    const std::vector<ContributionPackage>& packages);

}  // namespace nuvra::domain::plugins
