// The rules a plugin's local JSON action must pass before anything is sent: the plugin enabled,
// its local connector ready, on this machine, plain HTTP(S), free of write, outbound, file and
// desktop risk and granted; the action a GET or POST read or debug to a local path. Also the
// action's endpoint, the native local action a runtime capability names, and the failure
// category and retry policy of an attempt. All pure; nothing here sends a request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/plugin_blocking_reason.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// An absolute URL whose host is exactly localhost, 127.0.0.1 or [::1]: stricter than the HTTP
// client's proxy bypass, which takes all of 127.0.0.0/8.
bool is_loopback_url(std::string_view url);
// Not empty, a leading "/" (not "//" unless the path is "/"), no "://", "?" or "#".
bool is_local_action_path(std::string_view path);

// Every capability that carries a local JSON action, connector by connector in stored order.
void for_each_local_json_action(
    const boost::json::object& record,
    const std::function<void(const boost::json::object& connector,
                             const boost::json::object& capability,
                             const boost::json::object& action)>& visit);

// The grant id of the first granted resource grant of that connector, or none.
std::optional<std::string> find_enabled_entry_by_name(const boost::json::object& record,
                                                      std::string_view connector_id);

// The first rule that fails, with its message.
Status check_local_json_action_executable(const boost::json::object& record,
                                          const boost::json::object& connector,
                                          const boost::json::object& action);
// The blocking rules in the check's order, each as (code, message); none when it may run.
struct LocalActionBlock {
  std::string code;
  std::string message;
};
std::vector<LocalActionBlock> local_json_action_blocks(const boost::json::object& record,
                                                       const boost::json::object& connector,
                                                       const boost::json::object& action);

// The path resolved below the base URL (its leading "/" removed first).
Result<std::string> build_local_action_endpoint(std::string_view base_url, std::string_view path);

// A runtime capability that groups local JSON actions as one native contribution: marked
// "nativeContribution" and aimed at "structured_local_json_action". Read in stored order; the
// first malformed one fails the read ("native local action declaration is invalid", "native
// contribution id is missing").
struct NativeLocalActionDeclaration {
  std::string contribution_id;
  std::vector<std::string> capability_ids;

  friend bool operator==(const NativeLocalActionDeclaration&,
                         const NativeLocalActionDeclaration&) = default;
};
Result<std::vector<NativeLocalActionDeclaration>> native_local_action_declarations(
    const boost::json::object& record);
// The first such declaration alone: later capabilities are not read, so only a malformed
// first one fails. Nothing when none is declared.
Result<std::optional<NativeLocalActionDeclaration>> find_native_local_action(
    const boost::json::object& record);

// (connector id, action id) of the one connector action for a capability id that a native
// local action declaration lists; none when none lists it or no connector carries it.
Result<std::optional<std::pair<std::string, std::string>>> resolve_native_local_action(
    const boost::json::object& record, std::string_view capability_id);
// A plugin of this product's own format (no compatibility projection), other than the
// local-dev-api reference plugin, runs only the local actions its native local action
// declarations name.
bool requires_native_local_action(const boost::json::object& record);

struct PluginActionRetryPolicy {
  bool retryable = false;
  std::uint8_t max_attempts = 0;
  std::optional<std::uint64_t> retry_after_ms;
  std::string reason;
  std::string next_action;
};
NUVRA_RECORD(PluginActionRetryPolicy, "PluginActionRetryPolicy", field("retryable", &T::retryable),
             field("maxAttempts", &T::max_attempts), field("retryAfterMs", &T::retry_after_ms),
             field("reason", &T::reason), field("nextAction", &T::next_action))

// "timeout", "request_failed", "invalid_json", "response_too_large" or "policy_blocked"; none
// for a status of "succeeded". The outcome's "error" text wins over the given code.
std::optional<std::string> classify_local_action_failure(
    std::string_view status, const boost::json::value& outcome,
    const std::optional<std::string>& error_code);
PluginActionRetryPolicy local_action_retry_policy(const std::optional<std::string>& category);
boost::json::value plugin_action_retry_policy_json(const PluginActionRetryPolicy& policy);

// The dry-run catalog: every local JSON action of the installed plugins (of one plugin when
// `pluginId` is given) with all that would stop it, nothing sent.
struct PluginLocalActionCatalogInput {
  std::optional<std::string> plugin_id;
};
NUVRA_RECORD(PluginLocalActionCatalogInput, "PluginLocalActionCatalogInput",
             field("pluginId", &T::plugin_id), optional_tail())

struct PluginLocalActionCatalogEntry {
  std::string plugin_id;
  std::string plugin_version;
  std::string connector_id;
  std::string connector_display_name;
  std::string capability_id;
  std::string capability_display_name;
  std::string action_id;
  std::string method;
  std::string path;
  std::string effect_type;
  std::optional<std::uint64_t> timeout_ms;
  bool idempotency_required = false;
  std::optional<std::string> endpoint_preview;
  std::string lifecycle_state;
  std::string connector_readiness;
  bool has_resource_grant = false;
  std::string approval_risk_level;
  bool approval_required = false;
  bool approval_safe = false;
  bool executable_now = false;
  std::string dry_run_status;
  std::vector<PluginBlockingReason> blocking_reasons;
};
NUVRA_RECORD(PluginLocalActionCatalogEntry, "PluginLocalActionCatalogEntry",
             field("pluginId", &T::plugin_id), field("pluginVersion", &T::plugin_version),
             field("connectorId", &T::connector_id),
             field("connectorDisplayName", &T::connector_display_name),
             field("capabilityId", &T::capability_id),
             field("capabilityDisplayName", &T::capability_display_name),
             field("actionId", &T::action_id), field("method", &T::method), field("path", &T::path),
             field("effectType", &T::effect_type), field("timeoutMs", &T::timeout_ms),
             field("idempotencyRequired", &T::idempotency_required),
             field("endpointPreview", &T::endpoint_preview),
             field("lifecycleState", &T::lifecycle_state),
             field("connectorReadiness", &T::connector_readiness),
             field("hasResourceGrant", &T::has_resource_grant),
             field("approvalRiskLevel", &T::approval_risk_level),
             field("approvalRequired", &T::approval_required),
             field("approvalSafe", &T::approval_safe), field("executableNow", &T::executable_now),
             field("dryRunStatus", &T::dry_run_status),
             field("blockingReasons", &T::blocking_reasons))

struct PluginLocalActionCatalog {
  std::uint32_t schema_version = 1;
  std::string lifecycle_state = "dry-run";
  std::uint64_t action_count = 0;
  std::uint64_t executable_count = 0;
  bool dry_run = true;
  std::vector<PluginLocalActionCatalogEntry> actions;
  std::vector<std::string> notes;
};
NUVRA_RECORD(PluginLocalActionCatalog, "PluginLocalActionCatalog",
             field("schemaVersion", &T::schema_version),
             field("lifecycleState", &T::lifecycle_state), field("actionCount", &T::action_count),
             field("executableCount", &T::executable_count), field("dryRun", &T::dry_run),
             field("actions", &T::actions), field("notes", &T::notes))

// Every rule is tried; each that fails adds its reason, the last one being that the plugin
// does not declare the action as its native local action where it must, so that the catalog
// never shows an action as runnable that the run refuses. Never fails.
PluginLocalActionCatalogEntry preflight_local_action(const boost::json::object& record,
                                                     const boost::json::object& connector,
                                                     const boost::json::object& capability,
                                                     const boost::json::object& action);
Result<PluginLocalActionCatalog> build_local_action_catalog(
    const PluginLocalActionCatalogInput& input);

}  // namespace nuvra::domain::plugins
