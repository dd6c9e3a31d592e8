// The provider-pool catalog assembly, overlay and probe.
#include "domain/connectors/catalog/provider_pool_adapter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/managed_oauth/managed_oauth.h"
#include "domain/connectors/provider_pool/provider_oauth.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

std::array<std::atomic<ProviderPoolLetterBuilder>, 26>& builder_slots() {
  static std::array<std::atomic<ProviderPoolLetterBuilder>, 26> slots{};
  return slots;
}

bj::object& as_object_in_place(bj::value& metadata) {
  if (!metadata.is_object()) metadata = bj::object();
  return metadata.as_object();
}

const bj::value* member(const bj::value& holder, std::string_view key) {
  return holder.is_object() ? holder.as_object().if_contains(key) : nullptr;
}

std::optional<std::string> text_of(const bj::value* v) {
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

void attach_connection_auth_snapshot(ConnectionInstance& entry, std::string_view key,
                                     const auth::ConnectionAuthRegistry& registry,
                                     std::string_view kind) {
  bj::object snapshot = auth::connection_auth_snapshot_json(registry, entry.id, entry.connector_id,
                                                            entry.display_name, kind);
  std::optional<bj::object> profile;
  const std::optional<std::string> lifecycle = text_of(snapshot.if_contains("lifecycleState"));
  if (lifecycle == "connected" || lifecycle == "refreshing") {
    const std::optional<std::string> open_id = text_of(snapshot.if_contains("openId"));
    const std::optional<std::string> email = text_of(snapshot.if_contains("accountEmail"));
    const std::optional<std::string> label = text_of(snapshot.if_contains("accountLabel"));
    bj::object p;
    p["accountId"] = open_id ? *open_id : email ? *email : entry.id;
    p["displayName"] = label ? *label : email ? *email : entry.display_name;
    p["email"] = email ? bj::value(*email) : bj::value(nullptr);
    const bj::value* scopes = snapshot.if_contains("scopes");
    p["grantedScopes"] = scopes ? *scopes : bj::value(bj::array());
    profile = std::move(p);
  }
  bj::object& metadata = as_object_in_place(entry.metadata_json);
  metadata[key] = std::move(snapshot);
  if (profile) metadata["profileIdentity"] = std::move(*profile);
}

bool any_executable(const ConnectorDefinition& record) {
  for (const ConnectorActionDescriptor& a : record.capabilities) {
    if (a.route_candidate) return true;
  }
  return false;
}

class ProviderPoolAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "provider_pool"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return load_provider_pool_catalog(context.registry);
  }
  std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const override {
    return provider_pool_catalog_key(context.registry);
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext&, const records::ConnectionInstance& instance) const override {
    return probe_provider_pool_connection(instance);
  }
  std::optional<std::vector<ProviderOperationListing>> list_operations(
      const records::ConnectionInstance& instance,
      const ProviderOperationListingRequest& request) const override {
    return list_provider_pool_operations(instance.connector_id, request);
  }
  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    return provider_pool_permission_scope_mappings(instance.connector_id, filter);
  }
};

}  // namespace

std::string provider_pool_catalog_key(const auth::ConnectionAuthRegistry& registry) {
  std::string key;
  for (const auto& slot : builder_slots()) {
    const ProviderPoolLetterBuilder builder = slot.load();
    key += fmt::format("{:x},", reinterpret_cast<std::uintptr_t>(builder));
  }
  // Which providers the broker manages decides their managed OAuth descriptors.
  if (const auto brokers = managed_oauth::managed_oauth_broker_providers_setting()) {
    key += '+';
    key += *brokers;
  }
  key += '\0';
  // The auth snapshots tell whether a refresh authorization has run out, which changes with
  // time and not with the registry.
  key += auth::refresh_expiry_marks(registry);
  return key;
}

void install_provider_pool_letter_builder(char letter, ProviderPoolLetterBuilder builder) {
  if (letter < 'a' || letter > 'z') return;
  builder_slots()[static_cast<std::size_t>(letter - 'a')].store(builder);
  if (builder != nullptr) note_hook_installed(std::string("provider_pool_letter_") + letter);
}

