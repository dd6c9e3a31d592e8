// The two run-time operations on one server, by transport.
#include "domain/mcp/pooled_calls.h"

#include <boost/json.hpp>

#include "domain/mcp/stdio_pool.h"
#include "domain/mcp/streamable_http.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;

namespace {

// Runs one tool call, resource read or resource listing on a configured MCP server and shapes the
// reply into the object callers get. The two public pooled functions pack their arguments into a
// PooledRequest, run_pooled chooses the connection by transport, and run_on_peer hands the request
// to the matching peer function. Peer failures carry a timed-out flag, which run_pooled needs to
// tell the pool how the call ended. A session taken from the pool must go back through
// finish_pooled_mcp_call on every path, exactly once.
bj::object result_head(const McpServer& server, std::string_view action) {
  return bj::object{{"serverId", server.id}, {"serverName", server.name}, {"action", action}};
}

std::unexpected<McpPeerOpFailure> op_failure(std::string text, bool timed_out = false) {
  return std::unexpected(McpPeerOpFailure{std::move(text), timed_out});
}

// The members of a CallToolResult the standard defines; a result without a content list is
// no CallToolResult.
std::optional<bj::object> call_tool_result(const bj::value& raw) {
  const bj::object* object = raw.if_object();
  if (!object) return std::nullopt;
  const bj::value* content = object->if_contains("content");
  if (!content || !content->is_array()) return std::nullopt;
  bj::object out{{"content", *content}};
  // Other members are dropped: {"content":[],"isError":true,"x":1} loses "x". An isError of true
  // is still a successful call here, and the caller finds the flag in the result.
  for (std::string_view key : {"structuredContent", "isError", "_meta"}) {
    if (const bj::value* v = object->if_contains(key)) out[key] = *v;
  }
  return out;
}

// Null when raw is no object, or the member is missing or no array. The pointer leads into raw, so
// the reply must outlive its use.
const bj::array* array_member(const bj::value& raw, std::string_view key) {
  const bj::object* object = raw.if_object();
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_array() : nullptr;
}

constexpr std::string_view kUnexpectedResponse = "Unexpected response type";

enum class Operation { kToolCall, kResourceRead };

// Holds views and pointers into the caller's arguments, so it must not outlive the call. The
// operation decides which pointer is set, and run_on_peer dereferences that one without a check.
struct PooledRequest {
  Operation operation;
  std::string_view tool;
  // A null pointer means the operation takes no arguments; an empty optional behind it means the
  // caller gave none.
  const std::optional<bj::value>* arguments = nullptr;
  const std::optional<std::string>* uri = nullptr;
};

std::expected<bj::value, McpPeerOpFailure> run_on_peer(McpPeer& peer, const McpServer& server,
                                                       const PooledRequest& request,
                                                       McpDeadline deadline) {
  if (request.operation == Operation::kToolCall) {
    return call_tool_on_mcp_peer(peer, server, request.tool, *request.arguments, deadline);
  }
  return read_resource_on_mcp_peer(peer, server, *request.uri, deadline);
}

Result<bj::value> run_pooled(const McpServer& server, const PooledRequest& request,
                             const std::optional<std::string>& bearer_token, McpDeadline overall) {
  const bool tool_call = request.operation == Operation::kToolCall;
  switch (server.transport) {
    case McpTransport::kSse:
      return fail(tool_call ? "Calling tools through SSE MCP servers is not supported yet. Use "
                              "Streamable HTTP instead."
                            : "Reading resources through SSE MCP servers is not supported yet. "
                              "Use Streamable HTTP instead.");
    case McpTransport::kStreamableHttp: {
      if (!server.url) return fail("Streamable HTTP server is missing the url field");
      // The session serves this one request, and the caller's deadline covers both opening it and
      // using it. The fixed pool limits do not apply to this transport.
      auto session = open_streamable_http_session(*server.url, bearer_token, overall);
      if (!session) return fail(std::move(session.error().message));
      // The outcome is kept in a local so that the session is closed on success and failure alike
      // before either is returned.
      auto done = run_on_peer(**session, server, request, overall);
      (*session)->close();
      if (!done) return fail(std::move(done.error().text));
      return std::move(*done);
    }
    case McpTransport::kStdio:
      break;
  }
  // Starting has its own limit of 30 s, apart from the limit of the call. A failure here returns
  // at once, as there is no session to give back.
  auto lent = acquire_pooled_mcp_session(kPoolStartTimeout, server, overall);
  if (!lent) return fail(std::move(lent.error().message));
  const std::chrono::seconds limit = tool_call ? kPoolToolCallTimeout : kPoolResourceTimeout;
  // The limit starts counting only now, so a slow start takes nothing from it. The earlier
  // deadline wins: a tool call has 30 s, but only 10 s if that is all the caller has left.
  auto done =
      run_on_peer(*lent->peer, server, request, McpDeadline::after(limit).earliest(overall));
  // Taken before the session is moved back to the pool, because the error texts below still need
  // the log lines.
  std::shared_ptr<McpStderrLines> lines = lent->stderr_lines;
  if (done) {
    (void)finish_pooled_mcp_call(std::move(*lent), McpCallOutcome::kSucceeded);
    return std::move(*done);
  }
  // A timeout is reported to the pool as an outcome of its own, separate from an error that the
  // server answered with.
  if (done.error().timed_out) {
    (void)finish_pooled_mcp_call(std::move(*lent), McpCallOutcome::kTimedOut);
    // Reading and listing share one wording; a tool is named, as in: tool "lookup".
    const std::string what =
        tool_call ? fmt::format("tool \"{}\"", request.tool) : std::string("reading resources");
    std::string text = fmt::format(
        "MCP server \"{}\" started, but {} timed out ({}s) without an "
        "answer.",
        server.name, what, limit.count());
    text += " Nuvra stopped the server; the next call starts it again.";
    return fail(append_stderr_tail(std::move(text), *lines));
  }
  std::string text = std::move(done.error().text);
  // The return value tells whether the server had ended. Only then is the restart hint added and a
  // short wait made for the last log lines; an error from a server still running is returned
  // without delay.
  if (finish_pooled_mcp_call(std::move(*lent), McpCallOutcome::kFailed)) {
    text += " The server had stopped; the next call starts it again.";
    // A process that just ended may still have its last lines in the pipe.
    (void)lines->wait_finished(std::chrono::milliseconds(200));
  }
  return fail(append_stderr_tail(std::move(text), *lines));
}

}  // namespace

