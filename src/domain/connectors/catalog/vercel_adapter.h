// The Vercel connector adapter: the Vercel provider record and the "app:vercel" App Connection
// in the catalog (where the user saves a Vercel access token), the token of an instance, Vercel
// teams and projects as connection resources, and the connection test. Publishing itself is
// the deployment client's: this adapter does not act.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kVercelAppId = "app:vercel";

std::optional<std::string> vercel_config_api_key(const boost::json::value& config);
std::string vercel_adapter_base_url(const boost::json::value& config);
bool has_connected_vercel_connection(const auth::ConnectionAuthRegistry& registry,
                                     std::string_view auth_kind);
// The legacy key is the fallback of "app:vercel" alone.
Result<std::string> resolve_vercel_api_token(std::string_view instance_id,
                                             const boost::json::value& config);
std::optional<records::ResourceHandle> vercel_team_resource(const boost::json::value& item,
                                                            std::string_view instance_id);
std::optional<records::ResourceHandle> vercel_project_resource(const boost::json::value& item,
                                                               std::string_view instance_id);
ConnectorCatalogContribution vercel_adapter_catalog(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_vercel_adapter();

}  // namespace nuvra::domain::connectors::catalog
