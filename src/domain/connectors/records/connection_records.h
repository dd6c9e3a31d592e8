// The records of connections: an instance with its test result, surfaces and links, a resource
// of an instance, a grant, the route a capability call resolves to, and the operation envelope
// an executor may declare for one capability operation, and the token answers of Google and
// Feishu. Each is read from JSON text or a parsed value, object or array form, and written in
// declaration order; the column texts of the connection store are written through a free value,
// so equal lists give equal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::records {

// The connection a user picks for one role of a personal delegation.
struct PersonalDelegationConnection {
  std::string instance_id;
  std::string resource_id;
  std::string grant_id;
  friend bool operator==(const PersonalDelegationConnection&,
                         const PersonalDelegationConnection&) = default;
};
NUVRA_RECORD(PersonalDelegationConnection, "PersonalDelegationConnection",
             field("instanceId", &T::instance_id), field("resourceId", &T::resource_id),
             field("grantId", &T::grant_id), deny_unknown_fields())

struct ConnectionTestResult {
  bool success = false;
  std::string message;
  std::string checked_at;
  boost::json::value detail_json;  // any value, null included; the key is required
  friend bool operator==(const ConnectionTestResult&, const ConnectionTestResult&) = default;
};
NUVRA_RECORD(ConnectionTestResult, "ConnectionTestResult", field("success", &T::success),
             field("message", &T::message), field("checkedAt", &T::checked_at),
             field("detailJson", &T::detail_json))

struct ConnectorSurfaceRef {
  std::string kind;
  std::string label;
  std::optional<std::string> page_id;
  std::optional<std::string> href;
  friend bool operator==(const ConnectorSurfaceRef&, const ConnectorSurfaceRef&) = default;
};
NUVRA_RECORD(ConnectorSurfaceRef, "ConnectorSurfaceRef", field("kind", &T::kind),
             field("label", &T::label), field("pageId", &T::page_id), field("href", &T::href))

struct ConnectorLink {
  std::string label;
  std::optional<std::string> page_id;
  std::optional<std::string> href;
  friend bool operator==(const ConnectorLink&, const ConnectorLink&) = default;
};
NUVRA_RECORD(ConnectorLink, "ConnectorLink", field("label", &T::label),
             field("pageId", &T::page_id), field("href", &T::href))

// One connection, the typed form of an `app_connection_instances` row with its active grants.
struct ConnectionInstance {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string connector_id;
  std::string kind;
  std::string source_kind;
  std::string display_name;
  std::string status;
  std::string auth_kind;
  std::string config_summary;
  std::uint32_t resource_count = 0;
  std::uint32_t grant_count = 0;
  std::vector<std::string> capability_ids;
  std::vector<ConnectorSurfaceRef> surfaces;
  std::vector<ConnectorLink> links;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_tested_at;
  std::optional<ConnectionTestResult> last_test_result;
  friend bool operator==(const ConnectionInstance&, const ConnectionInstance&) = default;
};
NUVRA_RECORD(ConnectionInstance, "ConnectionInstance", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("connectorId", &T::connector_id), field("kind", &T::kind),
             field("sourceKind", &T::source_kind), field("displayName", &T::display_name),
             field("status", &T::status), field("authKind", &T::auth_kind),
             field("configSummary", &T::config_summary), field("resourceCount", &T::resource_count),
             field("grantCount", &T::grant_count), field("capabilityIds", &T::capability_ids),
             field("surfaces", &T::surfaces), field("links", &T::links),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("lastTestedAt", &T::last_tested_at),
             field("lastTestResult", &T::last_test_result))

