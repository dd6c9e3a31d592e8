// The MCP branch: a resource read or a tool call on a configured server through the MCP
// client's pooled calls, under the connector time-outs of the server's transport.
#include <chrono>

#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/mcp/admission.h"
#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/pooled_calls.h"
#include "domain/mcp/runtime_calls.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Runs a resource read or a tool call on a configured MCP server and shapes the answer as an
// action result. run_mcp_action picks the branch; each branch works out the server and its target
// from the input first, then from the route's resource, and looks the server up in the registry.
// Credentials are settled before the deadline starts, and the pooled call runs under that
// deadline. A step that fails ends the action at once as a plain failure carrying its text.
std::unexpected<ExecutorFailure> refuse(std::string text) {
  return std::unexpected(plain_failure(std::move(text)));
}

// Gives the trimmed text, or nothing when the input is no object or the member is missing, not a
// string or blank. Callers can therefore chain sources, and a blank value falls through to the
// next one instead of winning.
std::optional<std::string> input_text(const bj::value& input, std::string_view key) {
  const bj::value* v = input.is_object() ? input.get_object().if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// The same rule as input_text, applied to the metadata of the route's resource; a route without a
// resource gives nothing.
std::optional<std::string> resource_metadata_text(const records::ResolvedConnectionRoute& route,
                                                  std::string_view key) {
  if (!route.resource || !route.resource->metadata_json.is_object()) return std::nullopt;
  const bj::value* v = route.resource->metadata_json.get_object().if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// A value here guarantees that both the resource and its source_ref exist, which
// mcp_resource_uri_for_action relies on when it dereferences them.
std::optional<std::string> source_ref(const records::ResolvedConnectionRoute& route) {
  if (!route.resource || !route.resource->source_ref || is_blank(*route.resource->source_ref)) {
    return std::nullopt;
  }
  return std::string(trim(*route.resource->source_ref));
}

// The caller's "serverId" wins over the resource's metadata, and the source reference comes last.
std::optional<std::string> mcp_server_id_for_action(const records::ResolvedConnectionRoute& route,
                                                    const bj::value& input) {
  if (auto id = input_text(input, "serverId")) return id;
  if (auto id = resource_metadata_text(route, "serverId")) return id;
  if (auto ref = source_ref(route)) {
    // Takes the part before the first slash: "files/tools/read" gives "files". Without a slash
    // find returns npos and the whole reference is the id; "/tools/read" leaves a blank head and
    // so no id.
    const std::string head = ref->substr(0, ref->find('/'));
    if (!is_blank(head)) return std::string(trim(head));
  }
  return std::nullopt;
}

// A text member that is not blank, as it was given: the detail reports the URI the caller named,
// while the call itself uses it trimmed.
std::optional<std::string> given_text(const bj::value* v) {
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

// Looks in the input, then the metadata, then the source reference, and returns the text untrimmed
// in each case. No URI is not an error here: the caller passes the empty value on to the pooled
// read.
std::optional<std::string> mcp_resource_uri_for_action(
    const records::ResolvedConnectionRoute& route, const bj::value& input) {
  if (input.is_object()) {
    if (auto uri = given_text(input.get_object().if_contains("resourceUri"))) return uri;
  }
  if (route.resource && route.resource->metadata_json.is_object()) {
    if (auto uri =
            given_text(route.resource->metadata_json.get_object().if_contains("resourceUri"))) {
      return uri;
    }
  }
  // A reference ending in "/resources", such as "files/resources", is not taken as a URI. The
  // check uses the trimmed text, so trailing spaces cannot hide the ending, while the line below
  // returns the original.
  if (auto ref = source_ref(route); ref && !ref->ends_with("/resources")) {
    return *route.resource->source_ref;
  }
  return std::nullopt;
}

// Same order of sources as the server id, but without a name the tool call is refused.
std::optional<std::string> mcp_tool_name_for_action(const records::ResolvedConnectionRoute& route,
                                                    const bj::value& input) {
  if (auto name = input_text(input, "toolName")) return name;
  if (auto name = resource_metadata_text(route, "toolName")) return name;
  if (auto ref = source_ref(route)) {
    const std::size_t at = ref->find("/tools/");
    // 7 is the length of "/tools/". For "files/tools/read" the match is at 5, so the name starts
    // at 12 and is "read". The first match counts, so a later "/tools/" stays part of the name,
    // and "files/tools/" gives none.
    if (at != std::string::npos && !is_blank(ref->substr(at + 7))) {
      return std::string(trim(ref->substr(at + 7)));
    }
  }
  return std::nullopt;
}

// Has three outcomes: an empty value when the auth kind needs no token, an error when a token is
// needed but absent, and otherwise the trimmed access token. An empty value lets invoke_tool turn
// to the server's own credentials; an error stops it.
Result<std::optional<std::string>> resolve_mcp_connection_token(
    const records::ResolvedConnectionRoute& route) {
  // The registry instance stands for every registered server and has no connection of its own
  // ("mcp-server"): its servers bring their own credentials, so no token is looked for.
  const std::string kind(trim(route.instance.auth_kind));
  if (kind.empty() || kind == "mcp" || kind == "none" || kind == "mcp-server") {
    return std::optional<std::string>();
  }
  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> loaded,
                auth::load_connection_auth_state(auth::resolve_connection_auth_registry_path(),
                                                 route.instance.id));
  // No stored state for the instance and a state without a usable token get different codes, so a
  // caller can tell a connection never set up from one whose token is missing.
  if (!loaded) return fail("mcp_connection_auth_required");
  // Only the access token is sent to the server: another credential field of the connection
  // (a client secret, say) is never offered in its place.
  std::optional<std::string> secret;
  if (loaded->secret) secret = loaded->secret->access_token;
  if (!secret || is_blank(*secret)) return fail("mcp_connection_credential_missing");
  return std::optional<std::string>(std::string(trim(*secret)));
}

// Keeps the registry beside the chosen server because resolving the server's credentials takes
// both.
struct FoundServer {
  mcp::McpRegistry registry;
  mcp::McpServer server;
};

std::expected<FoundServer, ExecutorFailure> find_server(const std::string& id) {
  auto registry = mcp::load_mcp_registry();
  if (!registry) return refuse(registry.error().text());
  for (const mcp::McpServer& s : registry->servers) {
    // Matches the id or the name, and the first match in registry order decides. A disabled match
    // ends the search with a refusal, even if a later entry would match as well.
    if (s.id == id || s.name == id) {
      if (!s.enabled) return refuse("MCP server is disabled: " + s.name);
      return FoundServer{std::move(*registry), s};
    }
  }
  return refuse("MCP server not found: " + id);
}

// Stdio servers get the longer limits, 65 s for a tool and 50 s for a read, against 30 s and 15 s
// on other transports. The chosen number also appears in the time-out message.
std::chrono::seconds connector_timeout(const mcp::McpServer& server, bool tool) {
  if (server.transport == mcp::McpTransport::kStdio) {
    return std::chrono::seconds(tool ? 65 : 50);
  }
  return std::chrono::seconds(tool ? 30 : 15);
}

ExecutorOutcome read_resource(const records::ResolvedConnectionRoute& route,
                              const bj::value& input) {
  const std::optional<std::string> server_id = mcp_server_id_for_action(route, input);
  if (!server_id) return refuse("MCP resource.read 缺少 serverId");
  const std::optional<std::string> uri = mcp_resource_uri_for_action(route, input);
  // The call gets the trimmed URI while uri keeps the caller's spelling for the detail below.
  const std::optional<std::string> call_uri =
      uri ? std::optional<std::string>(std::string(trim(*uri))) : std::nullopt;
  auto found = find_server(*server_id);
  if (!found) return std::unexpected(found.error());
  std::optional<std::string> credential;
  // Server credentials are looked up for streamable HTTP; on another transport the read goes out
  // with an empty credential.
  if (found->server.transport == mcp::McpTransport::kStreamableHttp) {
    auto resolved = mcp::resolve_mcp_server_credentials(found->registry, found->server);
    if (!resolved) return refuse(resolved.error().text());
    credential = std::move(*resolved);
  }
  const std::chrono::seconds limit = connector_timeout(found->server, false);
  const mcp::McpDeadline deadline = mcp::McpDeadline::after(limit);
  auto answer = mcp::read_mcp_resource_pooled(found->server, call_uri, credential, deadline);
  if (!answer) {
    // Once the deadline has passed, a failure is reported as a time-out whatever the client's own
    // error says. An answer that did arrive is kept without looking at the clock.
    if (deadline.passed()) {
      return refuse("MCP resource.read timed out (" + std::to_string(limit.count()) + "s)");
    }
    return refuse(answer.error().text());
  }
  // The answer may name its own action, which changes the message alone; the detail keeps
  // "resource.read". The name is copied out, so moving the answer into the result cannot affect
  // it.
  std::string action = "resource.read";
  if (answer->is_object()) {
    if (const bj::value* a = answer->get_object().if_contains("action"); a && a->is_string()) {
      action = std::string(a->get_string());
    }
  }
  bj::object detail{{"action", "resource.read"},
                    {"adapterId", "mcp"},
                    {"resourceUri", uri ? bj::value(*uri) : bj::value(nullptr)},
                    {"serverId", *server_id},
                    {"transport", "nuvra-mcp-sidecar"}};
  return completed_result(route, "MCP " + action + " completed.", std::move(*answer),
                          std::move(detail));
}

ExecutorOutcome invoke_tool(const records::ResolvedConnectionRoute& route, const bj::value& input) {
  const std::optional<std::string> server_id = mcp_server_id_for_action(route, input);
  if (!server_id) return refuse("MCP tool.invoke 缺少 serverId");
  const std::optional<std::string> tool = mcp_tool_name_for_action(route, input);
  // Both names are checked before the connection's auth or the registry is read, so incomplete
  // input is refused first.
  if (!tool) return refuse("MCP tool.invoke 缺少 toolName");
  std::optional<bj::value> arguments;
  std::optional<std::uint64_t> max_bytes;
  if (input.is_object()) {
    // The arguments are passed on as given, of whatever JSON type; a missing member stays distinct
    // from an explicit null.
    if (const bj::value* a = input.get_object().if_contains("arguments")) arguments = *a;
    // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds
    // are accepted: 4096 arrives as int64. A negative number, a fraction or a text leaves
    // max_bytes unset.
    if (const bj::value* m = input.get_object().if_contains("maxBytes")) {
      if (m->is_uint64()) max_bytes = m->get_uint64();
      if (m->is_int64() && m->get_int64() >= 0) max_bytes = m->get_int64();
    }
  }
  // Resolved before the server is looked up, so a connection lacking its token is reported ahead
  // of an unknown or disabled server.
  auto token = resolve_mcp_connection_token(route);
  if (!token) return refuse(token.error().text());
  auto found = find_server(*server_id);
  if (!found) return std::unexpected(found.error());
  // A server whose id starts with "plugin:" must also match the current plugin state. This has to
  // stay ahead of the credential lookup and the call, so that a plugin not admitted gets neither.
  if (found->server.id.starts_with("plugin:")) {
    const mcp::McpPluginState state = mcp::plugin_state_for_ids({found->server.id});
    if (!mcp::matches_plugin_owner_prefix(state, found->server.id)) {
      return refuse("plugin_not_admitted");
    }
  }
  // The connection's token takes precedence on any transport. The server's own credentials are
  // resolved when there is no token and the transport is streamable HTTP.
  std::optional<std::string> credential = *token;
  if (!credential && found->server.transport == mcp::McpTransport::kStreamableHttp) {
    auto resolved = mcp::resolve_mcp_server_credentials(found->registry, found->server);
    if (!resolved) return refuse(resolved.error().text());
    credential = std::move(*resolved);
  }
  const std::chrono::seconds limit = connector_timeout(found->server, true);
  // The clock starts here, so time spent on the registry and credentials does not shorten the
  // call's share.
  const mcp::McpDeadline deadline = mcp::McpDeadline::after(limit);
  auto raw = mcp::call_mcp_tool_pooled(found->server, *tool, arguments, credential, deadline);
  if (!raw) {
    if (deadline.passed()) {
      return refuse("MCP tool.call timed out (" + std::to_string(limit.count()) + "s)");
    }
    return refuse(raw.error().text());
  }
  // The result carries the server id as it was asked for, which can be the server's name since
  // find_server accepts either. max_bytes takes effect here, on the raw answer, and is not sent
  // with the call.
  mcp::McpRuntimeCallResult projected = mcp::project_mcp_runtime_result(
      *server_id, "tool.call", *tool, std::nullopt, std::move(*raw), max_bytes, now_rfc3339());
  bj::object detail{{"action", "tool.invoke"},
                    {"adapterId", "mcp"},
                    {"serverId", *server_id},
                    {"toolName", *tool},
                    {"transport", "nuvra-mcp-sidecar"}};
  return completed_result(route, "MCP tool.invoke completed.", to_json_value(projected),
                          std::move(detail));
}

}  // namespace

// The comparison is exact: a capability other than "resource.read" is treated as a tool call and
// then needs a tool name.
ExecutorOutcome run_mcp_action(const records::ResolvedConnectionRoute& route,
                               const bj::value& input) {
  if (route.capability_id == "resource.read") return read_resource(route, input);
  return invoke_tool(route, input);
}

}  // namespace nuvra::domain::connectors::service
