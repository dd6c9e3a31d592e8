// The fixed registry of the 22 built-in connector adapters, and the makers of those that read
// subsystems above this library, which the program's wiring installs.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// The built-in adapters in their fixed order: feishu, google, gmail, notion, qdrant,
// vector_store, slack, telegram, channel, codex-apps, mcp, ai-provider, agent-runtime,
// web_search, audio, vercel, railway, custom-api, smtp, database, browser_automation,
// provider_pool. A new list each call.
std::vector<std::unique_ptr<ConnectorAdapter>> built_in_connector_adapters();

// Adapters that read subsystems sitting above this library ("mcp" the MCP OAuth review,
// "agent-runtime" the executor sources, "browser_automation" the browser extension's state): the
// program's wiring installs their makers. An id without an installed maker projects nothing.
using ConnectorAdapterMaker = std::unique_ptr<ConnectorAdapter> (*)();
void install_connector_adapter(std::string_view id, ConnectorAdapterMaker maker);

}  // namespace nuvra::domain::connectors::catalog
