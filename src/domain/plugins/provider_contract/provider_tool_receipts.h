// Receipts of plugin provider tool runs: the outcome a caller reports under a gate ticket is
// checked (for adapter executor tools the ticket too, by repeating the preflight), refused when
// a text looks like or names a secret, and answered as a receipt with the canonical agent
// events of the run. The one durable trace is a summary-only line in the operations audit log,
// written at most once per receipt id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/provider_contract/provider_tool_gate.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginProviderArtifactCandidateInput {
  std::string artifact_id;
  std::string kind;
  std::string title;
  std::optional<std::string> output_ref;
};
NUVRA_RECORD(PluginProviderArtifactCandidateInput, "PluginProviderArtifactCandidateInput",
             field("artifactId", &T::artifact_id), field("kind", &T::kind),
             field("title", &T::title), field("outputRef", &T::output_ref))

struct PluginProviderToolReceiptInput {
  PluginProviderToolExecutionTicket ticket;
  std::string status;
  std::string effect_state;
  std::optional<std::string> operation_id;
  std::string output_summary;
  std::optional<std::string> output_ref;
  std::vector<PluginProviderArtifactCandidateInput> artifact_candidates;
  std::vector<std::string> provenance_refs;
  std::optional<std::string> error_code;
  bool retryable = false;
};
NUVRA_RECORD(PluginProviderToolReceiptInput, "PluginProviderToolReceiptInput",
             field("ticket", &T::ticket), field("status", &T::status),
             field("effectState", &T::effect_state), field("operationId", &T::operation_id),
             field("outputSummary", &T::output_summary), field("outputRef", &T::output_ref),
             field("artifactCandidates", &T::artifact_candidates).defaulted(),
             field("provenanceRefs", &T::provenance_refs).defaulted(), field("errorCode", &T::error_code),
             field("retryable", &T::retryable))

struct ProviderToolReceipt {
  std::uint32_t schema_version = 1;
  std::string receipt_id;
  std::string ticket_id;
  std::string request_id;
  std::string run_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string manifest_digest;
  std::string package_digest;
  std::string capability_id;
  std::string binding_id;
  std::string provider_kind;
  std::string provider_id;
  std::string resource_grant_id;
  std::optional<std::string> connection_grant_resource_id;
  std::optional<std::string> connection_grant_capability_id;
  std::string connection_grant_scope_kind;
  std::string connection_grant_scope_id;
  std::optional<std::string> approval_id;
  std::string catalog_digest;
  std::string tool_id;
  std::string tool_schema_digest;
  std::string status;
  std::string effect_state;
  std::optional<std::string> operation_id;
  std::string output_summary;
  std::optional<std::string> output_ref;
  std::vector<std::string> artifact_ids;
  std::vector<std::string> provenance_refs;
  std::optional<std::string> error_code;
  bool retryable = false;
  friend bool operator==(const ProviderToolReceipt&, const ProviderToolReceipt&) = default;
};
NUVRA_RECORD(ProviderToolReceipt, "ProviderToolReceipt", field("schemaVersion", &T::schema_version),
             field("receiptId", &T::receipt_id), field("ticketId", &T::ticket_id),
             field("requestId", &T::request_id), field("runId", &T::run_id),
             field("pluginId", &T::plugin_id), field("pluginVersion", &T::plugin_version),
             field("manifestDigest", &T::manifest_digest),
             field("packageDigest", &T::package_digest), field("capabilityId", &T::capability_id),
             field("bindingId", &T::binding_id), field("providerKind", &T::provider_kind),
             field("providerId", &T::provider_id), field("resourceGrantId", &T::resource_grant_id),
             field("connectionGrantResourceId", &T::connection_grant_resource_id),
             field("connectionGrantCapabilityId", &T::connection_grant_capability_id),
             field("connectionGrantScopeKind", &T::connection_grant_scope_kind),
             field("connectionGrantScopeId", &T::connection_grant_scope_id),
             field("approvalId", &T::approval_id), field("catalogDigest", &T::catalog_digest),
             field("toolId", &T::tool_id), field("toolSchemaDigest", &T::tool_schema_digest),
             field("status", &T::status), field("effectState", &T::effect_state),
             field("operationId", &T::operation_id), field("outputSummary", &T::output_summary),
             field("outputRef", &T::output_ref), field("artifactIds", &T::artifact_ids),
             field("provenanceRefs", &T::provenance_refs), field("errorCode", &T::error_code),
             field("retryable", &T::retryable))

