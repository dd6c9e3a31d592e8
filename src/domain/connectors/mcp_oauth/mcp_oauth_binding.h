// What every MCP OAuth operation applies to a server's reviewed descriptor: the binding of a
// connection id to its server (with the clean-up of stale descriptors), the client id a
// registration returned, the reviewed context of one connect and its rebuild from a pending
// session, the provider contract, and the dynamic client registration itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/managed_oauth/provider_contract.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::mcp_oauth {

inline constexpr std::size_t kMcpRegistrationReplyLimit = 65'536;

struct McpOAuthBinding {
  std::string server_id;
  std::string connection_id;
  std::string server_name;
  McpOAuthReviewedDescriptor descriptor;
};

// "mcp." and the exact server id; none when no streamable-http server with a matching reviewed
// descriptor has that id. The registry is written back only when stale descriptors were dropped.
Result<std::optional<McpOAuthBinding>> find_mcp_oauth_binding(std::string_view connection_id);

// Stores a registered client id under the server's descriptor while its digest is still the one
// the caller reviewed ("mcp_oauth_review_changed" otherwise, nothing written).
Result<McpOAuthReviewedDescriptor> bind_mcp_oauth_client_id(std::string_view server_id,
                                                            std::string_view expected_digest,
                                                            std::string_view client_id);

Result<McpOAuthConnectionContext> build_mcp_oauth_context(const McpOAuthReviewedDescriptor& d,
                                                          std::string instance_id,
                                                          std::string label,
                                                          std::string redirect_uri,
                                                          std::vector<std::string> scopes);
Result<McpOAuthConnectionContext> mcp_oauth_context_from_session(
    const auth::ConnectionPendingOAuthSession& session);

managed_oauth::ManagedOAuthProviderContract mcp_oauth_provider_contract(
    const McpOAuthConnectionContext& context);

// "mcp_oauth_client_registration_failed:http_<status>:<code>", the code from the reply's
// "error" (letters, digits, "-", "." and "_", at most 64, lower case) or
// "provider_error_unknown".
std::string mcp_registration_http_error(long status, std::string_view body);

// Registers a public client for `redirect_uri` at the descriptor's registration endpoint; the
// trimmed client id, or a bare code.
Result<std::string> register_mcp_oauth_client(const McpOAuthReviewedDescriptor& descriptor,
                                              const std::string& redirect_uri);

}  // namespace nuvra::domain::connectors::mcp_oauth
