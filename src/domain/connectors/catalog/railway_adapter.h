// The Railway connector adapter: the Railway provider record and the "app:railway" App
// Connection in the catalog (with the token-type choice and the command-line help), the
// adapter's own token and GraphQL transport, workspaces or projects with their services and
// environments as connection resources, and the connection test. It does not publish.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kRailwayAppId = "app:railway";

struct RailwayAdapterToken {
  std::string token;
  std::string kind;  // "project", "workspace" or "account"
};

std::optional<std::string> railway_config_api_key(const boost::json::value& config);
std::string railway_adapter_endpoint(const boost::json::value& config);
std::string normalize_railway_adapter_token_kind(std::string_view text);
// The legacy key first (as an account token), then the "app:railway" credential.
std::optional<RailwayAdapterToken> resolve_railway_adapter_token(const boost::json::value& config);
Result<boost::json::value> railway_adapter_graphql(std::string_view endpoint,
                                                   const RailwayAdapterToken& token,
                                                   std::string_view document,
                                                   const boost::json::value& variables);
std::vector<records::ResourceHandle> railway_project_resources(const boost::json::value& answer);
std::optional<records::ResourceHandle> railway_workspace_resource(const boost::json::value& item);
ConnectorCatalogContribution railway_adapter_catalog(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_railway_adapter();

}  // namespace nuvra::domain::connectors::catalog
