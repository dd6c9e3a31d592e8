// The Codex Apps operation listing.
#include "domain/connectors/catalog/codex_apps_listing.h"

#include "domain/connectors/catalog/codex_apps_placeholder.h"

namespace nuvra::domain::connectors::catalog {

// Turns the capability ids stored on a connection into listing items, testing the connector first,
// then the resource, then the operation. That order matters: none says the connection is another
// connector's, while an empty list says it is this one's and nothing matched.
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
    // The instance holds only ids, so the id serves as the label too.
    item.label = capability;
    item.scope_kinds = {"organization", "role", "project", "capability"};
    item.auth_kind = "host_owned_session";
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace nuvra::domain::connectors::catalog
