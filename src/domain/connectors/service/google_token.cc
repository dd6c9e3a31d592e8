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
  if (!loaded) return std::optional<std::string>();
  const auth::ConnectionAuthState& state = loaded->state;
  const bool expired = state.auth && auth::is_timestamp_expired(state.auth->expires_at);
  if (state.lifecycle_state == auth::ConnectionLifecycleState::kConnected && !expired &&
      loaded->secret && loaded->secret->access_token && !is_blank(*loaded->secret->access_token)) {
    return std::optional<std::string>(std::string(trim(*loaded->secret->access_token)));
  }
  const bool refreshable = state.lifecycle_state == auth::ConnectionLifecycleState::kTokenExpired ||
                           state.lifecycle_state == auth::ConnectionLifecycleState::kConnected;
  if (!refreshable || !state.auth || !state.auth->secret_ref) return std::optional<std::string>();

  NUVRA_TRY_LET(auth::ConnectionAuthMaterial material,
                auth::begin_connection_token_refresh(location, instance_id));
  const auto give_up = [&](const std::string& text) {
    (void)auth::record_connection_refresh_failure(location, instance_id, material.generation, text,
                                                  false);
    return fail(text);
  };
  if (material.connector_id != "google") {
    return give_up("Google OAuth connection has a different connector");
  }
  if (!material.secret.refresh_token || is_blank(*material.secret.refresh_token)) {
    return give_up("Google OAuth 缺少 refresh token，请重新连接 Google Drive。");
  }
  auto config = env.load_config ? env.load_config(false)
                                : std::expected<bj::value, std::string>(bj::object());
  const bj::value config_value = config ? std::move(*config) : bj::value(bj::object());
  auto client =
      oauth::resolve_google_oauth_client(config_value, std::nullopt, std::nullopt, material.secret);
  if (!client) return give_up(client.error().text());
  auto grant = oauth::refresh_google_oauth_token(*material.secret.refresh_token, *client,
                                                 material.snapshot.scopes);
  if (!grant) return give_up(grant.error().text());
  NUVRA_TRY(auth::commit_connection_token_refresh(
      location, instance_id, material.generation,
      auth::TokenRefreshResult{oauth::grant_facts(*grant), grant->secret}));
  if (!grant->secret.access_token || is_blank(*grant->secret.access_token)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(*grant->secret.access_token);
}

}  // namespace nuvra::domain::connectors::service
