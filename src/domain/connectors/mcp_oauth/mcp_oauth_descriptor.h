// The review of a remote MCP server's OAuth metadata: discovery (protected-resource metadata,
// then the authorization server's), the digest that pins what was received, the rules every
// pinned descriptor keeps, its JSON forms, and the URL rules they share.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::connectors::mcp_oauth {

using mcp::McpOAuthReviewedDescriptor;

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
inline constexpr std::string_view kMcpOAuthCallbackPath = "/connections/mcp/oauth/callback";

// An absolute URL serialised by the rules of the WHATWG parser that matter here: scheme and
// host lower-cased, the scheme's default port dropped, an empty path of a special scheme
// written "/". None when the text is not an absolute URL.
std::optional<std::string> normalize_web_url(std::string_view text);
// Both parse and serialise alike; a text that does not parse equals nothing.
bool urls_equal(std::string_view a, std::string_view b);

// https with a host, or http on 127.0.0.1, localhost or [::1].
bool is_secure_oauth_url(std::string_view url);

// Arrays keep their order; object members are put in ascending byte order of their keys.
boost::json::value canonical_json_value(const boost::json::value& value);
// "sha256:" and the lower-case hex SHA-256 of the compact canonical text of `document`.
std::string mcp_oauth_metadata_digest(const boost::json::value& document);

Status validate_mcp_oauth_descriptor(const McpOAuthReviewedDescriptor& descriptor);

// Ten keys in their order, absent values as null.
boost::json::object mcp_oauth_descriptor_json(const McpOAuthReviewedDescriptor& descriptor);

struct McpOAuthConnectionContext {
  McpOAuthReviewedDescriptor descriptor;
  std::string connection_instance_id;
  std::string display_name;
  std::string redirect_uri;
  std::vector<std::string> requested_scopes;
};
// What the pending session of an MCP connection keeps; never a token.
boost::json::object mcp_oauth_connection_metadata(const McpOAuthConnectionContext& context);

// One GET of the discovery; tests and benchmarks put their own in.
using McpOAuthFetch =
    std::function<utils::http_client::HttpReply(const utils::http_client::HttpRequest&)>;

// Discovery, digest and validation for one MCP server URL; the error is the bare code. Writes
// nothing.
Result<McpOAuthReviewedDescriptor> review_mcp_oauth_descriptor(std::string_view resource_url);
Result<McpOAuthReviewedDescriptor> review_mcp_oauth_descriptor(std::string_view resource_url,
                                                               const McpOAuthFetch& fetch);

// Drops every descriptor whose server is gone, is not streamable HTTP, has no URL or another
// one, or whose descriptor no longer passes the rules.
void prune_mcp_oauth_descriptors(std::map<std::string, McpOAuthReviewedDescriptor>& descriptors,
                                 const std::vector<mcp::McpServer>& servers);

}  // namespace nuvra::domain::connectors::mcp_oauth
