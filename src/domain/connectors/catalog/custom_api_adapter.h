// The custom API connector: one connection per HTTP API the user connects
// ("app:custom-api:<n>"), its catalog (one provider record, an entry per connected API and one
// for the next), the app number, and the shape of an API response as an action's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kCustomApiPrefix = "app:custom-api:";

// The number of "app:custom-api:<n>": an unsigned 32-bit decimal, one leading "+" allowed.
std::optional<std::uint32_t> parse_custom_api_app_number(std::string_view app_id);

// Registered under "custom-api", connected, with a snapshot holding a base URL and a secret.
bool custom_api_instance_connected(const auth::ConnectionAuthRegistry& registry,
                                   std::string_view app_id);

ConnectorCatalogContribution build_custom_api_catalog(const ProjectionContext& context);

// {status, ok, contentType, truncated, json | text}.
boost::json::object shape_custom_api_response(std::uint16_t status,
                                              const std::optional<std::string>& content_type,
                                              std::string_view body, bool truncated);

std::unique_ptr<ConnectorAdapter> make_custom_api_adapter();

}  // namespace nuvra::domain::connectors::catalog
