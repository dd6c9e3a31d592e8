// The managed Vercel connection: always through the product's OAuth broker. The pending
// context, the authorization URL, the code exchange and the refresh, each failure one fixed
// sentence so no broker detail reaches the user.
#pragma once

#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "domain/connectors/oauth/oauth_http.h"

namespace nuvra::domain::connectors::oauth {

// The Vercel REST API base (NUVRA_ENDPOINT_VERCEL_API), the grant's base when the broker names
// none.
std::string vercel_api_base_url();

struct VercelAdapterContext {
  std::string redirect_uri;
  OAuthBrokerEndpoints endpoints;
};

boost::json::object vercel_managed_pending_context(const VercelAdapterContext& context);
OAuthAdapterResult<std::string> vercel_managed_authorization_url(
    const auth::ConnectionPendingOAuthSession& session, const VercelAdapterContext& context,
    const std::vector<std::string>& scopes);
OAuthAdapterResult<OAuthTokenGrant> exchange_vercel_authorization_code(
    const VercelAdapterContext& context, const std::string& code,
    const auth::ConnectionPendingOAuthSession& session);
OAuthAdapterResult<OAuthTokenGrant> refresh_vercel_authorization(
    const VercelAdapterContext& context, const auth::ConnectionSecretValue& secret);

}  // namespace nuvra::domain::connectors::oauth