ConnectorCatalogContribution build_provider_pool_catalog() {
  // The letters' builders make the same rows from their built-in tables every time: the rows
  // are built once per set of installed builders and copied from then on, which is what every
  // catalog listing and row refresh spent most of its time on.
  using Installed = std::array<ProviderPoolLetterBuilder, 26>;
  struct Built {
    Installed installed;
    ConnectorCatalogContribution catalog;
  };
  static std::mutex mutex;
  static std::optional<Built> built;
  Installed installed{};
  for (std::size_t i = 0; i < installed.size(); ++i) installed[i] = builder_slots()[i].load();
  {
    std::lock_guard lock(mutex);
    if (built && built->installed == installed) return built->catalog;
  }
  ConnectorCatalogContribution catalog;
  for (ProviderPoolLetterBuilder builder : installed) {
    if (builder) builder(catalog);
  }
  std::lock_guard lock(mutex);
  built = Built{installed, catalog};
  return catalog;
}

std::optional<std::string> normalize_provider_auth_kind(const bj::value& manifest,
                                                        std::string_view fallback) {
  std::string kind(fallback);
  if (const bj::value* auth = member(manifest, "auth"); auth && auth->is_object()) {
    if (auto type = text_of(member(*auth, "type"))) kind = *type;
  }
  if (kind == "oauth" || kind == "oauth2") return "oauth";
  if (kind == "api_key" || kind == "api-key" || kind == "custom_credential") return "api-key";
  return std::nullopt;
}

void overlay_connection_state(ConnectorCatalogContribution& catalog,
                              const auth::ConnectionAuthRegistry& registry) {
  // Named connections: a copy of the provider's built app entry per "<app id>:<name>" instance.
  const std::size_t built = catalog.instances.size();
  std::unordered_map<std::string_view, std::size_t> first_app;
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < built; ++i) {
    first_app.try_emplace(catalog.instances[i].connector_id, i);
    ids.insert(catalog.instances[i].id);
  }
  std::vector<ConnectionInstance> named;
  for (const auto& [instance_id, state] : registry.connections) {
    auto found = first_app.find(state.connector_id);
    if (found == first_app.end()) continue;
    const ConnectionInstance& app = catalog.instances[found->second];
    if (instance_id == app.id || !instance_id.starts_with(app.id + ":")) continue;
    if (!ids.insert(instance_id).second) continue;
    ConnectionInstance copy = app;
    copy.id = instance_id;
    as_object_in_place(copy.metadata_json)["connectionName"] =
        instance_id.substr(app.id.size() + 1);
    named.push_back(std::move(copy));
  }
  for (ConnectionInstance& copy : named) catalog.instances.push_back(std::move(copy));
  for (ConnectorDefinition& record : catalog.definitions) {
    if (auto kind = normalize_provider_auth_kind(record.metadata_json, record.auth_type)) {
      record.auth_type = *kind;
    }
  }
  std::unordered_map<std::string_view, const std::string*> status_of;
  std::unordered_map<std::string_view, bool> owner_configured;  // connector id: any configured
  for (ConnectionInstance& entry : catalog.instances) {
    const std::optional<std::string> kind =
        normalize_provider_auth_kind(entry.metadata_json, entry.auth_kind);
    if (kind) {
      const std::string key = *kind == "oauth" ? "oauth" : "apiKey";
      entry.auth_kind = *kind;
      attach_connection_auth_snapshot(entry, key, registry, *kind);
      if (*kind == "oauth") {
        bj::object runtime = provider_pool::describe_provider_oauth_runtime(entry.metadata_json);
        as_object_in_place(entry.metadata_json)["oauthRuntime"] = std::move(runtime);
      }
      const bj::value* snapshot = member(entry.metadata_json, key);
      const std::optional<std::string> lifecycle =
          snapshot ? text_of(member(*snapshot, "lifecycleState")) : std::nullopt;
      const bj::value* has_secret = snapshot ? member(*snapshot, "hasSecretRef") : nullptr;
      const bool secret = has_secret && has_secret->is_bool() && has_secret->as_bool();
      entry.status = (lifecycle == "connected" || lifecycle == "refreshing") && secret
                         ? "configured"
                         : "not-configured";
    }
    status_of.try_emplace(entry.id, &entry.status);
    bool& any = owner_configured[entry.connector_id];
    any = any || entry.status == "configured";
  }
  // Resources by the manifest they carry (JSON equality as compact text; a missing id is null).
  struct ManifestCounts {
    std::size_t resources = 0;
    std::uint32_t configured = 0;
  };
  std::unordered_map<std::string, ManifestCounts> by_manifest;
  const auto manifest_key = [](const bj::value& metadata) {
    const bj::value* id = member(metadata, "manifestId");
    if (id && id->is_string()) return "s" + std::string(id->as_string());
    return id ? "j" + json::write(*id) : std::string("null");
  };
  for (ResourceHandle& resource : catalog.resources) {
    auto found = status_of.find(resource.instance_id);
    resource.status = found == status_of.end() ? "not-configured" : *found->second;
    ManifestCounts& counts = by_manifest[manifest_key(resource.metadata_json)];
    ++counts.resources;
    if (resource.status == "configured") ++counts.configured;
  }
  for (ConnectorDefinition& record : catalog.definitions) {
    const std::string owner =
        text_of(member(record.metadata_json, "connectionOwnerId")).value_or(record.id);
    const auto counts = by_manifest.find(manifest_key(record.metadata_json));
    const std::size_t resources = counts == by_manifest.end() ? 0 : counts->second.resources;
    std::uint32_t configured = counts == by_manifest.end() ? 0 : counts->second.configured;
    const auto apps = owner_configured.find(owner);
    if (apps != owner_configured.end() && (owner == record.id || resources > 0)) {
      record.status = apps->second ? "configured" : "not-configured";
    } else if (apps != owner_configured.end()) {
      configured = 0;
    }
    record.stats.configured_resources = configured;
    record.stats.enabled_resources = any_executable(record) ? configured : 0;
  }
}

