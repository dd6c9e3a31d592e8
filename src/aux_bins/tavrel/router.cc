// Routing one request: checks first, then the route table. Routes whose handlers are not part
// of this service yet answer their family's not-found after the router's own checks.
#include "aux_bins/tavrel/router.h"

#include <array>
#include <optional>
#include <string>

#include "aux_bins/tavrel/app_capsule_routes.h"
#include "aux_bins/tavrel/approval_routes.h"
#include "aux_bins/tavrel/browser_session_routes.h"
#include "aux_bins/tavrel/channel_webhooks.h"
#include "aux_bins/tavrel/extension_capture.h"
#include "aux_bins/tavrel/extension_origins.h"
#include "aux_bins/tavrel/extension_routes.h"
#include "aux_bins/tavrel/file_transfer_routes.h"
#include "aux_bins/tavrel/frame_upload_routes.h"
#include "aux_bins/tavrel/invocation_routes.h"
#include "aux_bins/tavrel/live_artifact_routes.h"
#include "aux_bins/tavrel/quick_entry_commands.h"
#include "aux_bins/tavrel/snapshot_routes.h"
#include "utils/json_literal_kinds.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::tavrel {

namespace {

constexpr std::array<std::string_view, 6> kWorkBarRoutes = {
    "/native/work-bar/attention",       "/native/work-bar/capture-note",
    "/native/work-bar/prepare-send",    "/native/work-bar/generate-image",
    "/native/work-bar/capture-context", "/native/work-bar/send-to-assistant",
};

std::string not_found(const std::optional<std::string>& matched) {
  return text_response(404, "not found", cors_headers(matched));
}

std::string extension_not_found(const Headers& cors) {
  return json_error_response(404, "not_found", "extension route not found", cors);
}

std::string preflight(Headers headers, std::string_view allow_headers) {
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers", std::string(allow_headers));
  headers.emplace_back("Access-Control-Max-Age", "600");
  return http_response(204, std::nullopt, "", headers);
}

bool is_live_artifact_or_capsule_get(std::string_view path) {
  return path == "/live-artifacts" || path.starts_with("/live-artifacts/") ||
         path == "/app-capsules" || path.starts_with("/app-capsules/");
}

RouteDecision route_extension(const HttpRequest& request) {
  const std::string* raw_origin = request.header("origin");
  if (raw_origin != nullptr && !is_extension_origin(*raw_origin)) {
    return json_error_response(403, "origin_not_allowed", "origin not allowed");
  }
  Headers cors = extension_cors_headers(raw_origin);
  if (request.path.starts_with("/extension/capture/")) {
    return BlockingAnswer{"extension_capture", [request] { return route_capture_request(request); },
                          cors};
  }
  if (request.method == "GET" && request.path == "/extension/agent-bootstrap") {
    return http_response(200, kHtmlContentType, kAgentBootstrapPage, cors);
  }
  using Handler = std::string (*)(const HttpRequest&, const Headers&);
  struct Route {
    std::string_view path;
    std::string_view label;
    Handler handler;
  };
  static constexpr Route kPostRoutes[] = {
      {"/extension/pair", "extension_pair", &pair_browser_extension},
      {"/extension/unpair", "extension_unpair", &unpair_browser_extension},
      {"/extension/heartbeat", "extension_heartbeat", &handle_extension_heartbeat},
      {"/extension/grants", "extension_grants", &create_extension_grant},
      {"/extension/grants/revoke", "extension_grants_revoke", &revoke_extension_grants},
      {"/extension/snapshots", "extension_snapshots", &push_extension_snapshot},
      {"/extension/tab-bindings/current", "extension_tab_binding_current",
       &bind_current_extension_tab},
      {"/extension/sessions/claim", "extension_session_claim", &claim_browser_session_route},
      {"/extension/file-transfers", "extension_file_transfer", &report_extension_file_transfer},
      {"/extension/frames/preflight", "extension_frame_preflight", &preflight_extension_frames},
  };
  if (request.method == "GET" && request.path == "/extension/health") {
    return BlockingAnswer{"extension_health",
                          [request, cors] { return get_extension_health(request, cors); }, cors};
  }
  if (request.method == "GET") {
    static constexpr Route kGetRoutes[] = {
        {"/extension/snapshots/latest", "extension_snapshot_latest",
         &latest_extension_snapshot_route},
        {"/extension/runs", "extension_runs", &list_extension_runs_route},
        {"/extension/runs/latest", "extension_run_latest", &latest_extension_run_route},
        {"/extension/snapshots", "extension_snapshots_list", &list_extension_snapshots_route},
        {"/extension/tab-bindings", "extension_tab_bindings", &list_extension_tab_bindings},
        {"/extension/sessions", "extension_sessions", &list_browser_sessions},
        {"/extension/file-transfers", "extension_file_transfers", &list_extension_file_transfers},
    };
    for (const Route& route : kGetRoutes) {
      if (request.path != route.path) continue;
      return BlockingAnswer{
          std::string(route.label),
          [handler = route.handler, request, cors] { return handler(request, cors); }, cors};
    }
  }
  if (request.method == "GET" && request.path.starts_with("/extension/invocations/") &&
      request.path.ends_with("/upload-source")) {
    return BlockingAnswer{"extension_upload_source",
                          [request, cors] { return serve_invocation_upload_source(request, cors); },
                          cors};
  }
  if (request.method == "GET" && request.path == "/extension/invocations/poll") {
    // A long poll: it sleeps on the blocking pool, never on the connection's executor.
    return BlockingAnswer{"extension_invocations_poll",
                          [request, cors] { return poll_extension_invocations(request, cors); },
                          cors};
  }
  if (request.method == "POST" && request.path == "/extension/approvals/external-effect") {
    return BlockingAnswer{
        "extension_approval_request",
        [request, cors] { return request_external_effect_approval(request, cors); }, cors};
  }
  if (request.method == "POST" && request.path.starts_with("/extension/approvals/") &&
      request.path.ends_with("/decision")) {
    return BlockingAnswer{
        "extension_approval_decision",
        [request, cors] { return decide_external_effect_approval(request, cors); }, cors};
  }
  if (request.method == "POST" && request.path.starts_with("/extension/invocations/")) {
    struct InvocationRoute {
      std::string_view suffix;
      std::string_view label;
      Handler handler;
    };
    static constexpr InvocationRoute kInvocationRoutes[] = {
        {"/ack", "extension_invocation_ack", &acknowledge_extension_invocation},
        {"/result", "extension_invocation_result", &report_extension_invocation_result},
        {"/error", "extension_invocation_error", &report_extension_invocation_error},
    };
    for (const InvocationRoute& route : kInvocationRoutes) {
      if (!request.path.ends_with(route.suffix)) continue;
      return BlockingAnswer{
          std::string(route.label),
          [handler = route.handler, request, cors] { return handler(request, cors); }, cors};
    }
  }
  if (request.method == "POST" && request.path.starts_with("/extension/sessions/") &&
      request.path != "/extension/sessions/claim") {
    struct SessionRoute {
      std::string_view suffix;
      std::string_view label;
      Handler handler;
    };
    static constexpr SessionRoute kSessionRoutes[] = {
        {"/handoff", "extension_session_handoff", &handoff_browser_session_route},
        {"/resume", "extension_session_resume", &handoff_browser_session_route},
        {"/finalize", "extension_session_finalize", &finalize_browser_session_route},
    };
    for (const SessionRoute& route : kSessionRoutes) {
      if (!request.path.ends_with(route.suffix)) continue;
      return BlockingAnswer{
          std::string(route.label),
          [handler = route.handler, request, cors] { return handler(request, cors); }, cors};
    }
  }
  if (request.method == "GET" && request.path == "/extension/grants") {
    return BlockingAnswer{"extension_grants",
                          [request, cors] { return list_extension_grants(request, cors); }, cors};
  }
  if (request.method == "POST") {
    for (const Route& route : kPostRoutes) {
      if (request.path != route.path) continue;
      return BlockingAnswer{
          std::string(route.label),
          [handler = route.handler, request, cors] { return handler(request, cors); }, cors};
    }
  }
  return extension_not_found(cors);
}

}  // namespace

