// Provider bindings: for one declared runtime capability of an installed plugin, the provider
// that serves it, the connection instance and grant it may use, and the digests and tool
// policies pinned at binding time. Bindings live in the installed record's `providerBindings`
// in the plugin lockfile; every change is one read-change-save under the lockfile locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/plugins/plugin_installed_record.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginProviderToolPolicyInput {
  std::string schema_digest;
  std::string effect;
  std::string operation_mode;
  std::string idempotency;
  std::string approval_policy;
  std::optional<PluginProviderOperationRoutingRecord> operation_routing;
};
NUVRA_RECORD(PluginProviderToolPolicyInput, "PluginProviderToolPolicyInput",
             field("schemaDigest", &T::schema_digest), field("effect", &T::effect),
             field("operationMode", &T::operation_mode), field("idempotency", &T::idempotency),
             field("approvalPolicy", &T::approval_policy),
             field("operationRouting", &T::operation_routing), optional_tail())

struct PluginProviderHostExecutionInput {
  std::string contract_id;
  std::string entrypoint;
  std::string entrypoint_digest;
  std::string source_tree_digest;
  std::string output_contract;
};
NUVRA_RECORD(PluginProviderHostExecutionInput, "PluginProviderHostExecutionInput",
             field("contractId", &T::contract_id), field("entrypoint", &T::entrypoint),
             field("entrypointDigest", &T::entrypoint_digest),
             field("sourceTreeDigest", &T::source_tree_digest),
             field("outputContract", &T::output_contract))

struct PluginProviderBindingUpsertInput {
  std::string plugin_id;
  std::string capability_id;
  std::string provider_kind;
  std::string provider_id;
  std::string connector_id;
  std::string connection_instance_id;
  std::string resource_grant_id;
  std::string catalog_digest;
  std::map<std::string, std::string> tool_schema_digests;
  std::map<std::string, PluginProviderToolPolicyInput> tool_policies;
  std::optional<PluginProviderHostExecutionInput> host_execution;
};
NUVRA_RECORD(PluginProviderBindingUpsertInput, "PluginProviderBindingUpsertInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("providerKind", &T::provider_kind), field("providerId", &T::provider_id),
             field("connectorId", &T::connector_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("resourceGrantId", &T::resource_grant_id),
             field("catalogDigest", &T::catalog_digest),
             field("toolSchemaDigests", &T::tool_schema_digests).defaulted(),
             field("toolPolicies", &T::tool_policies).defaulted(),
             field("hostExecution", &T::host_execution), optional_tail())

struct PluginProviderBindingRevokeInput {
  std::string plugin_id;
  std::string binding_id;
};
NUVRA_RECORD(PluginProviderBindingRevokeInput, "PluginProviderBindingRevokeInput",
             field("pluginId", &T::plugin_id), field("bindingId", &T::binding_id))

// "mcp", "nuvra_connection" and "adapter_executor" run under a connection grant; the embedded
// host and the deterministic fixture under a granted plugin resource grant.
bool provider_kind_requires_connection_grant(std::string_view kind);

// The input's own rules, before any lock: blank fields, the kind, digests, tool policies and
// the embedded host's execution contract. The first broken rule's code.
Status validate_provider_binding_input(const PluginProviderBindingUpsertInput& input);

// Validated, then under the lockfile locks: the plugin's preconditions, the connection
// instance and (grant kinds) the active grant checked, the binding added or replaced by
// identity. Re-binding an enabled plugin's binding with changed pins freezes the plugin for
// review; re-binding it unchanged changes nothing. Answers the record as stored.
Result<boost::json::object> upsert_plugin_provider_binding(
    const PluginProviderBindingUpsertInput& input);
// Under the locks: the binding marked revoked (an already revoked one left as it is).
Result<boost::json::object> revoke_plugin_provider_binding(
    const PluginProviderBindingRevokeInput& input);

// The binding's connection instance exists for its connector ("connection_required") and is
// configured ("connection_instance_unavailable").
Status require_binding_connection_instance(const boost::json::object& binding);
// Whether the record holds a granted resource grant of that id for the connector.
bool has_granted_resource_grant(const boost::json::object& record, std::string_view connector_id,
                                std::string_view grant_id);
// The active grant of that id on a configured instance that lists one of the capability ids;
// `full` also checks the grant's capability and its resource. Else "connection_grant_required".
Result<connectors::records::ConnectionGrant> find_active_connection_grant(
    std::string_view connection_instance_id, std::string_view grant_id,
    const std::vector<std::string>& capability_ids, bool full);
// Without a resource id, ok; else a configured resource of the instance with that id that lists
// none of its capabilities or one of the given ones. Else "connection_grant_required".
Status require_connection_resource(std::string_view connection_instance_id,
                                   const std::optional<std::string>& resource_id,
                                   const std::vector<std::string>& capability_ids);

// Two stored tool-policy maps (tool to policy): the same tools, and for each the same five
// policy texts and the same optional poll and cancel capability of its routing, where a policy
// without routing has neither. Texts compare byte by byte.
bool tool_policy_maps_equal(const boost::json::object& a, const boost::json::object& b);

// "provider-binding-" and the SHA-256 over the binding's pins (digests, identity, the grant's
// resource, capability and scope, the catalog digest, the tool policies and host execution).
std::string provider_binding_id(const PluginProviderBindingUpsertInput& input,
                                std::string_view manifest_digest, std::string_view package_digest,
                                const connectors::records::ConnectionGrant* grant);

}  // namespace nuvra::domain::plugins
