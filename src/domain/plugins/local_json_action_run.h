// One local JSON action of an enabled plugin run against its loopback service: the declaration
// found in the installed record, the execution check, exactly one HTTP request without
// redirects, the outcome classified, and an attempted and a completed audit event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/plugin_lifecycle_state.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginLocalJsonActionInput {
  std::string plugin_id;
  std::string capability_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> action_id;
  std::optional<boost::json::value> input_json;
  std::optional<std::string> idempotency_key;
  std::optional<std::uint64_t> timeout_ms;
};
NUVRA_RECORD(PluginLocalJsonActionInput, "PluginLocalJsonActionInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("connectorId", &T::connector_id), field("actionId", &T::action_id),
             field("inputJson", &T::input_json), field("idempotencyKey", &T::idempotency_key),
             field("timeoutMs", &T::timeout_ms), optional_tail())

// The policy a run was admitted under, as the run request carries it.
struct PluginContributionPolicyView {
  PluginTrustLevel trust_level = PluginTrustLevel::kCommunityUnreviewed;
  PluginLifecycleState lifecycle_state = PluginLifecycleState::kDiscovered;
  std::vector<std::string> required_permissions;
  std::string risk_level;
  bool approval_required = false;
  friend bool operator==(const PluginContributionPolicyView&,
                         const PluginContributionPolicyView&) = default;
};
NUVRA_RECORD(PluginContributionPolicyView, "PluginContributionPolicyView",
             field("trustLevel", &T::trust_level), field("lifecycleState", &T::lifecycle_state),
             field("requiredPermissions", &T::required_permissions),
             field("riskLevel", &T::risk_level), field("approvalRequired", &T::approval_required))

// The stored plugin's trust level and lifecycle state and its connector's approval policy, as
// the policy view of a run (the required permissions are the caller's to fill). A record whose
// trust level or lifecycle state is not one of their names is refused rather than guessed.
Status read_policy_snapshot(PluginContributionPolicyView& policy,
                            const boost::json::object& record,
                            const boost::json::object& connector);

struct PluginCapabilityRunRequest {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string caller_kind;
  std::string caller_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string contribution_id;
  std::string capability_id;
  std::optional<std::string> route_id;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> approval_id;
  std::string input_summary;
  std::optional<std::string> input_ref;
  std::optional<std::string> idempotency_key;
  PluginContributionPolicyView policy_snapshot;
};
NUVRA_RECORD(PluginCapabilityRunRequest, "PluginCapabilityRunRequest",
             field("schemaVersion", &T::schema_version), field("requestId", &T::request_id),
             field("callerKind", &T::caller_kind), field("callerId", &T::caller_id),
             field("pluginId", &T::plugin_id), field("pluginVersion", &T::plugin_version),
             field("contributionId", &T::contribution_id), field("capabilityId", &T::capability_id),
             field("routeId", &T::route_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("resourceId", &T::resource_id), field("grantId", &T::grant_id),
             field("approvalId", &T::approval_id), field("inputSummary", &T::input_summary),
             field("inputRef", &T::input_ref), field("idempotencyKey", &T::idempotency_key),
             field("policySnapshot", &T::policy_snapshot))

struct PluginCapabilityRunResult {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string status;  // "succeeded", "failed" or "blocked" here
  std::string output_summary;
  std::optional<std::string> output_ref;
  std::vector<std::string> artifact_refs;
  std::vector<std::string> provenance_refs;
  std::optional<std::string> receipt_ref;
  std::optional<std::string> diagnostics_ref;
  std::optional<std::string> blocked_reason;
  std::string redaction_policy = "summary-only-audit";
};
NUVRA_RECORD(PluginCapabilityRunResult, "PluginCapabilityRunResult",
             field("schemaVersion", &T::schema_version), field("requestId", &T::request_id),
             field("status", &T::status), field("outputSummary", &T::output_summary),
             field("outputRef", &T::output_ref), field("artifactRefs", &T::artifact_refs),
             field("provenanceRefs", &T::provenance_refs), field("receiptRef", &T::receipt_ref),
             field("diagnosticsRef", &T::diagnostics_ref),
             field("blockedReason", &T::blocked_reason),
             field("redactionPolicy", &T::redaction_policy))

struct PluginCapabilityRun {
  PluginCapabilityRunRequest request;
  PluginCapabilityRunResult result;
  boost::json::value output_json;
  boost::json::value detail_json;
};
NUVRA_RECORD(PluginCapabilityRun, "PluginCapabilityRun", field("request", &T::request),
             field("result", &T::result), field("outputJson", &T::output_json),
             field("detailJson", &T::detail_json))

// The time-out of one run: the input's, else the declaration's, within 250 to 10000 ms; 2500
// without either.
std::uint64_t local_json_action_timeout_ms(std::optional<std::uint64_t> input,
                                           std::optional<std::uint64_t> declared);

// Errors before anything is sent are texts ("plugin not installed: <id>", "plugin must be
// registered-enabled before local JSON action execution", the check's refusal ...); every
// outcome of the exchange itself is a run with its status and category.
Result<PluginCapabilityRun> execute_local_json_action(const PluginLocalJsonActionInput& input);

}  // namespace nuvra::domain::plugins
