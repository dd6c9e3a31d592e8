// The Codex Apps operation listing.
#include "domain/connectors/catalog/codex_apps_listing.h"

#include "domain/connectors/catalog/codex_apps_placeholder.h"

namespace nuvra::domain::connectors::catalog {
namespace {

class CodexAppsAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kCodexAppsConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext&) const override { return {}; }
  std::optional<std::vector<ProviderOperationListing>> list_operations(
      const records::ConnectionInstance& instance,
      const ProviderOperationListingRequest& request) const override {
    return list_codex_app_operations(instance, request);
  }
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> list_codex_app_operations(
    const records::ConnectionInstance& instance, const ProviderOperationListingRequest& request) {
  if (instance.connector_id != kCodexAppsConnectorId) return std::nullopt;
  std::vector<ProviderOperationListing> items;
  if (request.resource && *request.resource != "external_app") return items;
  for (const std::string& capability : instance.capability_ids) {
    if (request.operation && *request.operation != capability) continue;
    ProviderOperationListing item;
    item.connector_id = std::string(kCodexAppsConnectorId);
    item.resource = "external_app";
    item.operation = capability;
    item.label = capability;
    item.scope_kinds = {"organization", "role", "project", "capability"};
    item.auth_kind = "host_owned_session";
    items.push_back(std::move(item));
  }
  return items;
}

std::unique_ptr<ConnectorAdapter> make_codex_apps_adapter() {
  return std::make_unique<CodexAppsAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
