// Runtime calls, their failure records and the projection of their results.
#include "domain/mcp/runtime_calls.h"

#include <boost/json.hpp>

#include "domain/mcp/admission.h"
#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/pooled_calls.h"
#include "domain/mcp/result_images.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;

namespace {

// Turns a request for one server into a time-limited call and its outcome into one record shape.
// Each command trims its input, notes the time and calls the matching run function, which finds
// the server, obtains a token where the transport needs one and passes both to the pooled call.
// The outcome then goes to the classifier or to the projector. Errors travel between these steps
// as text, and the error code is read back out of that text, so rewording a message can change the
// code a caller sees.
constexpr std::chrono::seconds kStdioToolLimit{65};
// Remote means any transport other than stdio here, so an SSE server gets the remote limits too.
constexpr std::chrono::seconds kRemoteToolLimit{30};
constexpr std::chrono::seconds kStdioReadLimit{50};
constexpr std::chrono::seconds kRemoteReadLimit{15};

// Keeps the whole registry beside the chosen server because resolving credentials takes both.
struct Found {
  McpRegistry registry;
  McpServer server;
};

// By id or by name, whichever matches first in registry order; enabled.
Result<Found> find_runtime_server(std::string_view reference) {
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  const McpServer* match = nullptr;
  for (const McpServer& server : registry.servers) {
    if (server.id == reference || server.name == reference) {
      match = &server;
      break;
    }
  }
  if (!match) return fail("MCP server not found: {}", reference);
  // Checked after the search, not during it: a disabled first match is refused even if a later
  // enabled server answers to the same reference.
  if (!match->enabled) return fail("MCP server is disabled: {}", match->name);
  // Copied while match still points into the local registry, which the next line moves away.
  McpServer server = *match;
  return Found{std::move(registry), std::move(server)};
}

// Only streamable HTTP servers have credentials resolved. For other transports the empty optional
// is a success meaning "no token", not a failure.
Result<std::optional<std::string>> runtime_token(const Found& found) {
  if (found.server.transport != McpTransport::kStreamableHttp) return std::optional<std::string>();
  return resolve_mcp_server_credentials(found.registry, found.server);
}

}  // namespace

Result<bj::value> run_mcp_runtime_tool_call(std::string_view server_ref, std::string_view tool_name,
                                            const std::optional<bj::value>& arguments) {
  NUVRA_TRY_LET(Found found, find_runtime_server(server_ref));
  // Tests the id of the server found, not the caller's reference, so asking by name meets the same
  // check. It runs before credentials are resolved or a session is used.
  if (!matches_plugin_owner_prefix(plugin_state_for_ids({found.server.id}), found.server.id)) {
    return fail("plugin_not_admitted");
  }
  // Trimmed here as well as in the command, since this function can be called directly.
  const std::string tool(trim(tool_name));
  if (tool.empty()) return fail("MCP tool.call is missing toolName");
  NUVRA_TRY_LET(std::optional<std::string> token, runtime_token(found));
  const std::chrono::seconds limit =
      found.server.transport == McpTransport::kStdio ? kStdioToolLimit : kRemoteToolLimit;
  // The clock starts after the lookup and the token, so time spent resolving credentials does not
  // count against the limit.
  const McpDeadline overall = McpDeadline::after(limit);
  auto called = call_mcp_tool_pooled(found.server, tool, arguments, token, overall);
  // Once the deadline has passed, whatever error the call gave is replaced by the timeout text,
  // whose "timed out" later maps to the code "timeout". A call that succeeded is returned even if
  // the deadline has passed by now.
  if (!called && overall.passed()) {
    return fail("MCP tool.call timed out ({}s)", limit.count());
  }
  return called;
}

Result<bj::value> run_mcp_runtime_resource_read(std::string_view server_ref,
                                                const std::optional<std::string>& resource_uri) {
  NUVRA_TRY_LET(Found found, find_runtime_server(server_ref));
  std::optional<std::string> uri;
  // A blank URI is treated as no URI, so the pooled read sees one form of absence.
  if (resource_uri && !trim(*resource_uri).empty()) uri = std::string(trim(*resource_uri));
  NUVRA_TRY_LET(std::optional<std::string> token, runtime_token(found));
  const std::chrono::seconds limit =
      found.server.transport == McpTransport::kStdio ? kStdioReadLimit : kRemoteReadLimit;
  const McpDeadline overall = McpDeadline::after(limit);
  auto read = read_mcp_resource_pooled(found.server, uri, token, overall);
  if (!read && overall.passed()) {
    return fail("MCP resource.read timed out ({}s)", limit.count());
  }
  return read;
}

// Case-sensitive substring tests in which the first hit wins. "SSE ... timed out" gives
// "unsupported_runtime_transport" because SSE is tested before the timeout, and "Not Found" falls
// through to the general code.
std::string mcp_runtime_error_code(std::string_view error) {
  if (error.find("SSE") != std::string_view::npos) return "unsupported_runtime_transport";
  if (error.find("timed out") != std::string_view::npos) return "timeout";
  if (error.find("disabled") != std::string_view::npos) return "disabled";
  if (error.find("not found") != std::string_view::npos) return "not_found";
  return "mcp_runtime_error";
}

