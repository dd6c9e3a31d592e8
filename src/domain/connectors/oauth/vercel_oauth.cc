// Vercel through the broker; the broker's own messages are logged, never shown.
#include "domain/connectors/oauth/vercel_oauth.h"

#include <cstdlib>

#include <boost/json.hpp>

#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {

namespace {
constexpr std::string_view kLogTarget = "nuvra::connectors::vercel_oauth";
}  // namespace

std::string vercel_api_base_url() {
  const char* v = std::getenv("NUVRA_ENDPOINT_VERCEL_API");
  std::string base = v && !is_blank(v) ? std::string(trim(v)) : "https://api.vercel.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

boost::json::object vercel_managed_pending_context(const VercelAdapterContext& context) {
  return broker_pending_session_context(context.endpoints, context.redirect_uri);
}

OAuthAdapterResult<std::string> vercel_managed_authorization_url(
    const auth::ConnectionPendingOAuthSession& session, const VercelAdapterContext& context,
    const std::vector<std::string>& scopes) {
  auto url = build_oauth_broker_start_url(session, context.endpoints, context.redirect_uri, scopes);
  if (!url) {
    return adapter_error(OAuthAdapterError::kMissingPrerequisite,
                         "Vercel authorization URL is not available.");
  }
  return std::move(*url);
}

OAuthAdapterResult<OAuthTokenGrant> exchange_vercel_authorization_code(
    const VercelAdapterContext& context, const std::string& code,
    const auth::ConnectionPendingOAuthSession& session) {
  auto grant =
      exchange_oauth_broker_code(context.endpoints,
                                 BrokerCodeExchange{code, session.state_nonce, session.session_id,
                                                    session.instance_id, context.redirect_uri},
                                 vercel_api_base_url());
  if (!grant) {
    NUVRA_LOG_WARN(kLogTarget, "[vercel-oauth] exchange failed: {}", grant.error());
    return adapter_error(OAuthAdapterError::kAuthorizationFailed,
                         "Vercel authorization could not be completed.");
  }
  return std::move(*grant);
}

OAuthAdapterResult<OAuthTokenGrant> refresh_vercel_authorization(
    const VercelAdapterContext& context, const auth::ConnectionSecretValue& secret) {
  if (!secret.refresh_token || is_blank(*secret.refresh_token)) {
    return adapter_error(OAuthAdapterError::kRefreshFailed,
                         "Vercel authorization needs to be reconnected.");
  }
  auto grant = request_oauth_broker_refresh(trim(*secret.refresh_token), context.endpoints,
                                            vercel_api_base_url());
  if (!grant) {
    NUVRA_LOG_WARN(kLogTarget, "[vercel-oauth] refresh failed: {}", grant.error());
    return adapter_error(OAuthAdapterError::kRefreshFailed,
                         "Vercel authorization could not be refreshed.");
  }
  return std::move(*grant);
}

}  // namespace nuvra::domain::connectors::oauth
