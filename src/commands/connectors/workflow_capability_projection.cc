// The build reads the store through one database connection and asks the adapters once per
// surviving grant; the cache lock is held only to compare, copy or store, never while building.
#include "commands/connectors/workflow_capability_projection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/json.hpp>

#include "commands/connectors/connector_definitions.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/catalog/granted_tools.h"
#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/route_resolution.h"
#include "storage/app_database.h"
#include "utils/blocking.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;
namespace records = domain::connectors::records;
namespace store = domain::connectors::store;
namespace pp = domain::connectors::provider_pool;
using records::ConnectionGrant;
using records::ConnectionInstance;
using records::ResourceHandle;

// Turns connection grants and channel runtime entries into the capabilities a workflow can use,
// with diagnostics for grants and channels that cannot be offered.
// compute_workflow_capability_projection loads the rows and definitions, widens broad grants,
// passes each grant through project_grant, adds the channel sends and sorts the result.
// rebuild_workflow_capability_projection puts a cache before it: fingerprints of the inputs and of
// the store decide whether the cached projection still holds. A matching but old projection is
// still served while a background refresh, limited to one at a time by a flag, replaces it.
constexpr std::string_view kLogTarget = "nuvra::commands::connectors::projection_reads";
constexpr std::string_view kAppConnection = "app_connection";
constexpr std::string_view kChannelOperation = "channel_operation";
// Age alone never forces a caller to wait for a build; it only triggers the background refresh.
constexpr std::chrono::seconds kStaleAfter{300};
constexpr std::chrono::seconds kPrewarmDelay{5};

