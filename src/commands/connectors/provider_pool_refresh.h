// Refreshing the OAuth tokens of a provider-pool connection before or after one of its actions:
// through the product cloud's broker when the connection was authorized there, else at the
// provider's own token endpoint as its manifest describes it; committed under the connection's
// auth generation, or recorded as a failure (permanent when a new sign-in is needed).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

// What the provider pool's action proxy knows of the action that needs the refresh.
struct ProviderPoolActionContext {
  std::string instance_id;
  std::string provider_id;  // also the connector id
  std::string display_name;
  std::string action;
  // Searched in this order for the manifest's "auth" block and the client credentials.
  boost::json::value first_document;
  boost::json::value second_document;
  // The action runs on the transient browser runtime: failures get one fixed wording.
  bool transient_browser_runtime = false;
};

struct ProviderRefreshFailure {
  std::string message;
  std::string code;
  bool exhausted = false;
};

struct ProviderRefreshConfig {
  std::string client_id_param = "client_id";
  std::string token_url;
  std::string token_auth_method = "client_secret_post";
  std::string token_request_format = "form";
  std::string scope_separator = " ";
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  // Where a token response keeps its values ("accessTokenPath", ...); null: the usual names.
  boost::json::value token_response_envelope;
};

// "[{code}] {display name} provider-pool action {action}: {message}".
std::string provider_pool_error_text(const ProviderPoolActionContext& context,
                                     const ProviderRefreshFailure& failure);
std::optional<std::string> lookup_provider_credential(const ProviderPoolActionContext& context,
                                                      std::string_view name);
std::expected<ProviderRefreshConfig, ProviderRefreshFailure> build_provider_refresh_config(
    const ProviderPoolActionContext& context);
ProviderRefreshFailure classify_provider_refresh_failure(long status,
                                                         const boost::json::value& body);

// The connection's refreshed secret, or the provider pool's error text.
Result<domain::connectors::auth::ConnectionSecretValue> refresh_provider_pool_oauth(
    const ProviderPoolActionContext& context);
// The same, with the connection's whole refreshed state.
Result<domain::connectors::auth::LoadedConnectionAuth> refresh_provider_pool_connection(
    const ProviderPoolActionContext& context);
// The provider pool executor's refresher (installed by the program's wiring).
Result<domain::connectors::auth::LoadedConnectionAuth> refresh_provider_pool_token(
    const domain::connectors::provider_pool::ConnectionActionRequest& request,
    bool transient_browser_action);

// The provider-pool route of connection_auth_refresh: plain texts before the refresh is opened,
// after it each failure recorded and answered by its code alone.
Result<domain::connectors::auth::ConnectionAuthStatus> refresh_provider_pool_instance(
    const domain::connectors::records::ConnectionInstance& row);

}  // namespace nuvra::commands::connectors
