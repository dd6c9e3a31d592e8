// The adapter defaults and the helpers adapters share.
#include "domain/connectors/catalog/connector_adapter.h"

#include <boost/json.hpp>

namespace nuvra::domain::connectors::catalog {

std::vector<ConnectorDefinition> ConnectorAdapter::definitions(
    const ProjectionContext& context) const {
  return catalog(context).definitions;
}

std::optional<std::string> ConnectorAdapter::catalog_cache_key(const ProjectionContext&) const {
  return std::nullopt;
}

bool ConnectorAdapter::catalog_reads_registry() const { return true; }

std::optional<records::ConnectionTestResult> ConnectorAdapter::check_configuration(
    const ProjectionContext&, const records::ConnectionInstance&) const {
  return std::nullopt;
}

std::optional<Result<ResourceDiscoveryResult>> ConnectorAdapter::discover_resources(
    const ProjectionContext&, const ResourceDiscoveryRequest&,
    const records::ConnectionInstance&) const {
  return std::nullopt;
}

std::optional<std::vector<PermissionScopeMapping>> ConnectorAdapter::permission_scope_mappings(
    const ProjectionContext&, const records::ConnectionInstance&,
    const PermissionScopeFilter&) const {
  return std::nullopt;
}

std::optional<std::vector<ProviderOperationListing>> ConnectorAdapter::list_operations(
    const records::ConnectionInstance&, const ProviderOperationListingRequest&) const {
  return std::nullopt;
}

bool secret_connection_ready(const auth::ConnectionAuthRegistry& registry,
                             std::string_view instance_id, std::string_view connector_id,
                             std::initializer_list<std::string_view> required) {
  auto it = registry.connections.find(std::string(instance_id));
  if (it == registry.connections.end()) return false;
  const auth::ConnectionAuthState& state = it->second;
  if (state.connector_id != connector_id ||
      state.lifecycle_state != auth::ConnectionLifecycleState::kConnected || !state.auth ||
      !state.auth->secret_ref) {
    return false;
  }
  for (std::string_view key : required) {
    if (!state.auth->connection_config.contains(std::string(key))) return false;
  }
  return true;
}

bool adapter_resolves_own_token(const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
                                std::string_view connector_id) {
  for (const auto& adapter : adapters) {
    if (adapter->id() == connector_id) return adapter->resolves_own_token();
  }
  return false;
}

std::optional<Result<ResourceDiscoveryResult>> discover_with_adapters(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context, const ResourceDiscoveryRequest& request,
    const records::ConnectionInstance& instance) {
  for (const auto& adapter : adapters) {
    if (auto found = adapter->discover_resources(context, request, instance)) return found;
  }
  return std::nullopt;
}

std::optional<std::vector<ProviderOperationListing>> list_operations_with_adapters(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const records::ConnectionInstance& instance, const ProviderOperationListingRequest& request) {
  for (const auto& adapter : adapters) {
    if (auto listed = adapter->list_operations(instance, request)) return listed;
  }
  return std::nullopt;
}

ResourceDiscoveryResult make_discovery_result(std::string_view status, std::string message,
                                              std::vector<records::ResourceHandle> resources,
                                              boost::json::object details) {
  ResourceDiscoveryResult out;
  out.resources = std::move(resources);
  out.detail_json = boost::json::object{
      {"details", std::move(details)}, {"message", std::move(message)}, {"status", status}};
  return out;
}

}  // namespace nuvra::domain::connectors::catalog
