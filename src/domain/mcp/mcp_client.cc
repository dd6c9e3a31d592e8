// JSON-RPC message texts, message sorting and the client handshake.
#include "domain/mcp/mcp_client.h"

#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;

// Turns JSON-RPC messages into text and back into sorted records, and runs the opening exchange
// with a server. The handshake knows the connection only through McpPeer, so it works the same
// over any transport. Failures travel as McpRequestFailure values whose kind tells an error answer
// from a timeout or a closed connection. A deadline without a time means no limit, so the earlier
// of two is the one that has a time.
McpDeadline McpDeadline::earliest(const McpDeadline& other) const {
  if (!at_) return other;
  if (!other.at_) return *this;
  return *at_ <= *other.at_ ? *this : other;
}

std::optional<std::chrono::milliseconds> McpDeadline::remaining() const {
  if (!at_) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - McpClock::now());
  // The cast cuts off fractions, so 0.4 ms would become 0, and a passed deadline gives a negative
  // number. Both become 1 ms, so a caller must ask passed() to learn that time is up.
  return left.count() < 1 ? std::chrono::milliseconds(1) : left;
}

namespace {

std::string with_params(bj::object message, const std::optional<bj::object>& params) {
  // Absent params leave the member out altogether instead of writing null.
  if (params) message["params"] = *params;
  return json::write(message);
}

// A member of the wrong type is treated like an absent one, so a badly typed optional field does
// not fail the caller.
std::optional<std::string> text_member(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace

std::string json_rpc_request_text(std::uint64_t id, std::string_view method,
                                  const std::optional<bj::object>& params) {
  return with_params(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}, params);
}

std::string json_rpc_notification_text(std::string_view method,
                                       const std::optional<bj::object>& params) {
  return with_params(bj::object{{"jsonrpc", "2.0"}, {"method", method}}, params);
}

std::string json_rpc_result_text(const bj::value& id, const bj::value& result) {
  return json::write(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string json_rpc_error_text(const bj::value& id, std::int64_t code, std::string_view message) {
  return json::write(bj::object{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", bj::object{{"code", code}, {"message", message}}}});
}

// For example, code -32601 with message "Method not found" gives "Mcp error: -32601: Method not
// found". An error that is not an object is written out whole.
std::string mcp_error_text(const bj::value& error) {
  const bj::object* object = error.if_object();
  if (!object) return "Mcp error: " + json::write(error);
  std::string code = "unknown";
  // Written as JSON, so a code that is a string keeps its quotes.
  if (const bj::value* c = object->if_contains("code")) code = json::write(*c);
  std::string message = text_member(*object, "message").value_or("");
  return "Mcp error: " + code + ": " + message;
}

McpIncoming classify_mcp_message(const bj::value& message) {
  McpIncoming in;
  const bj::object* object = message.if_object();
  if (!object) return in;
  const bj::value* id = object->if_contains("id");
  const bj::value* method = object->if_contains("method");
  // The method is looked at first, because a request from the server also has an id and would
  // otherwise be taken for an answer.
  if (method && method->is_string()) {
    in.method = std::string(method->get_string());
    // A null id counts as no id, so such a message is a notification and gets no answer.
    if (id && !id->is_null()) {
      in.kind = McpIncoming::Kind::kRequest;
      in.raw_id = *id;
    } else {
      in.kind = McpIncoming::Kind::kNotification;
    }
    return in;
  }
  if (!id) return in;
  // Boost.JSON parses small positive numbers as signed, so 7 arrives as int64 and both forms are
  // needed. A string or negative id leaves in.id empty even when the kind becomes kResponse.
  if (id->is_uint64()) {
    in.id = id->get_uint64();
  } else if (id->is_int64() && id->get_int64() >= 0) {
    in.id = static_cast<std::uint64_t>(id->get_int64());
  }
  in.raw_id = *id;
  // An error wins if both members are present. With neither, the kind stays kInvalid although
  // raw_id is set.
  if (const bj::value* error = object->if_contains("error")) {
    in.kind = McpIncoming::Kind::kResponse;
    in.reply =
        std::unexpected(McpRequestFailure{McpRequestFailure::Kind::kError, mcp_error_text(*error)});
  } else if (const bj::value* result = object->if_contains("result")) {
    in.kind = McpIncoming::Kind::kResponse;
    in.reply = *result;
  }
  return in;
}

std::expected<McpServerInfo, McpRequestFailure> run_mcp_handshake(McpPeer& peer,
                                                                  McpDeadline deadline) {
  bj::object params{
      {"protocolVersion", kMcpProtocolVersion},
      {"capabilities", bj::object()},
      {"clientInfo", bj::object{{"name", kMcpClientName}, {"version", kMcpClientVersion}}}};
  McpReply reply = peer.request("initialize", std::move(params), deadline);
  // Passed on unchanged, so the caller still sees whether it was a timeout, a closed transport or
  // an error answer.
  if (!reply) return std::unexpected(std::move(reply.error()));
  const bj::object* result = reply->if_object();
  const bj::value* protocol = result ? result->if_contains("protocolVersion") : nullptr;
  // The version must be a string, but it is not compared with the one sent; the caller finds it in
  // protocol_version.
  if (!result || !protocol || !protocol->is_string()) {
    return std::unexpected(McpRequestFailure{
        McpRequestFailure::Kind::kError, "Unexpected initialize result: " + json::write(*reply)});
  }
  McpServerInfo info;
  info.protocol_version = std::string(protocol->get_string());
  // Name and version are optional, and their absence does not fail the handshake.
  if (const bj::value* server = result->if_contains("serverInfo"); server && server->is_object()) {
    info.name = text_member(server->get_object(), "name");
    info.version = text_member(server->get_object(), "version");
  }
  info.instructions = text_member(*result, "instructions");
  // Sent only after a valid answer, as the protocol asks. If it cannot be sent, the handshake
  // fails as closed and the collected info is dropped.
  if (Status sent = peer.notify("notifications/initialized", std::nullopt); !sent) {
    return std::unexpected(
        McpRequestFailure{McpRequestFailure::Kind::kClosed, sent.error().text()});
  }
  return info;
}

}  // namespace nuvra::domain::mcp
