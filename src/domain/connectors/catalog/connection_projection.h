// One connection projection from every adapter's contribution, in registry order: duplicates
// by id dropped (the earlier adapter wins), the default resource discovery notice filled in,
// and the saved configuration of API-key connections put beside their key.
#pragma once

#include <memory>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

ConnectorCatalogContribution build_connection_projection(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context);
std::vector<ConnectorDefinition> build_connector_definitions(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context);
// In each list the first element of an id stays; the rest keep their order.
void dedup_connection_projection(ConnectorCatalogContribution& projection);

}  // namespace nuvra::domain::connectors::catalog
