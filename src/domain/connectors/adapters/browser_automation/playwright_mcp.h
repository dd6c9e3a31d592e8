// The Playwright MCP browser provider: the registered server's readiness, the one tool call a
// browser action maps to, and the route that would carry it. Direct tool invocation is not
// available, so the provider only prepares and reports the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

struct PlaywrightMcpCall {
  std::string server_instance_id;
  std::string server_id;
  std::string tool_name;
  std::string tool_path;
  boost::json::object arguments;
  std::uint64_t timeout_ms = 0;
};

// Only the three single-string selectors count, not the lists.
bool is_playwright_mcp_provider(const boost::json::value& input);

boost::json::object playwright_mcp_readiness(const mcp::McpRegistryProjection& registry);
// The readiness of the registry on disk (an absent file is an empty registry).
Result<boost::json::object> load_playwright_mcp_readiness();
// The readiness object when `ready`, else the "playwright_mcp_not_ready: ..." text.
Result<boost::json::object> require_playwright_mcp_ready();
// The readiness for reports: never fails (an unreadable registry reads as empty).
boost::json::object playwright_mcp_live_readiness();

Result<PlaywrightMcpCall> build_playwright_mcp_call(std::string_view capability_id,
                                                    const boost::json::value& input);
Result<records::ResolvedConnectionRoute> resolve_playwright_tool_route(
    const records::ResolvedConnectionRoute& route, const PlaywrightMcpCall& call);

// The text every prepared call ends with.
std::string playwright_mcp_live_invoke_unavailable(
    const records::ResolvedConnectionRoute& tool_route, const PlaywrightMcpCall& call);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
