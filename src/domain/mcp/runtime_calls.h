// The runtime's door to one server for one request: look the server up by id or name, refuse a
// disabled one and a plugin-owned one whose plugin is not admitted, resolve a remote server's
// credential and run the pooled call under an overall limit (65 s a stdio tool call, 50 s a
// stdio read, 30 s and 15 s for remote servers). Failures are classified into a short code;
// successes are projected with their images saved and their size held to a byte budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {

inline constexpr std::uint64_t kDefaultResultBudget = 16'384;
inline constexpr std::uint64_t kMinResultBudget = 1'024;
inline constexpr std::uint64_t kMaxResultBudget = 131'072;

struct McpRuntimeToolCallInput {
  std::string server_id;
  std::string tool_name;
  std::optional<boost::json::value> arguments;
  std::optional<std::uint64_t> max_bytes;
};
NUVRA_RECORD(McpRuntimeToolCallInput, "McpRuntimeToolCallInput", field("serverId", &T::server_id),
             field("toolName", &T::tool_name), field("arguments", &T::arguments),
             field("maxBytes", &T::max_bytes))

struct McpRuntimeResourceReadInput {
  std::string server_id;
  std::optional<std::string> resource_uri;
  std::optional<std::uint64_t> max_bytes;
};
NUVRA_RECORD(McpRuntimeResourceReadInput, "McpRuntimeResourceReadInput",
             field("serverId", &T::server_id), field("resourceUri", &T::resource_uri),
             field("maxBytes", &T::max_bytes))

struct McpRuntimeCallResult {
  std::string server_id;
  std::string action;
  std::optional<std::string> tool_name;
  std::optional<std::string> resource_uri;
  bool success = false;
  boost::json::value result_json;  // null when failed or redacted
  std::vector<std::string> image_paths;
  std::string result_summary;
  bool truncated = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  boost::json::value evidence;
  std::string executed_at;
};
NUVRA_RECORD(McpRuntimeCallResult, "McpRuntimeCallResult", field("serverId", &T::server_id),
             field("action", &T::action), field("toolName", &T::tool_name),
             field("resourceUri", &T::resource_uri), field("success", &T::success),
             field("resultJson", &T::result_json), field("imagePaths", &T::image_paths),
             field("resultSummary", &T::result_summary), field("truncated", &T::truncated),
             field("errorCode", &T::error_code), field("error", &T::error),
             field("evidence", &T::evidence), field("executedAt", &T::executed_at))

Result<boost::json::value> run_mcp_runtime_tool_call(
    std::string_view server_ref, std::string_view tool_name,
    const std::optional<boost::json::value>& arguments);
Result<boost::json::value> run_mcp_runtime_resource_read(
    std::string_view server_ref, const std::optional<std::string>& resource_uri);

// "unsupported_runtime_transport", "timeout", "disabled", "not_found" or "mcp_runtime_error".
std::string mcp_runtime_error_code(std::string_view error);
McpRuntimeCallResult classify_mcp_runtime_error(std::string_view server_id, std::string_view action,
                                                const std::optional<std::string>& tool_name,
                                                const std::optional<std::string>& resource_uri,
                                                std::string_view error,
                                                std::string_view executed_at);
// Saves the images and applies the budget (16,384 by default, clamped to 1,024..131,072).
McpRuntimeCallResult project_mcp_runtime_result(std::string_view server_id, std::string_view action,
                                                const std::optional<std::string>& tool_name,
                                                const std::optional<std::string>& resource_uri,
                                                boost::json::value result,
                                                std::optional<std::uint64_t> max_bytes,
                                                std::string_view executed_at);
std::uint64_t mcp_result_budget(std::optional<std::uint64_t> max_bytes);

// The bodies of the two invoke commands: the checks of the handler, the run, then the
// classified failure or the projected success.
Result<McpRuntimeCallResult> mcp_runtime_tool_call_command(const McpRuntimeToolCallInput& input);
Result<McpRuntimeCallResult> mcp_runtime_resource_read_command(
    const McpRuntimeResourceReadInput& input);

}  // namespace nuvra::domain::mcp