namespace {

// Both optional keys are written even when absent, as null, so failure and success evidence share
// the same base keys.
bj::object evidence_head(std::string_view server_id, std::string_view action,
                         const std::optional<std::string>& tool_name,
                         const std::optional<std::string>& resource_uri) {
  bj::object evidence{
      {"adapter", "nuvra.mcp.runtime"}, {"serverId", server_id}, {"action", action}};
  evidence["toolName"] = tool_name ? bj::value(*tool_name) : bj::value(nullptr);
  evidence["resourceUri"] = resource_uri ? bj::value(*resource_uri) : bj::value(nullptr);
  return evidence;
}

}  // namespace

// Builds the failure record without calling anything. result_json and image_paths keep their
// defaults, and the original error text is kept whole beside the derived code.
McpRuntimeCallResult classify_mcp_runtime_error(std::string_view server_id, std::string_view action,
                                                const std::optional<std::string>& tool_name,
                                                const std::optional<std::string>& resource_uri,
                                                std::string_view error,
                                                std::string_view executed_at) {
  McpRuntimeCallResult out;
  out.server_id = std::string(server_id);
  out.action = std::string(action);
  out.tool_name = tool_name;
  out.resource_uri = resource_uri;
  out.success = false;
  out.result_summary = fmt::format("MCP {} failed: {}", action, error);
  out.error_code = mcp_runtime_error_code(error);
  out.error = std::string(error);
  bj::object evidence = evidence_head(server_id, action, tool_name, resource_uri);
  evidence["errorCode"] = *out.error_code;
  out.evidence = std::move(evidence);
  out.executed_at = std::string(executed_at);
  return out;
}

// An explicit 0 is raised to 1,024; it neither lifts the limit nor selects the default.
std::uint64_t mcp_result_budget(std::optional<std::uint64_t> max_bytes) {
  if (!max_bytes) return kDefaultResultBudget;
  return std::clamp(*max_bytes, kMinResultBudget, kMaxResultBudget);
}

McpRuntimeCallResult project_mcp_runtime_result(std::string_view server_id, std::string_view action,
                                                const std::optional<std::string>& tool_name,
                                                const std::optional<std::string>& resource_uri,
                                                bj::value result,
                                                std::optional<std::uint64_t> max_bytes,
                                                std::string_view executed_at) {
  McpRuntimeCallResult out;
  out.server_id = std::string(server_id);
  out.action = std::string(action);
  out.tool_name = tool_name;
  out.resource_uri = resource_uri;
  out.success = true;
  // Done before the size check, so the image paths survive in the record even when the result
  // itself is dropped.
  out.image_paths = persist_mcp_result_images(result);
  const std::uint64_t budget = mcp_result_budget(max_bytes);
  const std::uint64_t bytes = json::write(result).size();
  // Compares the serialized size, and a result of exactly the budget is kept. An oversized one is
  // dropped whole, not cut, leaving result_json null while success stays true.
  if (bytes > budget) {
    out.truncated = true;
    out.result_summary =
        fmt::format("MCP {} completed; result exceeded {} bytes and was redacted.", action, budget);
  } else {
    out.result_json = std::move(result);
    out.result_summary = fmt::format("MCP {} completed.", action);
  }
  bj::object evidence = evidence_head(server_id, action, tool_name, resource_uri);
  // The measured size is recorded in both cases, so a caller can see how large a dropped result
  // was.
  evidence["resultBytes"] = bytes;
  evidence["truncated"] = out.truncated;
  out.evidence = std::move(evidence);
  out.executed_at = std::string(executed_at);
  return out;
}

// Fails in two ways: missing input is an error Result, while a failed run is a normal Result whose
// record has success false. Callers must check both.
Result<McpRuntimeCallResult> mcp_runtime_tool_call_command(const McpRuntimeToolCallInput& input) {
  const std::string server_id(trim(input.server_id));
  const std::string tool(trim(input.tool_name));
  if (server_id.empty() || tool.empty()) {
    return fail("MCP runtime tool call requires serverId and toolName");
  }
  // Taken before the run, so both outcomes carry the time the call began, not when it ended.
  const std::string executed_at = now_rfc3339();
  auto called = run_mcp_runtime_tool_call(server_id, tool, input.arguments);
  if (!called) {
    return classify_mcp_runtime_error(server_id, "tool.call", tool, std::nullopt,
                                      called.error().text(), executed_at);
  }
  return project_mcp_runtime_result(server_id, "tool.call", tool, std::nullopt, std::move(*called),
                                    input.max_bytes, executed_at);
}

Result<McpRuntimeCallResult> mcp_runtime_resource_read_command(
    const McpRuntimeResourceReadInput& input) {
  const std::string server_id(trim(input.server_id));
  if (server_id.empty()) return fail("MCP runtime resource read requires serverId");
  // Normalized before the run so that the record, too, reports a blank URI as null.
  std::optional<std::string> uri;
  if (input.resource_uri && !trim(*input.resource_uri).empty()) {
    uri = std::string(trim(*input.resource_uri));
  }
  const std::string executed_at = now_rfc3339();
  auto read = run_mcp_runtime_resource_read(server_id, uri);
  if (!read) {
    return classify_mcp_runtime_error(server_id, "resource.read", std::nullopt, uri,
                                      read.error().text(), executed_at);
  }
  return project_mcp_runtime_result(server_id, "resource.read", std::nullopt, uri, std::move(*read),
                                    input.max_bytes, executed_at);
}

}  // namespace nuvra::domain::mcp
