// The Notion adapter: the default connection "app:notion", one entry per further Notion account
// signed in through OAuth, their workspace resources and the configured pages; its
// configuration check and its scope mappings.
#pragma once

#include <memory>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

bool notion_app_oauth_connected(const auth::ConnectionAuthRegistry& registry);
bool notion_app_composio_connected(const auth::ConnectionAuthRegistry& registry);
// Connected OAuth entries of the connector, by instance id.
std::vector<const auth::ConnectionAuthState*> notion_named_connections(
    const auth::ConnectionAuthRegistry& registry, std::string_view connector_id);

void project_notion_connections(ConnectorCatalogContribution& out,
                                const ConnectorDefinition& record, const boost::json::value& config,
                                const auth::ConnectionAuthRegistry& registry);
ConnectorCatalogContribution build_notion_adapter_catalog(const ProjectionContext& context);
std::optional<records::ConnectionTestResult> check_notion_adapter_config(
    const ProjectionContext& context, const records::ConnectionInstance& instance);
// The configured pages, and the workspace search's pages when a query or page token is given
// or the results are not stored; none for another connection. Never an error.
std::optional<Result<ResourceDiscoveryResult>> run_notion_resource_discovery(
    const ProjectionContext& context, const records::ConnectionInstance& instance,
    const ResourceDiscoveryRequest& request);
std::optional<std::vector<PermissionScopeMapping>> list_notion_picker_options(
    const records::ConnectionInstance& instance, const PermissionScopeFilter& filter);

std::unique_ptr<ConnectorAdapter> make_notion_adapter();

}  // namespace nuvra::domain::connectors::catalog
