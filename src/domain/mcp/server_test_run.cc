// The server test and its recording.
#include "domain/mcp/server_test_run.h"

#include <boost/json.hpp>

#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/stdio_pool.h"
#include "domain/mcp/stdio_session.h"
#include "domain/mcp/streamable_http.h"
#include "utils/logging.h"
#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;

// The flag in the pair tells whether the text was cut. Absent and blank instructions both give
// nullopt, so the caller leaves its fields at their defaults.
std::optional<std::pair<std::string, bool>> summarize_mcp_instructions(
    const std::optional<std::string>& instructions) {
  if (!instructions) return std::nullopt;
  const std::string_view trimmed = trim(*instructions);
  if (trimmed.empty()) return std::nullopt;
  // Redaction comes before the cut, because a secret cut in half might no longer be recognized and
  // its first part would be kept.
  std::string redacted = redact_secrets_and_truncate(trimmed);
  // The limit applies to the redacted text and counts characters, not bytes. 2,048 characters are
  // returned whole; of 2,049 the first 2,048 are kept and the marker is added, so a cut text is
  // longer than the limit.
  if (char_count(redacted) <= kInstructionsChars) return std::make_pair(std::move(redacted), false);
  std::string cut(truncate_chars(redacted, kInstructionsChars));
  cut += kTruncatedMarker;
  return std::make_pair(std::move(cut), true);
}

std::string schema_completeness(const bj::value& schema) {
  const bj::object* object = schema.if_object();
  if (!object || object->empty()) return "missing";
  const bj::value* type = object->if_contains("type");
  // The type must be the string itself: {"type":["object"]} and {"properties":{}} are both
  // "partial".
  if (type && type->is_string() && type->get_string() == "object") return "complete";
  return "partial";
}

// The tool must be an object with a string "name", which is read here without a check; list_server
// tests both before it calls. The other members are optional.
McpToolInfo mcp_tool_info_from_tool(const bj::value& tool, const std::string& tested_at) {
  McpToolInfo info;
  const bj::object& object = tool.get_object();
  info.name = std::string(object.at("name").get_string());
  if (const bj::value* d = object.if_contains("description"); d && d->is_string()) {
    info.description = std::string(d->get_string());
  }
  if (const bj::value* schema = object.if_contains("inputSchema")) info.input_schema = *schema;
  if (const bj::value* a = object.if_contains("annotations"); a && a->is_object()) {
    // A hint that is missing or not a boolean stays empty, so "not stated" can be told from an
    // explicit false.
    auto hint = [&](std::string_view key) -> std::optional<bool> {
      const bj::value* v = a->get_object().if_contains(key);
      if (v && v->is_bool()) return v->get_bool();
      return std::nullopt;
    };
    info.read_only_hint = hint("readOnlyHint");
    info.destructive_hint = hint("destructiveHint");
    info.idempotent_hint = hint("idempotentHint");
    info.open_world_hint = hint("openWorldHint");
  }
  // Judges the schema stored above, so it has to follow that assignment.
  info.schema_completeness = schema_completeness(info.input_schema);
  info.last_validated_at = tested_at;
  return info;
}

