// Bringing an installed plugin's runtime effects (activation receipts, capability activation,
// provider bindings, plugin-owned MCP servers) back in line with its lifecycle state, resource
// grants and package digest, recording each corrective action.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginRuntimeEffectReconcileInput {
  std::string plugin_id;
};
NUVRA_RECORD(PluginRuntimeEffectReconcileInput, "PluginRuntimeEffectReconcileInput",
             field("pluginId", &T::plugin_id))

struct PluginRuntimeEffect {
  std::string effect_kind;
  std::string target_id;
  std::string action;
  std::string reason_code;
  friend bool operator==(const PluginRuntimeEffect&, const PluginRuntimeEffect&) = default;
};
NUVRA_RECORD(PluginRuntimeEffect, "PluginRuntimeEffect", field("effectKind", &T::effect_kind),
             field("targetId", &T::target_id), field("action", &T::action),
             field("reasonCode", &T::reason_code))

struct PluginRuntimeEffectRedaction {
  bool raw_adapter_payload_included = false;
  bool raw_connector_payload_included = false;
  bool credential_values_included = false;
  bool secrets_included = false;
};
NUVRA_RECORD(PluginRuntimeEffectRedaction, "PluginRuntimeEffectRedaction",
             field("rawAdapterPayloadIncluded", &T::raw_adapter_payload_included),
             field("rawConnectorPayloadIncluded", &T::raw_connector_payload_included),
             field("credentialValuesIncluded", &T::credential_values_included),
             field("secretsIncluded", &T::secrets_included))

struct PluginRuntimeEffectReconcileResult {
  std::uint32_t schema_version = 1;
  std::string plugin_id;
  std::string status;  // "repaired" or "converged"
  bool changed = false;
  std::string before_digest;
  std::string after_digest;
  std::vector<PluginRuntimeEffect> actions;
  PluginRuntimeEffectRedaction redaction;
};
NUVRA_RECORD(PluginRuntimeEffectReconcileResult, "PluginRuntimeEffectReconcileResult",
             field("schemaVersion", &T::schema_version), field("pluginId", &T::plugin_id),
             field("status", &T::status), field("changed", &T::changed),
             field("beforeDigest", &T::before_digest), field("afterDigest", &T::after_digest),
             field("actions", &T::actions), field("redaction", &T::redaction))

// "registered-enabled" and "frozen-during-update".
bool plugin_lifecycle_enabled(std::string_view lifecycle_state);

// The first installed record whose "pluginId" is `id` and whose "lifecycleState" is not
// exactly "uninstalled"; none when there is no such record.
std::optional<boost::json::object> find_live_entry_by_id(std::vector<boost::json::object> entries,
                                                         std::string_view id);

// "sha256:" over the record's effect projection: id, version, package digest, state, and the
// capabilities, activation receipts and provider bindings in the members that matter.
Result<std::string> plugin_runtime_effect_digest(const boost::json::object& record);

// The kind's initial activation state, and "nuvraActivation" removed from an object metadata.
void capability_activation_state(boost::json::object& capability);

// Keeps the receipts of existing capabilities of the same kind that are live, the first one
// for each capability; each dropped one adds a "remove_receipt" action.
boost::json::array validate_plugin_activation_receipts(
    const boost::json::array& receipts, const std::map<std::string, std::string>& kinds,
    std::set<std::string>& seen, std::vector<PluginRuntimeEffect>& actions);
// Keeps, in order, the receipts of capabilities in `active`; each other one is removed and adds
// a "remove_receipt" action ("activation_state_not_active"), in receipt order.
void prune_inactive_activation_receipts(boost::json::array& receipts,
                                        const std::set<std::string>& active,
                                        std::vector<PluginRuntimeEffect>& actions);

struct PluginRuntimeEffectReconcileOutcome {
  PluginRuntimeEffectReconcileResult result;
  std::optional<boost::json::object> repaired;  // the record, when repaired
};
// The core; the caller holds both lockfile locks.
Result<PluginRuntimeEffectReconcileOutcome> reconcile_plugin_runtime_effect_state(
    const PluginRuntimeEffectReconcileInput& input, const std::filesystem::path& lockfile);

// The locks, the core, and the "plugin.runtime_effects.reconciled" event after a repair.
Result<PluginRuntimeEffectReconcileResult> reconcile_plugin_runtime_effects(
    const PluginRuntimeEffectReconcileInput& input);

// Every installed plugin in plugin id order; the first failure stops the pass.
Result<std::vector<PluginRuntimeEffectReconcileResult>> reconcile_all_plugin_runtime_effects();

// The start-up pass with its log lines (a warning on failure, the count of repairs); nothing
// is written while the data directory is read-only.
void run_startup_plugin_runtime_effect_reconciliation();

// Removes the MCP server "plugin:<plugin>:<capability>" of each capability; the first error
// stops.
Status remove_capability_mcp_servers(std::string_view plugin_id,
                                     const std::vector<std::string>& capability_ids);

// Under the lock: the capability and every capability that depends on it back in their kind's
// initial activation state ("nuvraActivation" metadata gone), their activation receipts and
// MCP servers removed, "updatedAt" set; the lockfile validated and saved. Answers the updated
// record. "plugin not installed: {id}", "plugin is uninstalled: {id}",
// "runtime capability not found: {id}".
Result<boost::json::object> deactivate_plugin_runtime_capability_locked(
    std::string_view plugin_id, std::string_view capability_id,
    const std::filesystem::path& lockfile);

}  // namespace nuvra::domain::plugins