bool check_host(const HttpRequest& request) {
  const std::string* host = request.header("host");
  if (host == nullptr || host->empty()) return true;
  std::string_view value = *host;
  std::string_view name;
  if (value.starts_with('[')) {
    std::string_view rest = value.substr(1);
    name = rest.substr(0, rest.find(']'));
  } else {
    std::size_t colon = value.rfind(':');
    name = colon == std::string_view::npos ? value : value.substr(0, colon);
  }
  while (name.ends_with('.')) name.remove_suffix(1);
  std::string lowered = ascii_lowercase(name);
  return lowered == "localhost" || is_loopback_ip(lowered);
}

std::optional<std::string> match_allowed_origin(const std::string* raw_origin,
                                                const ServiceConfig& config) {
  if (raw_origin == nullptr) return std::nullopt;
  std::string normalized = normalize_origin(*raw_origin);
  std::string lowered = ascii_lowercase(normalized);
  for (const std::string& allowed : config.allowed_origins) {
    if (ascii_lowercase(allowed) == lowered) return normalized;
  }
  return std::nullopt;
}

bool bearer_matches(const HttpRequest& request, const std::optional<std::string>& expected) {
  if (!expected) return true;
  const std::string* value = request.header("authorization");
  if (value == nullptr || value->size() <= 6 || !value->starts_with("Bearer ")) return false;
  // Constant time: how long the comparison takes says nothing about the token.
  return domain::browser_extension::constant_time_equal(trim(std::string_view(*value).substr(7)),
                                                        *expected);
}

