// Connecting a remote MCP server by OAuth: the start (a public client registered once and kept
// in the server's reviewed descriptor, the pending session, the browser) and the callback steps
// on 127.0.0.1:1461 (the session context rebuilt and checked, the claim, the code exchange at
// the pinned token endpoint, the commit). One callback key serves every MCP server.
#pragma once

#include <memory>

#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_binding.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kMcpOAuthKey = "mcp-oauth";
extern const OAuthCallbackEndpoint kMcpCallback;

// The MCP texts; a time-out and an unreadable request are recorded, answered with nothing.
CallbackPolicy mcp_callback_policy();
CallbackSteps mcp_callback_steps(auth::ConnectionPendingOAuthSession session);

Result<ConnectionOAuthStartResult> start_mcp_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input, domain::connectors::mcp_oauth::McpOAuthBinding binding);

}  // namespace nuvra::commands::connectors
