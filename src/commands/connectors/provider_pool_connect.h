// Connecting a provider-pool connection by OAuth: the preparation that gathers the manifest's
// OAuth settings, the client and the scopes (refusing before anything is stored), the start on
// the standard path (the user's own client) or through the product's broker, and the callback
// on 127.0.0.1:1460 that runs the token request the manifest describes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "domain/connectors/records/connection_records.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kProviderPoolOAuthKey = "provider-pool:oauth";

struct ProviderPoolOAuthConfig {
  std::string display_name;
  std::string authorization_url;
  std::string token_url;
  std::string token_auth_method = "client_secret_post";
  std::string token_request_format = "form";
  std::vector<std::string> scopes;
  std::string scope_separator = " ";
  std::string client_id;
  std::string client_id_param = "client_id";
  std::optional<std::string> client_secret;
  std::optional<std::string> official_base_url;
  std::optional<std::string> executor_id;
  std::optional<boost::json::value> token_response_envelope;
  std::optional<boost::json::value> authorization_params;
  std::map<std::string, std::string> connection_config;
  bool pkce = false;
};

// The trimmed text of `key`, or "[provider_oauth_manifest_invalid] <name> is missing <key>.".
Result<std::string> required_manifest_oauth_text(const boost::json::value* oauth,
                                                 std::string_view display_name,
                                                 std::string_view key);

Result<ProviderPoolOAuthConfig> prepare_provider_pool_oauth(
    const domain::connectors::records::ConnectionInstance& instance,
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret,
    const std::optional<auth::ConnectionSecretValue>& stored,
    const std::optional<std::vector<std::string>>& scopes,
    const std::map<std::string, std::string>& connection_config);

// "provider_pool_shopify" for the Shopify executor, else "provider_pool_standard".
std::string provider_pool_oauth_runtime_name(const ProviderPoolOAuthConfig& config);
// "managed_oauth" asked for a connector served by the product's own broker.
bool wants_managed_broker_oauth(const ConnectionOAuthStartInput& input,
                                const domain::connectors::records::ConnectionInstance& instance);
// The requested scopes, else the texts at "/auth/oauth/scopes" of the instance's metadata.
std::vector<std::string> managed_provider_oauth_scopes(
    const domain::connectors::records::ConnectionInstance& instance,
    const std::optional<std::vector<std::string>>& requested);
// "shopDomain" of the values, for the Shopify executor only.
std::optional<std::string> shopify_shop_domain_for_executor(
    const std::optional<std::string>& executor_id,
    const std::map<std::string, std::string>& connection_config);
// The first text at "/officialBaseUrl", "/baseUrl", "/apiBaseUrl" of the metadata.
std::optional<std::string> manifest_official_base_url(
    const domain::connectors::records::ConnectionInstance& instance);

Result<std::string> require_callback_code(const std::optional<std::string>& code);
Result<std::string> require_callback_state(const std::optional<std::string>& state);
Result<std::string> require_feishu_access_token(const std::optional<std::string>& token);

CallbackSteps provider_pool_callback_steps(auth::ConnectionPendingOAuthSession session,
                                           ProviderPoolOAuthConfig config);

Result<ConnectionOAuthStartResult> start_provider_pool_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input);

}  // namespace nuvra::commands::connectors
