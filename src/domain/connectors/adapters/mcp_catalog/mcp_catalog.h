// The MCP adapter ("mcp"): one connector with the generic tool and resource actions, the
// registry instance "mcp:registry", an OAuth app instance per server whose reviewed descriptor
// still matches it, and resources for each server, discovered tool and resource collection.
// It reads the registry and the connection auth registry and changes neither.
#pragma once

#include <memory>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::adapters::mcp_catalog {

catalog::ConnectorCatalogContribution mcp_catalog(const catalog::ProjectionContext& context);
std::unique_ptr<catalog::ConnectorAdapter> make_mcp_adapter();

}  // namespace nuvra::domain::connectors::adapters::mcp_catalog
