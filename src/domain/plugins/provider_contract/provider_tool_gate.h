// The permission gate every plugin provider tool call passes: the plugin enabled and trusted,
// its provider binding ready with everything it pinned unchanged, the connection grant still
// active, and an approval of this exact call where the tool's policy asks for one. The gate
// answers with an execution ticket and runs nothing; the caller runs the tool and records the
// outcome under the ticket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginProviderToolPreflightInput {
  std::string request_id;
  std::string run_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string package_digest;
  std::string capability_id;
  std::string binding_id;
  std::string catalog_digest;
  std::string tool_id;
  std::string tool_schema_digest;
  std::string resource_grant_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> idempotency_key;
};
NUVRA_RECORD(PluginProviderToolPreflightInput, "PluginProviderToolPreflightInput",
             field("requestId", &T::request_id), field("runId", &T::run_id),
             field("pluginId", &T::plugin_id), field("pluginVersion", &T::plugin_version),
             field("packageDigest", &T::package_digest), field("capabilityId", &T::capability_id),
             field("bindingId", &T::binding_id), field("catalogDigest", &T::catalog_digest),
             field("toolId", &T::tool_id), field("toolSchemaDigest", &T::tool_schema_digest),
             field("resourceGrantId", &T::resource_grant_id), field("approvalId", &T::approval_id),
             field("idempotencyKey", &T::idempotency_key), optional_tail())

// The admitted call as the receipt later checks it: a pure function of the call and the
// lockfile, so the same call under the same binding gets the same ticket.
struct PluginProviderToolExecutionTicket {
  std::uint32_t schema_version = 1;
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
  std::string connector_id;
  std::string connection_instance_id;
  std::string resource_grant_id;
  std::optional<std::string> connection_grant_resource_id;
  std::optional<std::string> connection_grant_capability_id;
  std::string connection_grant_scope_kind;
  std::string connection_grant_scope_id;
  std::string catalog_digest;
  std::string tool_id;
  std::string tool_schema_digest;
  std::string effect;
  std::string operation_mode;
  std::optional<std::string> approval_id;
  std::optional<std::string> idempotency_key;
  friend bool operator==(const PluginProviderToolExecutionTicket&,
                         const PluginProviderToolExecutionTicket&) = default;
};
NUVRA_RECORD(PluginProviderToolExecutionTicket, "PluginProviderToolExecutionTicket",
             field("schemaVersion", &T::schema_version), field("ticketId", &T::ticket_id),
             field("requestId", &T::request_id), field("runId", &T::run_id),
             field("pluginId", &T::plugin_id), field("pluginVersion", &T::plugin_version),
             field("manifestDigest", &T::manifest_digest),
             field("packageDigest", &T::package_digest), field("capabilityId", &T::capability_id),
             field("bindingId", &T::binding_id), field("providerKind", &T::provider_kind),
             field("providerId", &T::provider_id), field("connectorId", &T::connector_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("resourceGrantId", &T::resource_grant_id),
             field("connectionGrantResourceId", &T::connection_grant_resource_id),
             field("connectionGrantCapabilityId", &T::connection_grant_capability_id),
             field("connectionGrantScopeKind", &T::connection_grant_scope_kind),
             field("connectionGrantScopeId", &T::connection_grant_scope_id),
             field("catalogDigest", &T::catalog_digest), field("toolId", &T::tool_id),
             field("toolSchemaDigest", &T::tool_schema_digest), field("effect", &T::effect),
             field("operationMode", &T::operation_mode), field("approvalId", &T::approval_id),
             field("idempotencyKey", &T::idempotency_key))

// Whether two tickets differ in any field; an absent optional text equals only an absent one.
bool execution_tickets_differ(const PluginProviderToolExecutionTicket& a,
                              const PluginProviderToolExecutionTicket& b);

struct PluginProviderToolApprovalInput {
  PluginProviderToolPreflightInput preflight;
  std::string permission_id;
  bool confirmed = false;
};
NUVRA_RECORD(PluginProviderToolApprovalInput, "PluginProviderToolApprovalInput",
             field("preflight", &T::preflight), field("permissionId", &T::permission_id),
             field("confirmed", &T::confirmed))

struct ProviderToolApprovalResult {
  std::string approval_id;
  std::string permission_id;
  std::string expires_at;
};
NUVRA_RECORD(ProviderToolApprovalResult, "ProviderToolApprovalResult",
             field("approvalId", &T::approval_id), field("permissionId", &T::permission_id),
             field("expiresAt", &T::expires_at))

// The binding and the tool's policy found for a call, copied from one lockfile snapshot.
struct ProviderToolContext {
  boost::json::object binding;
  boost::json::object policy;
};

// How long an approval of one call stays usable.
inline constexpr std::int64_t kProviderToolApprovalSeconds = 600;

// "required", or "conditional" for a "publish" or "destructive" effect.
bool approval_required_by_policy(const boost::json::object& policy);

Result<ProviderToolContext> resolve_provider_tool_context(
    const PluginProviderToolPreflightInput& input);
// The context, the approval where the policy needs one, the idempotency key where it is
// required and the binding's connection instance; then the ticket.
Result<PluginProviderToolExecutionTicket> preflight_provider_tool(
    const PluginProviderToolPreflightInput& input);
// Records the user's confirmation of one exact call as an approved approval record that
// expires after kProviderToolApprovalSeconds.
Result<ProviderToolApprovalResult> create_provider_tool_approval(
    const PluginProviderToolApprovalInput& input);

}  // namespace nuvra::domain::plugins