// One resource a connection exposes.
struct ResourceHandle {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string instance_id;
  std::string connector_id;
  std::string kind;
  std::string display_name;
  std::string status;
  std::vector<std::string> capability_ids;
  std::optional<std::string> source_ref;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ResourceHandle&, const ResourceHandle&) = default;
};
NUVRA_RECORD(ResourceHandle, "ResourceHandle", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("instanceId", &T::instance_id),
             field("connectorId", &T::connector_id), field("kind", &T::kind),
             field("displayName", &T::display_name), field("status", &T::status),
             field("capabilityIds", &T::capability_ids), field("sourceRef", &T::source_ref),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

// One scope's permission to use a connection instance (a resource and capability optional).
struct ConnectionGrant {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> capability_id;
  std::string scope_kind;
  std::string scope_id;
  std::optional<std::string> grantee_label;
  std::string status;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ConnectionGrant&, const ConnectionGrant&) = default;
};
NUVRA_RECORD(ConnectionGrant, "ConnectionGrant", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("instanceId", &T::instance_id),
             field("resourceId", &T::resource_id), field("capabilityId", &T::capability_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("granteeLabel", &T::grantee_label), field("status", &T::status),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct ConnectionRouteScopeMatch {
  std::string scope_kind;
  std::string scope_id;
  std::string source;  // "explicit", "projectId", "project.companyId", "roleId", ...
  friend bool operator==(const ConnectionRouteScopeMatch&,
                         const ConnectionRouteScopeMatch&) = default;
};
NUVRA_RECORD(ConnectionRouteScopeMatch, "ConnectionRouteScopeMatch",
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("source", &T::source))

struct ResolvedConnectionRoute {
  std::uint32_t schema_version = 1;
  std::string route_id;
  std::string capability_id;
  std::string connector_id;
  ConnectionInstance instance;
  std::optional<ResourceHandle> resource;
  ConnectionGrant grant;
  ConnectionRouteScopeMatch scope_match;
  boost::json::value detail_json;
  friend bool operator==(const ResolvedConnectionRoute&, const ResolvedConnectionRoute&) = default;
};
NUVRA_RECORD(ResolvedConnectionRoute, "ResolvedConnectionRoute",
             field("schemaVersion", &T::schema_version), field("routeId", &T::route_id),
             field("capabilityId", &T::capability_id), field("connectorId", &T::connector_id),
             field("instance", &T::instance), field("resource", &T::resource),
             field("grant", &T::grant), field("scopeMatch", &T::scope_match),
             field("detailJson", &T::detail_json))

// An artifact a capability operation may yield.
struct ConnectionCapabilityOperationArtifactCandidate {
  std::string artifact_id;
  std::string kind;
  std::string title;
  std::optional<std::string> output_ref;
  friend bool operator==(const ConnectionCapabilityOperationArtifactCandidate&,
                         const ConnectionCapabilityOperationArtifactCandidate&) = default;
};
NUVRA_RECORD(ConnectionCapabilityOperationArtifactCandidate,
             "ConnectionCapabilityOperationArtifactCandidate", field("artifactId", &T::artifact_id),
             field("kind", &T::kind), field("title", &T::title), field("outputRef", &T::output_ref),
             deny_unknown_fields())

// What sensitive material the operation's output holds.
struct ConnectionCapabilityOperationRedaction {
  bool raw_provider_payload_included = false;
  bool secrets_included = false;
  bool credential_values_included = false;
  friend bool operator==(const ConnectionCapabilityOperationRedaction&,
                         const ConnectionCapabilityOperationRedaction&) = default;
};
NUVRA_RECORD(ConnectionCapabilityOperationRedaction, "ConnectionCapabilityOperationRedaction",
             field("rawProviderPayloadIncluded", &T::raw_provider_payload_included),
             field("secretsIncluded", &T::secrets_included),
             field("credentialValuesIncluded", &T::credential_values_included),
             deny_unknown_fields())

// The summary an executor declares under "nuvraOperation" of its output; the codec reads it,
// the loop contract's check decides whether it is kept.
struct ConnectionCapabilityOperationEnvelope {
  std::uint32_t schema_version = 1;
  std::string operation_ref;
  std::string status;
  std::string effect_state;
  std::string output_summary;
  std::optional<std::string> output_ref;
  std::vector<ConnectionCapabilityOperationArtifactCandidate> artifact_candidates;
  std::vector<std::string> provenance_refs;
  std::optional<std::string> error_code;
  bool retryable = false;
  ConnectionCapabilityOperationRedaction redaction;
  friend bool operator==(const ConnectionCapabilityOperationEnvelope&,
                         const ConnectionCapabilityOperationEnvelope&) = default;
};
NUVRA_RECORD(ConnectionCapabilityOperationEnvelope, "ConnectionCapabilityOperationEnvelope",
             field("schemaVersion", &T::schema_version), field("operationRef", &T::operation_ref),
             field("status", &T::status), field("effectState", &T::effect_state),
             field("outputSummary", &T::output_summary), field("outputRef", &T::output_ref),
             field("artifactCandidates", &T::artifact_candidates),
             field("provenanceRefs", &T::provenance_refs), field("errorCode", &T::error_code),
             field("retryable", &T::retryable), field("redaction", &T::redaction),
             deny_unknown_fields())

// The validity rules of an envelope, apart from reading it: version 1, the references, texts and
// codes within their rules and free of secret markers, a status with an effect it allows, at
// most 20 candidates and sources, and a redaction that declares nothing included.
// "sha256:" and the hex SHA-256 of the grant's compact JSON in its field order: what a pinned
// execution compares to learn whether its grant changed.
std::string connection_grant_digest(const ConnectionGrant& grant);

bool validate_connection_operation_envelope(const ConnectionCapabilityOperationEnvelope& envelope);
// "http://", "https://", "bearer ", "token=", "token:", "password", "credentialvalue",
// "providerbody" or "providerheader" in the text, ASCII case ignored.
bool holds_secret_marker(std::string_view text);

// A record or list as the connection store keeps it in a column: through a free value, compact,
// keys in byte order.
template <class T>
std::string connection_column_text(const T& value) {
  return json::write(to_json_value(value));
}

// The answers of Google's and Feishu's token endpoints, with the providers' own keys; every
// key may be absent, unknown keys are skipped. Feishu puts its result code in `code` and may
// nest the tokens under `data`.
struct GoogleTokenEnvelope {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  friend bool operator==(const GoogleTokenEnvelope&, const GoogleTokenEnvelope&) = default;
};
NUVRA_RECORD(GoogleTokenEnvelope, "GoogleTokenEnvelope",
             field("access_token", &T::access_token).defaulted(),
             field("refresh_token", &T::refresh_token).defaulted(),
             field("expires_in", &T::expires_in).defaulted(), field("scope", &T::scope).defaulted(),
             field("token_type", &T::token_type).defaulted(), field("error", &T::error).defaulted(),
             field("error_description", &T::error_description).defaulted())

struct FeishuTokenEnvelope {
  std::optional<std::int64_t> code;
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<boost::json::value> data;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> refresh_token_expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<std::string> open_id;
  std::optional<std::string> union_id;
  friend bool operator==(const FeishuTokenEnvelope&, const FeishuTokenEnvelope&) = default;
};
NUVRA_RECORD(FeishuTokenEnvelope, "FeishuTokenEnvelope", field("code", &T::code).defaulted(),
             field("msg", &T::msg).defaulted(), field("message", &T::message).defaulted(),
             field("error", &T::error).defaulted(),
             field("error_description", &T::error_description).defaulted(),
             field("data", &T::data).defaulted(),
             field("access_token", &T::access_token).defaulted(),
             field("refresh_token", &T::refresh_token).defaulted(),
             field("expires_in", &T::expires_in).defaulted(),
             field("refresh_token_expires_in", &T::refresh_token_expires_in).defaulted(),
             field("scope", &T::scope).defaulted(), field("token_type", &T::token_type).defaulted(),
             field("open_id", &T::open_id).defaulted(), field("union_id", &T::union_id).defaulted())

// The column readers: a surfaces or links list, and the last test result (NULL: none).
Result<std::vector<ConnectorSurfaceRef>> read_surfaces_column(std::string_view text);
Result<std::vector<ConnectorLink>> read_links_column(std::string_view text);
Result<std::optional<ConnectionTestResult>> read_test_result_column(
    const std::optional<std::string>& text);

}  // namespace nuvra::domain::connectors::records
