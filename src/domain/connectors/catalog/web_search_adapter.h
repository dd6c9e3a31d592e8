// The "web_search" adapter: one catalog row and app entry "app:<backend>" per web search backend
// (Tavily's row comes from the provider pool), with its credential source, and the check of a
// web search connection.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// A connected API-key entry of the backend under `key` with a secret reference.
bool web_search_secret_saved(const auth::ConnectionAuthRegistry& registry, std::string_view key,
                             std::string_view backend_id);

ConnectorCatalogContribution build_web_search_catalog(const ProjectionContext& context);
// None for a connection whose connector is no web search backend.
std::optional<records::ConnectionTestResult> check_web_search_connection(
    const ProjectionContext& context, const records::ConnectionInstance& instance);

std::unique_ptr<ConnectorAdapter> make_web_search_adapter();

}  // namespace nuvra::domain::connectors::catalog
