// The bearer credential of a remote MCP server at the moment of a call: an OAuth access token of
// the connection "mcp.<id>" when the registry holds a reviewed descriptor for the server, else
// a static token of the connection "mcp-token.<id>" saved for the origin the server still has.
// Both live in the connection auth registry and its vault, never in `servers.json`; nothing
// here returns, logs or audits a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {

inline constexpr std::string_view kStaticTokenProvider = "mcp-static-token";
inline constexpr std::string_view kStaticTokenAuthKind = "api_key";
inline constexpr std::size_t kStaticTokenMaxBytes = 4096;

std::string mcp_oauth_instance_id(std::string_view server_id);         // "mcp.<id>"
std::string mcp_static_token_instance_id(std::string_view server_id);  // "mcp-token.<id>"

// An error text, no credential, or the trimmed token (never empty).
Result<std::optional<std::string>> resolve_mcp_server_credentials(const McpRegistry& registry,
                                                                  const McpServer& server);
Result<std::optional<std::string>> resolve_mcp_static_token(const McpServer& server);

// "oauth" or "api_key" for a streamable-http server whose credential resolves now; none for
// other transports, no credential or a failed resolution.
std::optional<std::string> connection_auth_kind_label(const McpRegistry& registry,
                                                      const McpServer& server);

// The last successful test recorded a credential kind and that kind no longer resolves.
bool mcp_credential_missing(const McpRegistry& registry, const McpServer& server);

// Disconnects "mcp-token.<id>" and drops its secret; failures are dropped.
void clear_mcp_static_token(std::string_view server_id);

// What the interface is told of one remote server's credential.
struct McpAccessEntry {
  bool oauth = false;                     // a reviewed OAuth descriptor is stored
  std::optional<std::string> credential;  // the kind that resolves now
  bool credential_missing = false;
};
NUVRA_RECORD(McpAccessEntry, "McpAccessEntry", field("oauth", &T::oauth),
             field("credential", &T::credential),
             field("credentialMissing", &T::credential_missing))

// Server id -> entry for every streamable-http server, in registry order.
Result<OrderedMap<McpAccessEntry>> mcp_server_access();

// Saves (true) or clears (false) the static token of a remote server.
Result<bool> set_mcp_static_token(std::string_view server_id,
                                  const std::optional<std::string>& token);
// Whether a usable token is saved for the server's current origin.
Result<bool> mcp_static_token_configured(std::string_view server_id);

}  // namespace nuvra::domain::mcp