void attach_managed_oauth_descriptors(ConnectorCatalogContribution& catalog) {
  for (ConnectionInstance& entry : catalog.instances) {
    boost::system::error_code ec;
    const bj::value* type = entry.metadata_json.find_pointer("/auth/type", ec);
    if (type == nullptr || !type->is_string() || type->as_string() != "oauth2") continue;
    if (!managed_oauth::provider_uses_managed_broker(entry.connector_id)) continue;
    if (auto descriptor = managed_oauth::managed_oauth_descriptor_for(entry.connector_id)) {
      managed_oauth::insert_managed_oauth_descriptor(entry.metadata_json, *descriptor);
    }
  }
}

std::optional<std::vector<ProviderOperationListing>> list_provider_pool_operations(
    std::string_view provider_id, const ProviderOperationListingRequest& request) {
  return provider_pool::provider_pool_listing(provider_id, request);
}

std::optional<std::vector<PermissionScopeMapping>> provider_pool_permission_scope_mappings(
    std::string_view provider_id, const PermissionScopeFilter& filter) {
  // The listing is the whole answer: the filter's kind only overrides each entry's kind, and
  // the caller picks the capability it wants.
  auto listed = list_provider_pool_operations(provider_id, {filter.resource_kind, std::nullopt});
  if (!listed) return std::nullopt;
  std::vector<PermissionScopeMapping> mappings;
  mappings.reserve(listed->size());
  for (ProviderOperationListing& item : *listed) {
    PermissionScopeMapping m;
    m.connector_id = std::move(item.connector_id);
    m.resource_kind = std::move(item.resource);
    m.capability_id = std::move(item.operation);
    m.capability_title = std::move(item.label);
    m.grant_scope_kinds = std::move(item.scope_kinds);
    m.provider_oauth_scopes = std::move(item.permissions);
    m.identity_required = std::move(item.auth_kind);
    m.risk_level = std::move(item.risk);
    m.write_operation = item.write_operation;
    m.approval_required = item.approval_required;
    mappings.push_back(std::move(m));
  }
  return mappings;
}

ConnectorCatalogContribution load_provider_pool_catalog(
    const auth::ConnectionAuthRegistry& registry) {
  ConnectorCatalogContribution catalog = build_provider_pool_catalog();
  attach_managed_oauth_descriptors(catalog);
  overlay_connection_state(catalog, registry);
  return catalog;
}

std::optional<records::ConnectionTestResult> probe_provider_pool_connection(
    const records::ConnectionInstance& instance) {
  if (instance.kind != "provider_pool") return std::nullopt;
  records::ConnectionTestResult result;
  result.checked_at = now_rfc3339();
  result.message = fmt::format("{} provider-pool manifest is available.", instance.display_name);
  result.detail_json = bj::object{{"adapterId", "nuvra_provider_pool"},
                                  {"connectorId", instance.connector_id},
                                  {"providerPool", "nuvra"},
                                  {"readOnly", true},
                                  {"rawConnectorPayloadIncluded", false}};
  result.success = instance.status == "configured";
  return result;
}

std::unique_ptr<ConnectorAdapter> make_provider_pool_adapter() {
  return std::make_unique<ProviderPoolAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