bool is_work_bar_request(const HttpRequest& request, const ConnectionContext& context,
                         const ServiceConfig& config) {
  if (!context.peer_is_loopback || request.header("origin") != nullptr) return false;
  for (const auto& [name, value] : request.headers) {
    if (name.starts_with("sec-fetch-")) return false;
  }
  return config.work_bar_token && bearer_matches(request, config.work_bar_token);
}

std::optional<std::string> channel_webhook_id(std::string_view path) {
  if (path.size() < 18 || !path.starts_with("/channels/") || !path.ends_with("/webhook")) {
    return std::nullopt;
  }
  std::string_view middle = path.substr(10, path.size() - 18);
  while (middle.starts_with('/')) middle.remove_prefix(1);
  while (middle.ends_with('/')) middle.remove_suffix(1);
  if (middle.empty() || middle.find('/') != std::string_view::npos) return std::nullopt;
  std::string id = ascii_lowercase(middle);
  for (char& c : id) {
    if (c == '_') c = '-';
  }
  return id;
}

RouteDecision route_tavrel_request(const HttpRequest& request, const ConnectionContext& context,
                                   const ServiceConfig& config) {
  if (!config.api_token && !check_host(request)) {
    return text_response(421, "misdirected request");
  }
  const std::string& method = request.method;
  const std::string& path = request.path;
  const std::string* raw_origin = request.header("origin");
  const std::optional<std::string> matched = match_allowed_origin(raw_origin, config);
  const std::optional<std::string>& expected =
      config.api_token ? config.api_token : config.work_bar_token;

  // Origin then bearer, for the main routes that take both.
  auto guarded = [&](bool needs_bearer) -> std::optional<std::string> {
    if (raw_origin != nullptr && !matched) return text_response(403, "origin not allowed");
    if (needs_bearer && !bearer_matches(request, expected)) {
      return text_response(401, "unauthorized", cors_headers(matched));
    }
    return std::nullopt;
  };

  if (method == "GET" && path == "/health") {
    boost::json::value body = boost::json::object{{"mode", "local-tavrel"}, {"ok", true}};
    return json_response(200, body, cors_headers(matched));
  }
  if (method == "GET" && is_live_artifact_or_capsule_get(path)) {
    if (auto refused = guarded(true)) return *refused;
    if (path == "/live-artifacts" || path.starts_with("/live-artifacts/")) {
      // The store reads app.db and the artifact folders: off the event loop.
      return BlockingAnswer{"live_artifact_get",
                            [path, matched] { return handle_live_artifact_get(path, matched); },
                            cors_headers(matched)};
    }
    return BlockingAnswer{"app_capsule_get",
                          [path, matched] { return handle_app_capsule_request(path, matched); },
                          cors_headers(matched)};
  }
  if (method == "POST" && path.starts_with("/live-artifacts/")) {
    if (auto refused = guarded(true)) return *refused;
    return BlockingAnswer{"live_artifact_refresh",
                          [path, body = request.body, matched] {
                            return handle_live_artifact_refresh(path, body, matched);
                          },
                          cors_headers(matched)};
  }
  const std::optional<std::string> webhook_channel = channel_webhook_id(path);
  const bool webhook = webhook_channel.has_value();
  if (method == "POST" && webhook) {
    if (auto refused = guarded(false)) return *refused;
    // The configuration is read from disk: off the event loop.
    return BlockingAnswer{"channel_webhook",
                          [channel = *webhook_channel, request, matched] {
                            return handle_channel_webhook(channel, request, matched);
                          },
                          cors_headers(matched)};
  }
  if (method == "POST" && path.starts_with("/__api/")) {
    if (auto refused = guarded(true)) return *refused;
    BridgeCall call{
        .command = path.substr(7), .args = boost::json::object(), .cors = cors_headers(matched)};
    if (!request.body.empty()) {
      Result<boost::json::value> parsed = json::parse(request.body);
      if (!parsed) return DropConnection{"invalid json body: " + parsed.error().text()};
      call.args = std::move(*parsed);
      if (json::names_a_key_twice(request.body) || json::holds_integer_minus_zero(request.body)) {
        call.doubled_key_text = std::string(request.body);
      }
    }
    return call;
  }
  if (method == "POST" && path.starts_with("/native/work-bar/")) {
    bool known = false;
    for (std::string_view route : kWorkBarRoutes) known = known || route == path;
    if (!known) return text_response(404, "unknown Work Bar route");
    if (!is_work_bar_request(request, context, config)) {
      return text_response(401, "native Work Bar credential required");
    }
    auto args = json::parse(request.body);
    if (request.body.empty() || !args) return text_response(400, "invalid Work Bar request");
    const std::string command(quick_entry_command_of_route(path));
    // As on the bridge: a record in the body refuses a key given twice.
    std::optional<std::string> doubled;
    if (json::names_a_key_twice(request.body)) doubled = std::string(request.body);
    return BlockingAnswer{command,
                          [command, args = std::move(*args), doubled = std::move(doubled)] {
                            return bridge_answer(run_quick_entry_command(command, args, doubled),
                                                 {});
                          },
                          {}};
  }
  if (method == "OPTIONS" && (path.starts_with("/__api/") || path.starts_with("/live-artifacts") ||
                              path.starts_with("/app-capsules") || webhook)) {
    if (auto refused = guarded(false)) return *refused;
    return preflight(cors_headers(matched),
                     "Content-Type, Authorization, X-Nuvra-Channel-Secret-Token, "
                     "X-Telegram-Bot-Api-Secret-Token");
  }
  if (method == "OPTIONS" && path.starts_with("/extension/")) {
    return preflight(extension_cors_headers(raw_origin),
                     "Content-Type, Authorization, X-Nuvra-Poll-Wait-Ms, X-Nuvra-Poll-Exclude-Ids, "
                     "X-Nuvra-Capture-Operation, X-Nuvra-Capture-Protocol");
  }
  if (path.starts_with("/extension/")) return route_extension(request);
  return not_found(matched);
}

std::string bridge_answer(const Result<OrderedJson>& result, const Headers& cors) {
  if (!result) return text_response(500, result.error().text(), cors);
  return http_response(200, kJsonContentType, to_json_text(*result), cors);
}

}  // namespace nuvra::tavrel
