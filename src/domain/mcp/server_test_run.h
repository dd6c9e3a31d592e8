// The test of one configured server: start or connect, handshake, one page each of tools,
// resources and prompts, close; the result is returned and stored as the server's last test
// when the server was not edited meanwhile. An "sse" server that answers the probe as
// Streamable HTTP is switched to it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::domain::mcp {

inline constexpr std::chrono::seconds kStdioTestLimit{120};
inline constexpr std::chrono::seconds kRemoteTestLimit{15};
inline constexpr std::chrono::seconds kTestStartTimeout{90};
inline constexpr std::size_t kInstructionsChars = 2048;
inline constexpr std::string_view kTruncatedMarker = "\u2026 [truncated]";

// The command body: lookup, optional switch from sse, credential, test, record.
Result<McpTestResult> mcp_test_server(std::string_view server_id);

struct McpTestFailure {
  std::string code;
  std::string message;
};
// The success fields, or the failure; measures and stores nothing.
std::expected<McpTestResult, McpTestFailure> test_mcp_server(
    const McpServer& server, const std::optional<std::string>& bearer_token,
    std::chrono::seconds limit);

// Trimmed, redacted, cut to 2,048 characters with the marker; none when blank.
std::optional<std::pair<std::string, bool>> summarize_mcp_instructions(
    const std::optional<std::string>& instructions);

// "missing" (no keys), "complete" ("type" is "object"), else "partial".
std::string schema_completeness(const boost::json::value& schema);
McpToolInfo mcp_tool_info_from_tool(const boost::json::value& tool, const std::string& tested_at);

// Stores the result when the server is still there with the launch fingerprint and URL the
// test used; the result as stored (a failure may inherit the earlier tools).
Result<McpTestResult> record_mcp_test_result(const McpServer& tested, McpTestResult result);

}  // namespace nuvra::domain::mcp