std::expected<bj::value, McpPeerOpFailure> call_tool_on_mcp_peer(
    McpPeer& peer, const McpServer& server, std::string_view tool,
    const std::optional<bj::value>& arguments, McpDeadline deadline) {
  bj::object params{{"name", tool}};
  // Missing arguments leave the member out of the request instead of sending null. Anything but an
  // object is refused before the server is contacted.
  if (arguments) {
    if (!arguments->is_object()) return op_failure("MCP tool.call arguments must be a JSON object");
    params["arguments"] = *arguments;
  }
  McpReply reply = peer.request("tools/call", std::move(params), deadline);
  if (!reply) {
    // Only this kind of failure sets the flag. Refused arguments and replies of the wrong shape
    // leave it false, so run_pooled treats them as plain failures.
    const bool timed_out = reply.error().kind == McpRequestFailure::Kind::kTimedOut;
    return op_failure("Failed to execute MCP tool: " + reply.error().message, timed_out);
  }
  std::optional<bj::object> result = call_tool_result(*reply);
  if (!result) return op_failure("Failed to execute MCP tool: " + std::string(kUnexpectedResponse));
  bj::object out = result_head(server, "tool.call");
  out["toolName"] = tool;
  out["result"] = std::move(*result);
  return out;
}

std::expected<bj::value, McpPeerOpFailure> read_resource_on_mcp_peer(
    McpPeer& peer, const McpServer& server, const std::optional<std::string>& uri,
    McpDeadline deadline) {
  // Having a URI at all selects a read, even if the string is empty; only an absent one falls
  // through to the listing.
  if (uri) {
    McpReply reply = peer.request("resources/read", bj::object{{"uri", *uri}}, deadline);
    if (!reply) {
      const bool timed_out = reply.error().kind == McpRequestFailure::Kind::kTimedOut;
      return op_failure("Failed to read MCP resource: " + reply.error().message, timed_out);
    }
    const bj::array* contents = array_member(*reply, "contents");
    if (!contents)
      return op_failure("Failed to read MCP resource: " + std::string(kUnexpectedResponse));
    bj::object out = result_head(server, "resource.read");
    out["resourceUri"] = *uri;
    out["contents"] = *contents;
    // Derived from the same contents, which stay complete beside it, so binary items are missing
    // only from the plain text.
    out["plainText"] = resource_plain_text(*contents);
    return out;
  }
  McpReply reply = peer.request("resources/list", std::nullopt, deadline);
  if (!reply) {
    const bool timed_out = reply.error().kind == McpRequestFailure::Kind::kTimedOut;
    return op_failure("Failed to list MCP resources: " + reply.error().message, timed_out);
  }
  const bj::array* resources = array_member(*reply, "resources");
  if (!resources)
    return op_failure("Failed to list MCP resources: " + std::string(kUnexpectedResponse));
  bj::object out = result_head(server, "resource.list");
  out["resources"] = *resources;
  // Counts the entries of this one reply.
  out["resourceCount"] = resources->size();
  return out;
}

// Joins the usable texts: " a ", "  " and "b" give "a\nb". Items without a string text, such as
// blobs, are passed over, and a value that is no array gives an empty string.
std::string resource_plain_text(const bj::value& contents) {
  std::string out;
  const bj::array* items = contents.if_array();
  if (!items) return out;
  for (const bj::value& item : *items) {
    const bj::object* object = item.if_object();
    const bj::value* text = object ? object->if_contains("text") : nullptr;
    if (!text || !text->is_string()) continue;
    const std::string_view trimmed = trim(std::string_view(text->get_string()));
    if (trimmed.empty()) continue;
    // Added before a text, not after it, so the result neither begins nor ends with a separator.
    if (!out.empty()) out.push_back('\n');
    out.append(trimmed);
  }
  return out;
}

Result<bj::value> call_mcp_tool_pooled(const McpServer& server, std::string_view tool,
                                       const std::optional<bj::value>& arguments,
                                       const std::optional<std::string>& bearer_token,
                                       McpDeadline overall) {
  // Taking the addresses of the parameters is fine because run_pooled finishes with them before it
  // returns.
  return run_pooled(server, PooledRequest{Operation::kToolCall, tool, &arguments, nullptr},
                    bearer_token, overall);
}

Result<bj::value> read_mcp_resource_pooled(const McpServer& server,
                                           const std::optional<std::string>& uri,
                                           const std::optional<std::string>& bearer_token,
                                           McpDeadline overall) {
  // The tool name stays empty, as a read never looks at it.
  return run_pooled(server, PooledRequest{Operation::kResourceRead, {}, nullptr, &uri},
                    bearer_token, overall);
}

}  // namespace nuvra::domain::mcp
