// How every provider-pool OAuth step reads the manifest's "auth" block: the runtime descriptor
// the catalog shows, the authorization URL of a sign-in and the reading of the code exchange's
// token response.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::provider_pool {

inline constexpr std::string_view kProviderPoolRedirectUri =
    "http://localhost:1460/connections/provider-pool/oauth/callback";

boost::json::object describe_provider_oauth_runtime(const boost::json::value& manifest);

// What the sign-in start plans for one provider-pool sign-in (the fields read here).
struct ProviderOAuthStartPlan {
  std::string app_display_name;
  std::string authorization_url;
  std::vector<std::string> requested_scopes;
  std::string scope_separator = " ";
  std::string client_id;
  std::string client_id_param = "client_id";
  std::optional<std::string> client_secret;
  std::optional<std::string> base_url;
  std::optional<std::string> executor_id;
  boost::json::value token_response_envelope;
  boost::json::value authorization_params;
};

Result<std::string> build_provider_authorization_url(const ProviderOAuthStartPlan& plan,
                                                     std::string_view state,
                                                     std::string_view redirect_uri,
                                                     std::optional<std::string_view> challenge);

struct ProviderOAuthTokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;
  std::string token_type;
  std::vector<std::string> scopes;
  std::optional<std::string> base_url;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  std::string app_display_name;
};

// For a 2xx answer only.
Result<ProviderOAuthTokenSet> parse_provider_oauth_exchange_response(
    const ProviderOAuthStartPlan& plan, const boost::json::value& body);

// Granted scopes: the text split on the separator, pieces trimmed, empty ones dropped (an empty
// separator keeps the whole text as one scope).
std::vector<std::string> split_provider_scopes(std::string_view text, std::string_view separator);

// RFC 3339 in UTC, "+00:00", with as many fraction digits as the value needs (0, 3, 6 or 9).
std::string provider_pool_time_text(std::int64_t seconds, std::uint32_t nanos);

}  // namespace nuvra::domain::connectors::provider_pool
