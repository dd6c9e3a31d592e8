// Which granted connection actions and channel sends workflows may run right now: every active
// grant (a broad one expanded to the connector's executable actions) checked for readiness,
// route and contract, with a diagnostic for every grant that yields nothing; and the
// process-wide cache that rebuilds it only when the store or its inputs changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/catalog/granted_tools.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/runtime.h"

namespace nuvra::commands::connectors {

struct ConnectionWorkflowCapability {
  std::string projection_id;
  std::string source_kind;
  std::string mapped_capability_id;
  std::string source_capability_id;
  std::string display_name;
  std::string description;
  std::string target_id;
  std::string workflow_route;
  std::string connector_id;
  std::string connector_name;
  std::string instance_id;
  std::string instance_name;
  std::optional<std::string> channel_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> resource_kind;
  std::string grant_id;
  std::string grant_scope_kind;
  std::string grant_scope_id;
  boost::json::value input_schema;
  boost::json::value output_schema;
  std::string runtime_status = "ready";
  std::string risk_level;
  bool write_operation = false;
  bool approval_required = false;
  std::vector<std::string> required_provider_scopes;
  std::string evidence_ref;
  bool picker_visible = true;
  bool execution_allowed = true;
  friend bool operator==(const ConnectionWorkflowCapability&,
                         const ConnectionWorkflowCapability&) = default;
};
NUVRA_RECORD(ConnectionWorkflowCapability, "ConnectionWorkflowCapability",
             field("projectionId", &T::projection_id), field("sourceKind", &T::source_kind),
             field("mappedCapabilityId", &T::mapped_capability_id),
             field("sourceCapabilityId", &T::source_capability_id),
             field("displayName", &T::display_name), field("description", &T::description),
             field("targetId", &T::target_id), field("workflowRoute", &T::workflow_route),
             field("connectorId", &T::connector_id), field("connectorName", &T::connector_name),
             field("instanceId", &T::instance_id), field("instanceName", &T::instance_name),
             field("channelId", &T::channel_id), field("resourceId", &T::resource_id),
             field("resourceKind", &T::resource_kind), field("grantId", &T::grant_id),
             field("grantScopeKind", &T::grant_scope_kind),
             field("grantScopeId", &T::grant_scope_id), field("inputSchema", &T::input_schema),
             field("outputSchema", &T::output_schema), field("runtimeStatus", &T::runtime_status),
             field("riskLevel", &T::risk_level), field("writeOperation", &T::write_operation),
             field("approvalRequired", &T::approval_required),
             field("requiredProviderScopes", &T::required_provider_scopes),
             field("evidenceRef", &T::evidence_ref), field("pickerVisible", &T::picker_visible),
             field("executionAllowed", &T::execution_allowed))

struct ConnectionWorkflowDiagnostic {
  std::string source_kind;
  std::string connector_id;
  std::optional<std::string> instance_id;
  std::optional<std::string> capability_id;
  std::optional<std::string> channel_id;
  std::string reason_code;
  std::string message;
  friend bool operator==(const ConnectionWorkflowDiagnostic&,
                         const ConnectionWorkflowDiagnostic&) = default;
};
NUVRA_RECORD(ConnectionWorkflowDiagnostic, "ConnectionWorkflowDiagnostic",
             field("sourceKind", &T::source_kind), field("connectorId", &T::connector_id),
             field("instanceId", &T::instance_id), field("capabilityId", &T::capability_id),
             field("channelId", &T::channel_id), field("reasonCode", &T::reason_code),
             field("message", &T::message))

struct ConnectionWorkflowCapabilityProjection {
  std::string generated_at;
  std::uint64_t ready_count = 0;
  std::uint64_t diagnostic_count = 0;
  std::vector<ConnectionWorkflowCapability> capabilities;
  std::vector<ConnectionWorkflowDiagnostic> diagnostics;
  friend bool operator==(const ConnectionWorkflowCapabilityProjection&,
                         const ConnectionWorkflowCapabilityProjection&) = default;
};
NUVRA_RECORD(ConnectionWorkflowCapabilityProjection, "ConnectionWorkflowCapabilityProjection",
             field("generatedAt", &T::generated_at), field("readyCount", &T::ready_count),
             field("diagnosticCount", &T::diagnostic_count),
             field("capabilities", &T::capabilities), field("diagnostics", &T::diagnostics))

inline constexpr std::size_t kDiagnosticMessageLimit = 320;

// The message cut to its first 320 characters.
ConnectionWorkflowDiagnostic connection_projection_diagnostic(
    std::string source_kind, std::string connector_id, std::optional<std::string> instance_id,
    std::optional<std::string> capability_id, std::optional<std::string> channel_id,
    std::string reason_code, std::string_view message);

// (reason code, message) of the first readiness rule the instance fails.
std::optional<std::pair<std::string, std::string>> check_connection_workflow_readiness(
    const domain::connectors::records::ConnectionInstance& instance);
std::string resolve_capability_risk_level(const std::optional<std::string>& level, bool write);
const domain::connectors::catalog::PermissionScopeMapping* find_adapter_capability_descriptor(
    const std::vector<domain::connectors::catalog::PermissionScopeMapping>& descriptors,
    std::string_view capability_id);
using domain::connectors::catalog::default_connection_output_schema;
using domain::connectors::catalog::input_schema_from_field_names;

// What a workflow node needs of the connector action a grant names.
struct ResolvedConnectionAction {
  std::string label;
  std::string operation_mode;   // "read" or "write"
  std::string approval_policy;  // "none" or "required"
  std::optional<std::string> description;
  std::optional<std::string> provider_action_id;
  std::string action_id;
  boost::json::value input_schema;
  boost::json::value output_schema;
};
// The definition's executable action of the capability.
Result<ResolvedConnectionAction> resolve_connection_action(
    const domain::connectors::catalog::ConnectorDefinition& definition,
    const domain::connectors::records::ConnectionInstance& instance,
    std::string_view capability_id);

// The active grants, a broad one (neither resource nor capability) replaced by one copy per
// executable action of its connector.
std::vector<domain::connectors::records::ConnectionGrant> expand_broad_connection_grants(
    const std::vector<domain::connectors::records::ConnectionGrant>& grants,
    const std::unordered_map<std::string, domain::connectors::records::ConnectionInstance>&
        instances,
    const std::unordered_map<std::string, domain::connectors::catalog::ConnectorDefinition>&
        definitions,
    std::vector<ConnectionWorkflowDiagnostic>& diagnostics);

// One channel of the messaging runtime as the projection reads it.
struct ChannelRuntimeOperation {
  std::string name;
  std::string availability;
  std::optional<std::string> unavailable_reason;
};
struct ChannelRuntimeCapabilityEntry {
  std::string channel_id;
  std::string connector_id;
  std::string connection_instance_id;
  std::string adapter_status;
  std::vector<ChannelRuntimeOperation> operations;
};
// The messaging channels' runtime publishes its catalog here; until it does, no channel offers
// a send and the list is empty.
using ChannelRuntimeCatalogSource = std::function<std::vector<ChannelRuntimeCapabilityEntry>()>;
void install_channel_runtime_capability_catalog(ChannelRuntimeCatalogSource source);
std::vector<ChannelRuntimeCapabilityEntry> channel_runtime_capability_catalog();

void project_channel_send_capabilities(
    const std::unordered_map<std::string, domain::connectors::records::ConnectionInstance>&
        instances,
    const std::unordered_map<std::string, domain::connectors::records::ResourceHandle>& resources,
    const std::vector<domain::connectors::records::ConnectionGrant>& grants,
    std::vector<ConnectionWorkflowCapability>& capabilities,
    std::vector<ConnectionWorkflowDiagnostic>& diagnostics);

// Refreshes the stored rows, then builds from the store; no cache.
Result<ConnectionWorkflowCapabilityProjection> compute_workflow_capability_projection();

// A built projection is never changed again, so the cache and its callers share one.
using SharedWorkflowCapabilityProjection =
    std::shared_ptr<const ConnectionWorkflowCapabilityProjection>;
// The cached projection while both fingerprints match (one older than 300 s is returned at once
// and refreshed in the background), else a rebuild.
Result<SharedWorkflowCapabilityProjection> rebuild_workflow_capability_projection();
// On the blocking pool; "connection_workflow_capability_projection_worker_failed: " when the
// task does not complete.
Result<SharedWorkflowCapabilityProjection> build_connection_workflow_capability_projection();
void schedule_background_projection_refresh();
void refresh_workflow_capability_projection_in_background();
// The start-up build, 5 s from now on the blocking pool of `runtime`; nobody waits for it, and
// a stop of `runtime` before then drops it.
void schedule_workflow_capability_prewarm(runtime::Runtime& runtime);

// Tests: an empty cache, and the stored build instant moved back by `age`.
void reset_workflow_capability_projection_cache_for_testing();
void age_workflow_capability_projection_cache_for_testing(std::chrono::seconds age);
bool background_projection_refresh_running();

}  // namespace nuvra::commands::connectors
