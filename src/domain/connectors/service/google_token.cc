// The Google connection's access token for the Gmail and Google Workspace branches.
#include "domain/connectors/service/google_token.h"

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/google_oauth.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {

namespace bj = boost::json;

Result<std::optional<std::string>> ensure_google_access_token(const ConnectionActionEnv& env,
                                                              const std::string& instance_id) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auto loaded, auth::load_connection_auth_state(location, instance_id));
  // Never connected: nothing to refresh.
  if (!loaded) return std::optional<std::string>();
  const auth::ConnectionAuthState& state = loaded->state;
  if (state.lifecycle_state == auth::ConnectionLifecycleState::kConnected) {
    if (state.connector_id == "google" && loaded->secret && loaded->secret->access_token &&
        !is_blank(*loaded->secret->access_token)) {
      return std::optional<std::string>(std::string(trim(*loaded->secret->access_token)));
    }
    return std::optional<std::string>();
  }
  // Gmail's instance shares this one's token; only the Google connection itself refreshes.
  if (instance_id != kGoogleConnectionInstance) return std::optional<std::string>();

  // Begin, commit and failure each hold the registry lock; the exchange between them does not.
  NUVRA_TRY_LET(auth::ConnectionAuthMaterial material,
                auth::begin_connection_token_refresh(location, instance_id));
  const auto give_up = [&](const std::string& text) {
    (void)auth::record_connection_refresh_failure(location, instance_id, material.generation, text,
                                                  auth::is_permanent_oauth_refresh_error(text));
    return fail(text);
  };
  if (material.connector_id != "google") {
    return give_up("Google OAuth connection has a different connector");
  }
  if (!material.secret.refresh_token || is_blank(*material.secret.refresh_token)) {
    return give_up("Google OAuth 缺少 refresh token，请重新连接 Google Drive。");
  }
  bj::value config_value = bj::object();
  if (env.load_config) {
    auto config = env.load_config(false);
    if (!config) return give_up(config.error());
    config_value = std::move(*config);
  }
  auto client =
      oauth::resolve_google_oauth_client(config_value, std::nullopt, std::nullopt, material.secret);
  if (!client) return give_up(client.error().text());
  auto grant = oauth::refresh_google_oauth_token(std::string(trim(*material.secret.refresh_token)),
                                                 *client, material.snapshot.scopes);
  if (!grant) return give_up(grant.error().text());
  auth::TokenRefreshResult refreshed{oauth::grant_facts(*grant), grant->secret, "google"};
  refreshed.secret.oauth_client_id = client->client_id;
  refreshed.secret.oauth_client_secret = client->client_secret;
  NUVRA_TRY(
      auth::commit_connection_token_refresh(location, instance_id, material.generation, refreshed));
  if (!grant->secret.access_token || is_blank(*grant->secret.access_token)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(trim(*grant->secret.access_token)));
}

}  // namespace nuvra::domain::connectors::service