struct ProviderToolReceiptRedaction {
  bool secrets_included = false;
  bool credential_values_included = false;
  friend bool operator==(const ProviderToolReceiptRedaction&,
                         const ProviderToolReceiptRedaction&) = default;
};
NUVRA_RECORD(ProviderToolReceiptRedaction, "ProviderToolReceiptRedaction",
             field("secretsIncluded", &T::secrets_included),
             field("credentialValuesIncluded", &T::credential_values_included))

struct ProviderToolReceiptResult {
  std::uint32_t schema_version = 1;
  ProviderToolReceipt receipt;
  // Canonical agent events: "type" first, then the event's keys in their fixed order.
  std::vector<OrderedJson> canonical_events;
  ProviderToolReceiptRedaction redaction;
};
NUVRA_RECORD(ProviderToolReceiptResult, "ProviderToolReceiptResult",
             field("schemaVersion", &T::schema_version), field("receipt", &T::receipt),
             field("canonicalEvents", &T::canonical_events), field("redaction", &T::redaction))

inline constexpr std::size_t kProviderReceiptMaxArtifacts = 20;
inline constexpr std::size_t kProviderReceiptMaxProvenanceRefs = 20;
inline constexpr std::size_t kProviderReceiptSummaryChars = 500;

// Where an artifact of a provider tool call came from; `approvalId` is left out, not null,
// when the call had no approval.
struct PluginProviderToolProvenance {
  std::string source;
  std::string plugin_id;
  std::string plugin_version;
  std::string package_digest;
  std::string capability_id;
  std::string binding_id;
  std::string provider_kind;
  std::string provider_id;
  std::string resource_grant_id;
  std::optional<std::string> approval_id;
  std::string catalog_digest;
  std::string tool_id;
  std::string tool_schema_digest;
  std::string request_id;
  std::string receipt_id;
  std::vector<std::string> provenance_refs;
  friend bool operator==(const PluginProviderToolProvenance&,
                         const PluginProviderToolProvenance&) = default;
};
NUVRA_RECORD(PluginProviderToolProvenance, "PluginProviderToolProvenance",
             field("source", &T::source), field("pluginId", &T::plugin_id),
             field("pluginVersion", &T::plugin_version),
             field("packageDigest", &T::package_digest), field("capabilityId", &T::capability_id),
             field("bindingId", &T::binding_id), field("providerKind", &T::provider_kind),
             field("providerId", &T::provider_id), field("resourceGrantId", &T::resource_grant_id),
             field("approvalId", &T::approval_id).omit_if_none(),
             field("catalogDigest", &T::catalog_digest), field("toolId", &T::tool_id),
             field("toolSchemaDigest", &T::tool_schema_digest),
             field("requestId", &T::request_id), field("receiptId", &T::receipt_id),
             field("provenanceRefs", &T::provenance_refs))

// The provenance of an artifact a plugin provider produced, as a JSON value.
boost::json::value foreign_plugin_provider_provenance(std::string_view source,
                                                      const ProviderToolReceipt& receipt);

// "tool.started", then "tool.output.delta" for a pending receipt or "tool.completed", then one
// "artifact.created" per candidate.
std::vector<OrderedJson> build_provider_tool_receipt(
    const ProviderToolReceipt& receipt,
    const std::vector<PluginProviderArtifactCandidateInput>& candidates);

// The checks, the receipt and its events, and the audit line unless the log already holds the
// receipt's. Errors: "provider_receipt_invalid", "provider_redaction_failed", the audit log's.
Result<ProviderToolReceiptResult> record_provider_tool_receipt(
    const PluginProviderToolReceiptInput& input);

}  // namespace nuvra::domain::plugins