namespace {

// Null covers a failed request, a reply that is not an object, and a missing or non-array member.
// An empty array is not null, so a server with no tools is not taken for a failed listing. The
// pointer leads into the reply, which must outlive it.
const bj::array* listed(const McpReply& reply, std::string_view key) {
  if (!reply) return nullptr;
  const bj::object* object = reply->if_object();
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_array() : nullptr;
}

bool timed_out(const McpReply& reply) {
  return !reply && reply.error().kind == McpRequestFailure::Kind::kTimedOut;
}

// Names the limit of the whole test, not the time left for the step that ran out, so a remote test
// reports 15s even when its last request had only one second.
std::unexpected<McpTestFailure> whole_test_timeout(std::chrono::seconds limit) {
  return std::unexpected(
      McpTestFailure{"timeout", "Connection timed out (" + std::to_string(limit.count()) + "s)"});
}

// The three listings and the success fields; the session is closed by the caller.
std::expected<McpTestResult, McpTestFailure> list_server(McpPeer& peer, const McpServerInfo& info,
                                                         McpDeadline deadline,
                                                         std::chrono::seconds limit,
                                                         std::string_view success_target,
                                                         std::string_view success_prefix) {
  McpTestResult result;
  // Success is set before the listings: once the handshake is done, only a timeout turns the test
  // into a failure. A listing refused for another reason leaves its list or count at the default.
  result.success = true;
  result.server_name = info.name;
  result.server_version = info.version;
  result.protocol_version = info.protocol_version;
  if (auto summary = summarize_mcp_instructions(info.instructions)) {
    result.instructions = std::move(summary->first);
    result.instructions_truncated = summary->second;
  }
  // Taken before the tools are read, since each tool carries the same time as its last validation.
  result.tested_at = now_rfc3339();
  McpReply tools = peer.request("tools/list", std::nullopt, deadline);
  // The three requests share one deadline. When it runs out, the whole result is dropped, even
  // tools that were already listed.
  if (timed_out(tools)) return whole_test_timeout(limit);
  if (const bj::array* list = listed(tools, "tools")) {
    for (const bj::value& tool : *list) {
      const bj::object* object = tool.if_object();
      const bj::value* name = object ? object->if_contains("name") : nullptr;
      // An entry without a string name is left out, and the rest of the list is still used.
      if (!name || !name->is_string()) continue;
      result.tools.push_back(mcp_tool_info_from_tool(tool, result.tested_at));
    }
  } else if (log::enabled(log::Level::kWarn, kMcpLogTarget)) {
    // Two cases end here: a reply without a "tools" array, and a request that failed with a
    // message of its own.
    NUVRA_LOG_WARN(kMcpLogTarget, "[MCP] Failed to list tools: {}",
                   tools ? std::string("Unexpected response type") : tools.error().message);
  }
  McpReply resources = peer.request("resources/list", std::nullopt, deadline);
  if (timed_out(resources)) return whole_test_timeout(limit);
  if (const bj::array* list = listed(resources, "resources")) result.resources_count = list->size();
  McpReply prompts = peer.request("prompts/list", std::nullopt, deadline);
  if (timed_out(prompts)) return whole_test_timeout(limit);
  if (const bj::array* list = listed(prompts, "prompts")) result.prompts_count = list->size();
  NUVRA_LOG_INFO(success_target, "[MCP] {} test succeeded: tools={}, resources={}, prompts={}",
                 success_prefix, result.tools.size(), result.resources_count, result.prompts_count);
  return result;
}

}  // namespace

std::expected<McpTestResult, McpTestFailure> test_mcp_server(
    const McpServer& server, const std::optional<std::string>& bearer_token,
    std::chrono::seconds limit) {
  // The clock starts before the connection, so start and handshake use up the same limit as the
  // listings. A stdio server that takes 40 of its 120 seconds to start leaves 80 for the three
  // requests.
  const McpDeadline deadline = McpDeadline::after(limit);
  switch (server.transport) {
    case McpTransport::kSse:
      // No connection is attempted for SSE. mcp_test_server has already switched servers that
      // answer the probe, so those arrive here as Streamable HTTP.
      return std::unexpected(McpTestFailure{
          "sse_test_unsupported",
          "Protocol-level tests for SSE MCP servers are not supported yet. Verify the URL manually "
          "or use Streamable HTTP."});
    case McpTransport::kStreamableHttp: {
      if (!server.url) {
        return std::unexpected(
            McpTestFailure{"missing_url", "Streamable HTTP server is missing the url field"});
      }
      auto session = open_streamable_http_session(*server.url, bearer_token, deadline);
      if (!session) {
        // Once the deadline has passed, the failure is reported as the test's timeout instead of
        // the connection error it showed up as.
        if (deadline.passed()) return whole_test_timeout(limit);
        return std::unexpected(McpTestFailure{session.error().code, session.error().message});
      }
      // The result is held until the session is closed, so the close also happens when a listing
      // timed out.
      auto result = list_server(**session, (*session)->server_info(), deadline, limit,
                                kStreamableHttpLogTarget, "Streamable HTTP");
      (*session)->close();
      return result;
    }
    case McpTransport::kStdio:
      break;
  }
  auto session = start_mcp_stdio_session(kTestStartTimeout, server);
  if (!session) {
    return std::unexpected(McpTestFailure{session.error().code, session.error().message});
  }
  auto result =
      list_server(*session->service, session->server_info, deadline, limit, kMcpLogTarget, "stdio");
  // Runs after success and timeout alike: the service is cancelled first, then the process is
  // given back.
  session->service->cancel();
  release_mcp_process(session->process);
  return result;
}

