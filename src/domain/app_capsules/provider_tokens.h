// What the Vercel and Railway publishing paths share: where the Railway token comes from and
// which kind it is, the Vercel App Connection's token, the blocking Railway GraphQL transport,
// and small readers of addresses and JSON values. No token ever reaches an error text here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::app_capsules {

struct RailwayAccessToken {
  std::string token;
  std::string kind;          // "project", "workspace" or "account"
  std::string cli_variable;  // "RAILWAY_TOKEN" for a project token, else "RAILWAY_API_TOKEN"
};

std::string normalize_railway_token_kind(std::string_view text);
RailwayAccessToken railway_access_token_from_env(std::string_view token, std::string_view kind);
// RAILWAY_TOKEN, then RAILWAY_API_TOKEN, then the "app:railway" App Connection.
Result<RailwayAccessToken> resolve_railway_access_token();
Result<std::string> resolve_vercel_connection_token(std::string_view instance_id);

// A project token goes in "Project-Access-Token", every other kind as bearer authorization.
std::pair<std::string, std::string> railway_authorization_header(const RailwayAccessToken& token);

// The endpoint in use: RAILWAY_GRAPHQL_URL when set.
std::string railway_graphql_endpoint();
// One POST of {"query", "variables"}; the whole answer, or the transport's text.
Result<boost::json::value> railway_graphql_request(const RailwayAccessToken& token,
                                                   std::string_view document,
                                                   const boost::json::value& variables);

std::optional<std::string> url_host(std::string_view address);
std::string ensure_https_url(std::string_view text);
std::optional<std::string> json_string_at(const boost::json::value& value,
                                          std::string_view pointer);
std::optional<std::string> railway_public_url_in_json(const boost::json::value& value);
std::optional<std::string> railway_deployment_state(const boost::json::value& value);

// An environment variable trimmed; absent when unset, not UTF-8 or blank.
std::optional<std::string> deploy_env_text(const char* name);

// The pauses of the deployment polls; tests count them instead of waiting.
void deploy_sleep(std::chrono::milliseconds pause);
using DeploySleeper = std::function<void(std::chrono::milliseconds)>;
// Returns the previous sleeper; an empty one restores the real sleep.
DeploySleeper set_deploy_sleeper_for_testing(DeploySleeper sleeper);

}  // namespace nuvra::domain::app_capsules
