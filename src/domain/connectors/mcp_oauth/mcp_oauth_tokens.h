// The token calls of an MCP server's OAuth connection: code exchange, refresh and revocation,
// each against the endpoints of the pinned descriptor only, as a public client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "domain/connectors/oauth/oauth_http.h"

namespace nuvra::domain::connectors::mcp_oauth {

using oauth::OAuthAdapterError;
using oauth::OAuthAdapterResult;
using oauth::OAuthTokenGrant;

inline constexpr std::size_t kMcpTokenReplyLimit = 65'536;

struct McpTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::vector<std::string> scopes;
  std::optional<std::uint64_t> expires_in;
};

// What a refresh or a revocation reads of the stored connection.
struct McpRefreshMaterial {
  auth::ConnectionAuthSnapshot snapshot;
  auth::ConnectionSecretValue secret;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The descriptor's client id, trimmed; kind 0 "mcp_oauth_client_registration_required".
OAuthAdapterResult<std::string> registered_mcp_client_id(const McpOAuthReviewedDescriptor& d);

Result<McpTokenResponse> parse_mcp_token_response(
    const boost::json::value& reply, const std::optional<std::string>& previous_refresh_token);
// POST of the form; errors are bare codes.
Result<McpTokenResponse> post_mcp_token_request(
    const std::string& token_endpoint, const FormFields& fields,
    const std::optional<std::string>& previous_refresh_token);
OAuthTokenGrant build_mcp_token_grant(const McpOAuthConnectionContext& context,
                                      McpTokenResponse response,
                                      const std::vector<std::string>& fallback_scopes);

OAuthAdapterResult<OAuthTokenGrant> exchange_mcp_authorization_code(
    const McpOAuthConnectionContext& context, const auth::ConnectionPendingOAuthSession& session,
    const std::string& code);
OAuthAdapterResult<OAuthTokenGrant> refresh_mcp_access_token(
    const McpOAuthConnectionContext& context, const McpRefreshMaterial& material);
// None: no secret is stored.
OAuthAdapterResult<void> revoke_mcp_access_token(const McpOAuthConnectionContext& context,
                                                 const std::optional<McpRefreshMaterial>& material);

}  // namespace nuvra::domain::connectors::mcp_oauth
