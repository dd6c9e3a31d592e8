// The shared start of the managed connects (Notion, Vercel, MCP): the provider contract and its
// check, the connection name and id, the pending session and the browser URL; a session whose
// URL cannot be built is used up at once and its attempt recorded as failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/managed_oauth/provider_contract.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

namespace auth = domain::connectors::auth;

struct ManagedConnectionName {
  std::string name;
  std::string connection_id;
};
// "default" unless a non-blank name is asked for; the id is the base, or "<base>:<name>".
Result<ManagedConnectionName> resolve_managed_connection_name(
    std::string_view base_connection_id, const std::optional<std::string>& requested_name);

struct ManagedOAuthStartRequest {
  std::vector<std::string> scopes;
  std::optional<std::string> pkce_verifier;
  std::optional<std::string> connection_name;
};

struct ManagedOAuthSession {
  auth::ConnectionPendingOAuthSession session;
  std::string authorization_url;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

// The three steps in which the members differ.
struct ManagedOAuthMember {
  domain::connectors::managed_oauth::ManagedOAuthProviderContract contract;
  std::function<Result<boost::json::value>()> session_context;
  std::function<Result<std::string>(const auth::ConnectionPendingOAuthSession&)> authorization_url;
};

Result<ManagedOAuthSession> create_managed_oauth_session(
    const auth::ConnectionAuthRegistryLocation& location, const ManagedOAuthMember& member,
    const ManagedOAuthStartRequest& request);
// The MCP member.
Result<ManagedOAuthSession> create_managed_oauth_session(
    const auth::ConnectionAuthRegistryLocation& location,
    const domain::connectors::mcp_oauth::McpOAuthConnectionContext& context,
    const ManagedOAuthStartRequest& request);

// The descriptor's authorization endpoint with the S256 challenge of the session's verifier,
// its state, the client, the redirect, the resource and the scopes appended in that order.
Result<std::string> build_mcp_authorization_url(
    const domain::connectors::mcp_oauth::McpOAuthConnectionContext& context,
    const auth::ConnectionPendingOAuthSession& session);

}  // namespace nuvra::commands::connectors