Result<McpTestResult> record_mcp_test_result(const McpServer& tested, McpTestResult result) {
  McpTestResult stored;
  NUVRA_TRY(update_mcp_registry([&](McpRegistry& registry) -> Result<RegistryWrite> {
    McpServer* server = nullptr;
    for (McpServer& candidate : registry.servers) {
      if (candidate.id == tested.id) {
        server = &candidate;
        break;
      }
    }
    // The test ran on a copy, without holding the registry. A server that is gone or now differs
    // in launch fingerprint or URL must not get a result that belongs to other settings; the
    // caller still receives it, but nothing is saved.
    if (!server || mcp_launch_fingerprint(*server) != mcp_launch_fingerprint(tested) ||
        server->url != tested.url) {
      stored = result;  // edited or removed while the test ran
      return RegistryWrite::kKeep;
    }
    // A failure without tools takes over those of the last result. If the earlier test found five
    // tools, the stored failure still lists five with success false. Instructions are inherited
    // only if the failure has none, and their truncation flag moves with them.
    if (!result.success && result.tools.empty() && server->last_test_result &&
        !server->last_test_result->tools.empty()) {
      result.tools = server->last_test_result->tools;
      if (!result.instructions) {
        result.instructions = server->last_test_result->instructions;
        result.instructions_truncated = server->last_test_result->instructions_truncated;
      }
    }
    // This is where a switch from SSE to Streamable HTTP becomes permanent; it is saved even if
    // the test itself failed.
    server->transport = tested.transport;
    server->last_tested_at = result.tested_at;
    server->last_test_result = result;
    stored = result;
    return RegistryWrite::kSave;
  }));
  return stored;
}

Result<McpTestResult> mcp_test_server(std::string_view server_id) {
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  const McpServer* found = find_mcp_server(registry, server_id);
  if (!found) return fail("MCP server not found: {}", server_id);
  // The switch below changes only this copy; the saved server keeps its transport until the result
  // is recorded.
  McpServer copy = *found;
  if (copy.transport == McpTransport::kSse && copy.url) {
    // The probe is sent without a token. Any outcome other than unknown is enough to switch the
    // transport.
    const StreamableHttpProbeResult probe = send_streamable_http_probe(*copy.url, std::nullopt);
    if (probe.outcome != StreamableHttpProbeOutcome::kUnknown) {
      NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] {} answers as Streamable HTTP; switching from SSE",
                     copy.name);
      copy.transport = McpTransport::kStreamableHttp;
    }
  }
  NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] Testing server: {} ({})", copy.name,
                 transport_name(copy.transport));
  // Started after the probe, so the latency covers the credential lookup and the test but not the
  // probe.
  const auto started = McpClock::now();
  NUVRA_TRY_LET(std::optional<std::string> token, resolve_mcp_server_credentials(registry, copy));
  std::optional<std::string> credential;
  if (token) {
    // The label says where the token came from. Without a token it stays empty, even if the server
    // has an OAuth descriptor.
    credential = registry.oauth_descriptors.contains(copy.id) ? "oauth" : "api_key";
  }
  const std::chrono::seconds limit =
      copy.transport == McpTransport::kStdio ? kStdioTestLimit : kRemoteTestLimit;
  auto tested = test_mcp_server(copy, token, limit);
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(McpClock::now() - started).count());
  McpTestResult result;
  if (tested) {
    result = std::move(*tested);
    result.latency_ms = latency;
    result.credential = credential;
  } else {
    if (log::enabled(log::Level::kError, kMcpLogTarget)) {
      NUVRA_LOG_ERROR(kMcpLogTarget, "[MCP] Test failed ({}): [{}] {}", copy.name,
                      tested.error().code, tested.error().message);
    }
    result.success = false;
    result.error_code = tested.error().code;
    result.error = tested.error().message;
    // A failure carries only a code and a message, so the time of the test is set here.
    result.tested_at = now_rfc3339();
    result.latency_ms = latency;
  }
  // A failed test is still recorded and returned as a result with success false. An error from
  // this function means that the lookup, the credentials or the saving failed.
  return record_mcp_test_result(copy, std::move(result));
}

}  // namespace nuvra::domain::mcp
