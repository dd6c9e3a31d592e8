// Calling one tool and reading one resource (or listing the resources) of a configured server:
// stdio servers through the session pool under fixed limits (30 s to start, 30 s a tool call,
// 15 s a read), Streamable HTTP servers in a session of their own for the one request, SSE
// refused. Stdio errors carry the server's last log lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/mcp/mcp_client.h"
#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::domain::mcp {

inline constexpr std::chrono::seconds kPoolStartTimeout{30};
inline constexpr std::chrono::seconds kPoolToolCallTimeout{30};
inline constexpr std::chrono::seconds kPoolResourceTimeout{15};

// The tool-call object {"serverId","serverName","action":"tool.call","toolName","result"}.
// `overall` is the caller's own limit around the whole call (none: only the fixed ones).
Result<boost::json::value> call_mcp_tool_pooled(const McpServer& server, std::string_view tool,
                                                const std::optional<boost::json::value>& arguments,
                                                const std::optional<std::string>& bearer_token,
                                                McpDeadline overall = {});

// The resource-read object (a URI given) or the resource-list object (none).
Result<boost::json::value> read_mcp_resource_pooled(const McpServer& server,
                                                    const std::optional<std::string>& uri,
                                                    const std::optional<std::string>& bearer_token,
                                                    McpDeadline overall = {});

// Why a peer operation gave no object: its text, and whether its limit ran out.
struct McpPeerOpFailure {
  std::string text;
  bool timed_out = false;
};

std::expected<boost::json::value, McpPeerOpFailure> call_tool_on_mcp_peer(
    McpPeer& peer, const McpServer& server, std::string_view tool,
    const std::optional<boost::json::value>& arguments, McpDeadline deadline);
std::expected<boost::json::value, McpPeerOpFailure> read_resource_on_mcp_peer(
    McpPeer& peer, const McpServer& server, const std::optional<std::string>& uri,
    McpDeadline deadline);

// The trimmed, non-empty texts of the text contents, joined with line feeds.
std::string resource_plain_text(const boost::json::value& contents);

}  // namespace nuvra::domain::mcp