// The pointer leads into the map and stays valid while its entry does, as unordered_map does not
// move elements on a rehash.
template <class T>
const T* find_in(const std::unordered_map<std::string, T>& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// A key that holds JSON null gives a pointer to that null; nullptr means the key is absent or the
// value is no object.
const bj::value* member(const bj::value& object, std::string_view key) {
  return object.is_object() ? object.as_object().if_contains(key) : nullptr;
}

// A missing key and a value that is not a string look the same to the caller.
std::optional<std::string> text_member(const bj::value& object, std::string_view key) {
  const bj::value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The provider-pool contract of the action the route resolved, when the pool serves it.
std::optional<pp::ProviderPoolActionContract> provider_action_contract_for_route(
    const std::string& capability, const ConnectionInstance& instance,
    const ConnectionGrant& grant) {
  pp::ConnectionActionRequest request;
  request.action = capability;
  request.provider_id = instance.connector_id;
  request.connection_instance_id = instance.id;
  request.display_name = instance.display_name;
  request.auth_kind = instance.auth_kind;
  request.first_document = instance.metadata_json;
  request.grant_scope_kind = grant.scope_kind;
  request.grant_scope_id = grant.scope_id;
  return pp::provider_pool_action_contract(request);
}

// The first adapter that knows the capability answers for all.
std::vector<catalog::PermissionScopeMapping> adapter_descriptors(
    const std::vector<std::unique_ptr<catalog::ConnectorAdapter>>& adapters,
    const catalog::ProjectionContext& context, const ConnectionInstance& instance,
    const std::optional<std::string>& resource_kind, const std::string& capability) {
  catalog::PermissionScopeFilter filter{resource_kind, capability};
  for (const auto& adapter : adapters) {
    // An answer with no mappings also ends the search; only nullopt hands the question to the next
    // adapter.
    if (auto answer = adapter->permission_scope_mappings(context, instance, filter)) {
      return std::move(*answer);
    }
  }
  return {};
}

// Holds the rows and the memoized answers of one build. The memo tables are std::map, whose
// entries stay in place when others are inserted, so project_grant can keep references into them.
struct BuildInputs {
  std::unordered_map<std::string, ConnectionInstance> instances;
  std::unordered_map<std::string, ResourceHandle> resources;
  std::unordered_map<std::string, catalog::ConnectorDefinition> definitions;
  // Filled only when a broad grant had to be expanded; otherwise the build walks stored_grants.
  std::vector<ConnectionGrant> grants;
  // The rows as stored, read once for every route of the build.
  std::vector<ConnectionGrant> stored_grants;
  // project_grant dereferences this without a check, so it must be set before the first grant is
  // projected.
  std::optional<store::ConnectionRouteSnapshot> route_snapshot;
  // Adapter answers by instance, resource kind and capability: the same probe answers alike.
  std::map<std::tuple<std::string, std::optional<std::string>, std::string>,
           std::vector<catalog::PermissionScopeMapping>>
      descriptors;
  // Actions by instance and capability: many grants of one action describe it alike.
  std::map<std::pair<std::string, std::string>, Result<ResolvedConnectionAction>> actions;
};

// One grant's capability, or its diagnostic, or nothing.
void project_grant(storage::Connection& db, BuildInputs& in,
                   const std::vector<std::unique_ptr<catalog::ConnectorAdapter>>& adapters,
                   const catalog::ProjectionContext& context, const ConnectionGrant& grant,
                   std::vector<ConnectionWorkflowCapability>& capabilities,
                   std::vector<ConnectionWorkflowDiagnostic>& diagnostics) {
  // A grant without a capability is dropped without a diagnostic, which is why broad grants have
  // to be expanded before they get here.
  if (grant.status != "active" || !grant.capability_id) return;
  // The trimmed name is used from here on, so " x " and "x" share memo entries and produce the
  // same ids.
  const std::string cap(trim(*grant.capability_id));
  if (cap.empty()) return;
  const ConnectionInstance* instance = find_in(in.instances, grant.instance_id);
  // The connector id is kept on the instance, so with the instance gone the diagnostic can only
  // say "unknown".
  if (!instance) {
    diagnostics.push_back(connection_projection_diagnostic(
        std::string(kAppConnection), "unknown", grant.instance_id, cap, std::nullopt,
        "connection_instance_missing",
        "The granted App Connection instance is no longer available."));
    return;
  }
  static const std::vector<std::string_view> kKinds = {"app", "audio", "ai-provider",
                                                       "app_connection"};
  // Not a failure, hence no diagnostic: channel instances are offered by
  // project_channel_send_capabilities, and other kinds are not App Connections.
  if (instance->id.starts_with("channel:") ||
      std::find(kKinds.begin(), kKinds.end(), instance->kind) == kKinds.end()) {
    return;
  }
  auto diag = [&](std::string code, std::string_view message) {
    diagnostics.push_back(connection_projection_diagnostic(
        std::string(kAppConnection), instance->connector_id, instance->id, cap, std::nullopt,
        std::move(code), message));
  };
  const catalog::ConnectorDefinition* definition = find_in(in.definitions, instance->connector_id);
  if (!definition) {
    diag("connector_definition_missing", "The App Connection definition is no longer registered.");
    return;
  }
  auto action_key = std::make_pair(instance->id, cap);
  auto known_action = in.actions.find(action_key);
  // A failed resolution is remembered too, so every further grant of the same action gets its
  // diagnostic without resolving again.
  if (known_action == in.actions.end()) {
    known_action =
        in.actions
            .emplace(std::move(action_key), resolve_connection_action(*definition, *instance, cap))
            .first;
  }
  const Result<ResolvedConnectionAction>& action = known_action->second;
  if (!action) {
    diag("connection_action_not_executable", action.error().text());
    return;
  }
  // Checked after the action has resolved, so an action that cannot run is reported as such even
  // when the connection is not ready either.
  if (auto not_ready = check_connection_workflow_readiness(*instance)) {
    diag(not_ready->first, not_ready->second);
    return;
  }
  // Null both for a grant without a resource and for one whose resource is not in the map; among
  // these checks only the foreign-host one below stops on it.
  const ResourceHandle* resource =
      grant.resource_id ? find_in(in.resources, *grant.resource_id) : nullptr;
  const bool foreign_host = instance->source_kind == "foreign_host";
  if (foreign_host) {
    const std::optional<std::string> held =
        resource ? text_member(resource->metadata_json, "catalogDigest") : std::nullopt;
    const std::optional<std::string> reviewed =
        text_member(instance->metadata_json, "catalogDigest");
    // The resource must hold the same catalog digest as the instance: a resource with "a1" no
    // longer counts once the instance holds "b2".
    if (!resource || held != reviewed) {
      diag("foreign_host_exact_grant_required",
           "Foreign-host capabilities require an exact current resource grant.");
      return;
    }
  }
  // The route is asked for with the grant's own scope and resource and pinned to its instance, so
  // it cannot lead to another connection that offers the same capability.
  store::ResolveConnectionRouteInput request;
  request.capability_id = cap;
  request.scope_kind = grant.scope_kind;
  request.scope_id = grant.scope_id;
  if (grant.resource_id) request.resource_refs = std::vector<std::string>{*grant.resource_id};
  request.target_instance_id = instance->id;
  auto route = store::choose_connection_route(db, request, *in.route_snapshot, in.instances);
  if (!route) {
    diag("connection_route_unavailable", route.error().text());
    return;
  }
  // The resolver picks the grant, and it need not be the one being projected; the ids and scope
  // below come from the picked one.
  const ConnectionGrant& routed_grant = *route->grant;
  const std::optional<pp::ProviderPoolActionContract> contract =
      provider_action_contract_for_route(cap, *route->instance, routed_grant);
  // Only provider-pool instances need a contract. The others go on without one and take their
  // write flag and schema from elsewhere.
  if (instance->source_kind == "provider_pool" && !contract) {
    diag("provider_action_contract_missing",
         "The provider action is not bound to the Nuvra ConnectionActionRunner.");
    return;
  }
  const std::optional<std::string> resource_kind =
      resource ? std::optional<std::string>(resource->kind) : std::nullopt;
  // The resource kind is part of the key because the adapters receive it in their filter and may
  // answer differently for it.
  auto key = std::make_tuple(instance->id, resource_kind, cap);
  auto cached = in.descriptors.find(key);
  if (cached == in.descriptors.end()) {
    cached = in.descriptors
                 .emplace(std::move(key),
                          adapter_descriptors(adapters, context, *instance, resource_kind, cap))
                 .first;
  }
  const std::vector<catalog::PermissionScopeMapping>& descriptors = cached->second;
  const catalog::PermissionScopeMapping* descriptor =
      find_adapter_capability_descriptor(descriptors, cap);

  // The most specific source decides whether the action writes: the foreign host's access mode,
  // then the adapter's descriptor, then the provider contract, and last the capability's name. On
  // a foreign host any mode other than "read" counts as a write, so an unfamiliar mode is treated
  // as one.
  bool write = false;
  if (foreign_host) {
    write = action->operation_mode != "read";
  } else if (descriptor) {
    write = descriptor->write_operation;
  } else if (contract) {
    write = !contract->read_only_certified;
  } else {
    write = catalog::is_write_operation_name(cap);
  }
  // Approval follows the write flag unless a source states it. A foreign host's policy or an
  // adapter's descriptor can therefore ask for approval of a read or waive it for a write.
  bool approval = write;
  if (foreign_host) {
    approval = action->approval_policy == "required";
  } else if (descriptor) {
    approval = descriptor->approval_required;
  }
  std::string risk;
  // A foreign host's risk comes from the write flag alone, even when an adapter descriptor was
  // found.
  if (foreign_host) {
    risk = write ? "high" : "low";
  } else {
    risk = resolve_capability_risk_level(
        descriptor ? std::optional<std::string>(descriptor->risk_level) : std::nullopt, write);
  }

  ConnectionWorkflowCapability c;
  // The projection id ends with the routed grant and the target id leaves it out, so the same
  // action routed through two grants keeps one target under two projection ids.
  c.projection_id = "connection-workflow:" + instance->id + ":" + cap + ":" + routed_grant.id;
  c.source_kind = std::string(kAppConnection);
  c.mapped_capability_id = "connection.action.execute";
  c.source_capability_id = cap;
  c.display_name = action->label;
  c.description = action->description.value_or(
      "Run " + action->label + " through the Nuvra App Connection " + instance->display_name + ".");
  c.target_id = "connection:" + instance->id + ":" + cap;
  c.workflow_route = "nuvra.workflow.connection.action.execute";
  c.connector_id = instance->connector_id;
  c.connector_name = definition->display_name;
  c.instance_id = instance->id;
  c.instance_name = instance->display_name;
  if (route->resource) {
    c.resource_id = route->resource->id;
    c.resource_kind = route->resource->kind;
  }
  c.grant_id = routed_grant.id;
  c.grant_scope_kind = routed_grant.scope_kind;
  c.grant_scope_id = routed_grant.scope_id;
  // The contract's required fields replace the action's own schema, except on a foreign host or
  // when the contract names none.
  c.input_schema = !foreign_host && contract && !contract->required_input_fields.empty()
                       ? input_schema_from_field_names(contract->required_input_fields)
                       : action->input_schema;
  c.output_schema = action->output_schema;
  c.risk_level = std::move(risk);
  c.write_operation = write;
  c.approval_required = approval;
  if (descriptor) c.required_provider_scopes = descriptor->provider_oauth_scopes;
  // The last part names the action that would run: the contract's reference if there is one, else
  // the provider's action id, else the plain action id.
  c.evidence_ref =
      "connection-action:" + route->route_id + ":" +
      (contract ? contract->action_ref : action->provider_action_id.value_or(action->action_id));
  capabilities.push_back(std::move(c));
}

// The mutex guards all the other fields, which describe one build and are replaced together. The
// projection is shared and const, so a caller can go on reading its copy after a newer one is
// stored.
struct ProjectionCache {
  std::mutex mutex;
  std::shared_ptr<const ConnectionWorkflowCapabilityProjection> projection;
  std::chrono::steady_clock::time_point built_at;
  std::uint64_t inputs_fingerprint = 0;
  std::uint64_t store_fingerprint = 0;
};

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
ProjectionCache& cache() {
  static ProjectionCache c;
  return c;
}

// Set by schedule_background_projection_refresh; cleared by the refresh itself, or by the
// completion callback when the refresh failed to run through.
std::atomic<bool>& refresh_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
// The age starts at the moment of storing, not when the build began.
void store_in_cache(std::shared_ptr<const ConnectionWorkflowCapabilityProjection> projection,
                    std::uint64_t inputs, std::uint64_t stored) {
  std::lock_guard lock(cache().mutex);
  cache().projection = std::move(projection);
  cache().built_at = std::chrono::steady_clock::now();
  cache().inputs_fingerprint = inputs;
  cache().store_fingerprint = stored;
}

ChannelRuntimeCatalogSource& channel_catalog_source() {
  static ChannelRuntimeCatalogSource source;
  return source;
}

// Only a non-empty text is required; attachments are optional and unknown properties are let
// through.
bj::value channel_send_input_schema() {
  return bj::object{
      {"type", "object"},
      {"properties", bj::object{{"text", bj::object{{"type", "string"}, {"minLength", 1}}},
                                {"attachments", bj::object{{"type", "array"}}}}},
      {"required", bj::array{"text"}},
      {"additionalProperties", true}};
}

// No field is required, and deliveryReceipt may be null, so a send without a receipt still fits
// the schema.
bj::value channel_send_output_schema() {
  return bj::object{
      {"type", "object"},
      {"properties",
       bj::object{{"status", bj::object{{"type", "string"}}},
                  {"message", bj::object{{"type", "string"}}},
                  {"deliveryReceipt", bj::object{{"type", bj::array{"object", "null"}}}}}}};
}

}  // namespace

// Messages can carry error texts from other modules, so they are cut to kDiagnosticMessageLimit
// here, the one place where diagnostics are put together.
ConnectionWorkflowDiagnostic connection_projection_diagnostic(
    std::string source_kind, std::string connector_id, std::optional<std::string> instance_id,
    std::optional<std::string> capability_id, std::optional<std::string> channel_id,
    std::string reason_code, std::string_view message) {
  return ConnectionWorkflowDiagnostic{
      std::move(source_kind),
      std::move(connector_id),
      std::move(instance_id),
      std::move(capability_id),
      std::move(channel_id),
      std::move(reason_code),
      std::string(truncate_chars(message, kDiagnosticMessageLimit))};
}

// Nullopt means ready; otherwise the pair is the reason code and its message. The checks run in
// order and the first failure is the only one reported.
std::optional<std::pair<std::string, std::string>> check_connection_workflow_readiness(
    const ConnectionInstance& instance) {
  if (instance.status != "configured") {
    return std::pair<std::string, std::string>{"connection_not_configured",
                                               "The App Connection is not configured."};
  }
  // An instance that was never tested passes; only a recorded failure blocks it.
  if (instance.last_test_result && !instance.last_test_result->success) {
    return std::pair<std::string, std::string>{
        "connection_health_failed", "The App Connection failed its latest health check."};
  }
  if (instance.source_kind == "provider_pool") {
    // The apiKey entry is looked at only when the metadata has no "oauth" key. An "oauth" key
    // holding null is still found and then fails the object test below.
    const bj::value* auth = member(instance.metadata_json, "oauth");
    if (!auth) auth = member(instance.metadata_json, "apiKey");
    // The order matters: as_bool is reached only once hasSecretRef is known to exist and to be a
    // boolean. A missing or non-boolean value counts as not connected.
    const bool connected =
        auth && auth->is_object() && text_member(*auth, "lifecycleState") == "connected" &&
        member(*auth, "hasSecretRef") && member(*auth, "hasSecretRef")->is_bool() &&
        member(*auth, "hasSecretRef")->as_bool();
    if (!connected) {
      return std::pair<std::string, std::string>{
          "connection_auth_not_ready",
          "The provider connection must be connected before it can enter Workflow."};
    }
  }
  return std::nullopt;
}

// A given level wins over the write flag: "low" for an action that writes stays "low".
std::string resolve_capability_risk_level(const std::optional<std::string>& level, bool write) {
  if (level) return *level;
  return write ? "high" : "low";
}

// The result points into the caller's vector and is valid only as long as that vector is left
// unchanged.
const catalog::PermissionScopeMapping* find_adapter_capability_descriptor(
    const std::vector<catalog::PermissionScopeMapping>& descriptors,
    std::string_view capability_id) {
  for (const catalog::PermissionScopeMapping& d : descriptors) {
    if (d.capability_id == capability_id) return &d;
  }
  return nullptr;
}

// Fails with the lookup's own error, which project_grant shows in its diagnostic. When the tool
// has no action, the capability id stands in for the action id.
Result<ResolvedConnectionAction> resolve_connection_action(
    const catalog::ConnectorDefinition& definition, const ConnectionInstance& instance,
    std::string_view capability_id) {
  NUVRA_TRY_LET(catalog::GrantedOperationTool tool,
                catalog::granted_operation_tool_descriptor(definition, instance, capability_id));
  ResolvedConnectionAction out;
  out.label = std::move(tool.label);
  out.operation_mode = std::move(tool.access);
  out.approval_policy = std::move(tool.approval);
  out.description = std::move(tool.description);
  out.action_id = tool.action ? tool.action->id : std::string(capability_id);
  out.input_schema = std::move(tool.input_schema);
  out.output_schema = std::move(tool.output_schema);
  return out;
}

// Returns active grants only. A broad grant on a definition with the executable actions "a" and
// "b" becomes two grants, one for each; a broad grant that cannot be expanded leaves a diagnostic
// instead.
std::vector<ConnectionGrant> expand_broad_connection_grants(
    const std::vector<ConnectionGrant>& grants,
    const std::unordered_map<std::string, ConnectionInstance>& instances,
    const std::unordered_map<std::string, catalog::ConnectorDefinition>& definitions,
    std::vector<ConnectionWorkflowDiagnostic>& diagnostics) {
  std::vector<ConnectionGrant> out;
  for (const ConnectionGrant& grant : grants) {
    if (grant.status != "active") continue;
    // Only a grant of neither a resource nor a capability is broad: expanding one that names
    // its capability would offer actions the user never granted, twice where they were.
    if (grant.resource_id || (grant.capability_id && !trim(*grant.capability_id).empty())) {
      // A grant with a resource but no capability also takes this way unchanged, and project_grant
      // then drops it.
      out.push_back(grant);
      continue;
    }
    const ConnectionInstance* instance = find_in(instances, grant.instance_id);
    if (!instance) {
      diagnostics.push_back(connection_projection_diagnostic(
          std::string(kAppConnection), "unknown", grant.instance_id, std::nullopt, std::nullopt,
          "connection_instance_missing",
          "The granted App Connection instance is no longer available."));
      continue;
    }
    auto diag = [&](std::string code, std::string_view message) {
      diagnostics.push_back(connection_projection_diagnostic(
          std::string(kAppConnection), instance->connector_id, instance->id, std::nullopt,
          std::nullopt, std::move(code), message));
    };
    // A foreign host needs an exact resource, which a broad grant does not have, so widening it
    // could only produce grants that are refused later.
    if (instance->source_kind == "foreign_host") {
      diag("foreign_host_exact_grant_required",
           "Foreign-host capabilities require an exact capability and resource grant.");
      continue;
    }
    const catalog::ConnectorDefinition* definition = find_in(definitions, instance->connector_id);
    if (!definition) {
      diag("connector_definition_missing",
           "The App Connection definition is no longer registered.");
      continue;
    }
    std::vector<std::string> ids = catalog::executable_action_names(definition->capabilities);
    if (ids.empty()) {
      diag("connection_action_not_executable",
           "The broad App Connection grant has no executable workflow capability.");
      continue;
    }
    for (std::string& id : ids) {
      // The copies keep the id and scope of the stored grant; only the capability differs.
      ConnectionGrant copy = grant;
      copy.capability_id = std::move(id);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Installing an empty source switches the catalog off and is not noted as an installed hook.
void install_channel_runtime_capability_catalog(ChannelRuntimeCatalogSource source) {
  if (source) note_hook_installed("channel_runtime_capability_catalog");
  channel_catalog_source() = std::move(source);
}

// The source is asked anew on every call; without one the catalog is empty.
std::vector<ChannelRuntimeCapabilityEntry> channel_runtime_capability_catalog() {
  const ChannelRuntimeCatalogSource& source = channel_catalog_source();
  return source ? source() : std::vector<ChannelRuntimeCapabilityEntry>{};
}

void project_channel_send_capabilities(
    const std::unordered_map<std::string, ConnectionInstance>& instances,
    const std::unordered_map<std::string, ResourceHandle>& resources,
    const std::vector<ConnectionGrant>& grants,
    std::vector<ConnectionWorkflowCapability>& capabilities,
    std::vector<ConnectionWorkflowDiagnostic>& diagnostics) {
  const std::vector<ChannelRuntimeCapabilityEntry> catalog_entries =
      channel_runtime_capability_catalog();
  // Leaves before the database is opened when there are no channels to project.
  if (catalog_entries.empty()) return;
  // A connection of its own, so the channel routes are read outside the caller's snapshot. A
  // failure to open is kept and not returned: each channel that gets as far as routing then
  // reports channel_route_unavailable.
  Result<storage::Connection> db = storage::open_app_database();
  for (const ChannelRuntimeCapabilityEntry& entry : catalog_entries) {
    const ChannelRuntimeOperation* send = nullptr;
    for (const ChannelRuntimeOperation& op : entry.operations) {
      if (op.name == "channel.message.send") {
        send = &op;
        break;
      }
    }
    // A channel that has no send operation is passed over without a diagnostic.
    if (!send) continue;
    auto diag = [&](std::string code, std::string_view message) {
      diagnostics.push_back(connection_projection_diagnostic(
          std::string(kChannelOperation), entry.connector_id, entry.connection_instance_id,
          "channel.message.send", entry.channel_id, std::move(code), message));
    };
    // The first active grant in the given order is used, so a channel yields at most one
    // capability however many send grants it has. Grants call the capability "message.send", while
    // the runtime calls the operation "channel.message.send".
    const ConnectionGrant* grant = nullptr;
    for (const ConnectionGrant& g : grants) {
      if (g.status == "active" && g.instance_id == entry.connection_instance_id &&
          g.capability_id == "message.send") {
        grant = &g;
        break;
      }
    }
    if (!grant) {
      diag("channel_grant_missing", "Channel send is not granted to a Nuvra scope.");
      continue;
    }
    // Looked at after the grant, so a channel that is neither granted nor ready reports the
    // missing grant. A given unavailable reason blocks the send even when the availability says
    // "available".
    if (entry.adapter_status != "implemented" || send->availability != "available" ||
        send->unavailable_reason) {
      diag("channel_runtime_unavailable",
           send->unavailable_reason.value_or(
               "Channel Runtime does not expose a ready send adapter."));
      continue;
    }
    const ConnectionInstance* instance = find_in(instances, entry.connection_instance_id);
    if (!instance) {
      diag("channel_connection_missing",
           "The Channel Runtime App Connection is no longer available.");
      continue;
    }
    if (auto not_ready = check_connection_workflow_readiness(*instance)) {
      diag(not_ready->first, not_ready->second);
      continue;
    }
    // Needed only for its kind, in case the route comes back without a resource.
    const ResourceHandle* resource =
        grant->resource_id ? find_in(resources, *grant->resource_id) : nullptr;
    store::ResolveConnectionRouteInput request;
    request.capability_id = "message.send";
    request.scope_kind = grant->scope_kind;
    request.scope_id = grant->scope_id;
    if (grant->resource_id) request.resource_refs = std::vector<std::string>{*grant->resource_id};
    request.target_instance_id = entry.connection_instance_id;
    // The error of the failed open is wrapped as a failed route, so one check below handles both.
    auto route = db ? store::resolve_connection_route(*db, request)
                    : Result<records::ResolvedConnectionRoute>(std::unexpected(db.error()));
    if (!route) {
      diag("channel_route_unavailable", route.error().text());
      continue;
    }
    ConnectionWorkflowCapability c;
    c.projection_id = "channel-workflow:" + entry.channel_id + ":message.send:" + grant->id;
    c.source_kind = std::string(kChannelOperation);
    c.mapped_capability_id = "channel.message.send";
    c.source_capability_id = "message.send";
    c.display_name = "Send a message with " + instance->display_name;
    c.description = "Send to an approved " + instance->display_name +
                    " conversation through Nuvra Channel Runtime.";
    c.target_id = "channel." + entry.channel_id + ".message.send";
    c.workflow_route = "nuvra.workflow.channel.message.send";
    c.connector_id = entry.connector_id;
    c.connector_name = instance->display_name;
    c.instance_id = entry.connection_instance_id;
    c.instance_name = instance->display_name;
    c.channel_id = entry.channel_id;
    if (route->resource) {
      c.resource_id = route->resource->id;
      c.resource_kind = route->resource->kind;
    } else if (resource) {
      // Only the kind is filled in here; the resource id stays unset because the route did not
      // confirm a resource.
      c.resource_kind = resource->kind;
    }
    c.grant_id = route->grant.id;
    c.grant_scope_kind = route->grant.scope_kind;
    c.grant_scope_id = route->grant.scope_id;
    c.input_schema = channel_send_input_schema();
    c.output_schema = channel_send_output_schema();
    // Fixed for every channel: a send goes to other people, so it is a high-risk write that needs
    // approval whatever the runtime entry says.
    c.risk_level = "high";
    c.write_operation = true;
    c.approval_required = true;
    c.evidence_ref = "channel-runtime:" + route->route_id + ":message.send";
    capabilities.push_back(std::move(c));
  }
}

// Builds from scratch on every call and does not touch the cache; storing the result is up to the
// caller. A failed read of the shared inputs ends the build with an error, while trouble with a
// single grant becomes a diagnostic.
Result<ConnectionWorkflowCapabilityProjection> compute_workflow_capability_projection() {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // The configuration, MCP servers and registry are read once for the view, the definitions
  // and the build; an unreadable registry fails the build where the build needs it, after the
  // view and the definitions went ahead with an empty one as they do on their own.
  ConnectionProjectionInputs inputs;
  NUVRA_TRY_ASSIGN(inputs.config, load_connection_projection_config());
  NUVRA_TRY_ASSIGN(inputs.mcp_servers, load_mcp_servers_config(&inputs.mcp_servers_text));
  Result<auth::ConnectionAuthRegistry> registry = auth::load_current_connection_auth_registry();
  // The value is copied out, so the registry result still holds its error for the check further
  // down.
  inputs.registry = registry.value_or(auth::ConnectionAuthRegistry{});
  // Comes before the snapshot begins, so any rows it refreshes are part of what the snapshot
  // reads.
  NUVRA_TRY(load_connection_capability_view(db, inputs));
  const std::vector<std::unique_ptr<catalog::ConnectorAdapter>> adapters =
      catalog::built_in_connector_adapters();
  const catalog::ProjectionContext context = projection_context(inputs);
  BuildInputs in;
  std::vector<catalog::ConnectorDefinition> definitions =
      catalog::build_connector_definitions(adapters, context);
  for (catalog::ConnectorDefinition& d : definitions) {
    // The key is copied before the definition is moved into the map. If an id occurs twice,
    // emplace keeps the first definition and drops the second.
    std::string id = d.id;
    in.definitions.emplace(std::move(id), std::move(d));
  }
  // One read snapshot for the rows and every route: the resolver then neither begins nor ends
  // one a grant.
  NUVRA_TRY_LET(storage::Transaction snapshot, storage::Transaction::begin(db));
  NUVRA_TRY_LET(std::vector<ConnectionInstance> instances,
                store::query_connection_instances(db, {}));
  for (ConnectionInstance& i : instances) {
    std::string id = i.id;
    in.instances.emplace(std::move(id), std::move(i));
  }
  NUVRA_TRY_LET(std::vector<ResourceHandle> resources, store::list_connection_resources(db, {}));
  for (ResourceHandle& r : resources) {
    std::string id = r.id;
    in.resources.emplace(std::move(id), std::move(r));
  }
  NUVRA_TRY_ASSIGN(in.stored_grants, store::list_connection_grants(db, {}));
  // Must follow the read of the grants, since the route snapshot is made from them.
  in.route_snapshot.emplace(in.stored_grants);

  ConnectionWorkflowCapabilityProjection projection;
  // Without a broad grant the expansion would only copy the active grants, which every step
  // below skips the others of anyway.
  const bool any_broad =
      std::any_of(in.stored_grants.begin(), in.stored_grants.end(), [](const ConnectionGrant& g) {
        return g.status == "active" && !g.resource_id &&
               (!g.capability_id || trim(*g.capability_id).empty());
      });
  if (any_broad) {
    in.grants = expand_broad_connection_grants(in.stored_grants, in.instances, in.definitions,
                                               projection.diagnostics);
  }
  // Both branches are vectors held by the build inputs, so this binds a reference and copies
  // nothing.
  const std::vector<ConnectionGrant>& grants = any_broad ? in.grants : in.stored_grants;
  if (!registry) return fail(registry.error());
  for (const ConnectionGrant& grant : grants) {
    project_grant(db, in, adapters, context, grant, projection.capabilities,
                  projection.diagnostics);
  }
  project_channel_send_capabilities(in.instances, in.resources, grants, projection.capabilities,
                                    projection.diagnostics);
  // Sorted by position and moved once: the capabilities are large to swap.
  std::vector<std::size_t> order(projection.capabilities.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::vector<ConnectionWorkflowCapability>& built = projection.capabilities;
  // The stable sort keeps entries with equal names in the order they were built. With source_kind
  // compared first, "app_connection" entries come before "channel_operation" ones.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(built[a].source_kind, built[a].connector_name, built[a].display_name) <
           std::tie(built[b].source_kind, built[b].connector_name, built[b].display_name);
  });
  std::vector<ConnectionWorkflowCapability> sorted;
  sorted.reserve(order.size());
  // The order {2, 0, 1} puts the third entry first. The old vector holds only moved-from entries
  // afterwards, so nothing may read it before it is replaced on the next line.
  for (std::size_t i : order) sorted.push_back(std::move(projection.capabilities[i]));
  projection.capabilities = std::move(sorted);
  projection.generated_at = now_rfc3339();
  // Counted last, once the grants and the channel sends have added their entries and diagnostics.
  projection.ready_count = projection.capabilities.size();
  projection.diagnostic_count = projection.diagnostics.size();
  return projection;
}

Result<SharedWorkflowCapabilityProjection> rebuild_workflow_capability_projection() {
  // Taken before the build: if an input changes while the build runs, the result is stored under
  // the older fingerprint and the next call rebuilds.
  NUVRA_TRY_LET(std::uint64_t inputs, compute_connection_inputs_fingerprint());
  NUVRA_TRY_LET(std::uint64_t stored, compute_connection_store_fingerprint());
  std::string_view reason = "first";
  {
    // The lock ends with this block, so two callers that both miss may both build, and the one
    // that stores last stands.
    std::lock_guard lock(cache().mutex);
    ProjectionCache& c = cache();
    if (c.projection && c.inputs_fingerprint == inputs && c.store_fingerprint == stored) {
      // Called with the cache lock held, which works because the refresh runs on the pool and
      // takes the lock itself when it stores; running it in place here would deadlock.
      if (std::chrono::steady_clock::now() - c.built_at >= kStaleAfter) {
        schedule_background_projection_refresh();
      }
      return c.projection;
    }
    // Used only for the log below; when both fingerprints changed it says "inputs".
    if (c.projection) reason = c.inputs_fingerprint != inputs ? "inputs" : "store";
  }
  const auto started = std::chrono::steady_clock::now();
  NUVRA_TRY_LET(ConnectionWorkflowCapabilityProjection built,
                compute_workflow_capability_projection());
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  if (millis >= 1000) {
    NUVRA_LOG_INFO(kLogTarget,
                   "[ConnectionsPerf] workflow capability projection rebuilt ({}) in {}ms", reason,
                   millis);
  }
  // The build refreshed the stored rows itself, so the store is fingerprinted after it.
  NUVRA_TRY_LET(std::uint64_t after, compute_connection_store_fingerprint());
  auto projection =
      std::make_shared<const ConnectionWorkflowCapabilityProjection>(std::move(built));
  store_in_cache(projection, inputs, after);
  return projection;
}

Result<SharedWorkflowCapabilityProjection> build_connection_workflow_capability_projection() {
  return run_blocking_wait("connection_workflow_capability_projection",
                           [] { return rebuild_workflow_capability_projection(); });
}

void schedule_background_projection_refresh() {
  // The exchange returns the old value, so of several callers at once only the one that turned
  // false into true starts a refresh.
  if (refresh_running().exchange(true)) return;
  // On the blocking pool, so the program's stop waits for a refresh under way instead of
  // leaving it to run while the process's statics go away.
  (void)run_blocking(
      "connection_workflow_capability_refresh", [] {
        refresh_workflow_capability_projection_in_background();
      },
      [](Status outcome) {
        // After a successful run the refresh has already cleared the flag itself. Clearing it
        // again here could cancel the flag of a newer refresh.
        if (outcome) return;
        // Dropped or thrown: the flag must not stay set, or no later refresh would run.
        refresh_running() = false;
        NUVRA_LOG_WARN(kLogTarget, "[ConnectionsPerf] background projection refresh failed: {}",
                       outcome.error());
      });
}

// Builds without comparing fingerprints first, because it runs for age and a match would only keep
// the old projection. A failure is logged and leaves the cached projection in use.
void refresh_workflow_capability_projection_in_background() {
  auto refreshed = [&]() -> Status {
    NUVRA_TRY_LET(std::uint64_t inputs, compute_connection_inputs_fingerprint());
    NUVRA_TRY_LET(ConnectionWorkflowCapabilityProjection projection,
                  compute_workflow_capability_projection());
    // Read after the build for the same reason as in the rebuild: the build may itself have
    // changed stored rows, and an earlier value would make the next call miss.
    NUVRA_TRY_LET(std::uint64_t stored, compute_connection_store_fingerprint());
    store_in_cache(
        std::make_shared<const ConnectionWorkflowCapabilityProjection>(std::move(projection)),
        inputs, stored);
    return ok();
  }();
  if (!refreshed) {
    NUVRA_LOG_WARN(kLogTarget, "[ConnectionsPerf] background projection refresh failed: {}",
                   refreshed.error());
  }
  // Cleared after the store and on failure too, so no second refresh starts while this one works
  // and a later one can try again.
  refresh_running() = false;
}

// The timer keeps a reference to the runtime, so the runtime has to outlive the delay. The built
// projection is not used here; what counts is that the build leaves it in the cache for the first
// real caller.
void schedule_workflow_capability_prewarm(runtime::Runtime& runtime) {
  // A timer, not a sleeping thread: a stop within the delay drops the build, and a build under
  // way is one the stop waits for.
  (void)runtime.run_after(kPrewarmDelay, [&runtime] {
    (void)run_blocking(
        runtime, "connection_workflow_capability_prewarm",
        [] { return rebuild_workflow_capability_projection(); },
        [](const Result<SharedWorkflowCapabilityProjection>& built) {
          if (!built) {
            NUVRA_LOG_WARN(kLogTarget, "[ConnectionsPerf] startup projection prewarm failed: {}",
                           built.error());
          }
        });
  });
}

void reset_workflow_capability_projection_cache_for_testing() {
  std::lock_guard lock(cache().mutex);
  // Dropping the projection is enough: without one the cache check fails whatever the fingerprints
  // say.
  cache().projection.reset();
}

void age_workflow_capability_projection_cache_for_testing(std::chrono::seconds age) {
  std::lock_guard lock(cache().mutex);
  // Moves the build time back instead of waiting: an age of 300 seconds makes the next matching
  // call schedule a refresh.
  cache().built_at -= age;
}

bool background_projection_refresh_running() { return refresh_running(); }

}  // namespace nuvra::commands::connectors
