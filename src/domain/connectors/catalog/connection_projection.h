// One connection projection from every adapter's contribution, in registry order: duplicates
// by id dropped (the earlier adapter wins), the default resource discovery notice filled in,
// and the saved configuration of API-key connections put beside their key.
#pragma once

#include <memory>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// The projection with its rows shared instead of copied: an adapter that gives a cache key
// has its finished rows kept between listings (while the key, the configuration, the MCP
// servers and the registry stay the same),
// so a listing hands out the same immutable rows and copies none of them.
struct SharedConnectionProjection {
  // What keeps the rows alive: one finished contribution per adapter.
  std::vector<std::shared_ptr<const ConnectorCatalogContribution>> pieces;
  std::vector<const ConnectorDefinition*> definitions;
  std::vector<const ConnectionInstance*> instances;
  std::vector<const ResourceHandle*> resources;
};

SharedConnectionProjection build_shared_connection_projection(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context);
// The same rows, as copies of their own.
ConnectorCatalogContribution build_connection_projection(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context);
std::vector<ConnectorDefinition> build_connector_definitions(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context);
// In each list the first element of an id stays; the rest keep their order.
void dedup_connection_projection(ConnectorCatalogContribution& projection);

}  // namespace nuvra::domain::connectors::catalog
