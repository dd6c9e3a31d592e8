// The Codex Apps adapter ("codex-apps"): the external apps an outside Codex App Server reviewed,
// as one connector served by the host's connection. The host owns the session with those apps;
// the configuration holds only the reviewed catalog and an opaque reference to the session.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// One action per contract, in contract order.
std::vector<ConnectorActionDescriptor> codex_apps_action_descriptors(
    std::span<const connection_actions::ForeignHostCapabilityContractV1> contracts);
// One resource of the host's connection per catalog resource, in resource order.
std::vector<ResourceHandle> codex_apps_resource_entries(
    std::span<const connection_actions::ForeignHostResourceV1> resources,
    std::span<const connection_actions::ForeignHostCapabilityContractV1> contracts,
    std::string_view catalog_digest);

// From "/appConnections/foreignHosts/codexAppServer" of the application configuration; never
// fails: an unusable block shows as the connection's status.
ConnectorCatalogContribution project_codex_apps_connector(const boost::json::value& config);

// One grantable capability per capability id of the instance, in stored order (duplicates
// kept), only the id equal to `capability_filter` when one is given.
std::vector<PermissionScopeMapping> codex_app_capability_candidates(
    const std::vector<std::string>& capability_ids,
    const std::optional<std::string>& capability_filter);

std::unique_ptr<ConnectorAdapter> make_codex_apps_adapter();

}  // namespace nuvra::domain::connectors::catalog
