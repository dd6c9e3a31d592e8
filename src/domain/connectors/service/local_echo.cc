// The local echo reference plugin path of the connection action executor.
#include "domain/connectors/service/local_echo.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/route_predicates.h"
#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_adapters.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
using plugins::append_plugin_audit_event;
using plugins::describe_json_value_shape;

constexpr std::string_view kRouteId = "plugin-reference-route:local-echo:debug.echo";
constexpr std::string_view kCapabilityRef = "capability.debug.echo.local-echo";

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::array text_list(const std::vector<std::string>& items) {
  bj::array out;
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

std::optional<std::string> member_text(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

const bj::array* member_array(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr ? m->if_array() : nullptr;
}

// The plugin's "local-echo" connector projection.
Result<const bj::value*> find_local_echo_projection(const InstalledPluginView& plugin) {
  if (const bj::array* projections = member_array(plugin.record, "localConnectorProjections")) {
    for (const bj::value& p : *projections) {
      if (member_text(p, "id") == "local-echo") return &p;
    }
  }
  return fail("local echo connector projection is missing");
}

Status validate_local_echo_reference_plugin(const InstalledPluginView& plugin) {
  if (plugin.plugin_id != kLocalEchoPluginId) {
    return fail("reference plugin must be {}", kLocalEchoPluginId);
  }
  if (const bj::array* projections = member_array(plugin.record, "localConnectorProjections")) {
    for (const bj::value& p : *projections) {
      if (const bj::array* caps = member_array(p, "capabilities")) {
        for (const bj::value& c : *caps) {
          if (member_text(c, "capabilityId") == "debug.echo") return ok();
        }
      }
    }
  }
  return fail("reference plugin {} does not provide debug.echo", kLocalEchoPluginId);
}

// The projection's readiness gives the capability's status.
Result<ReferenceCapability> build_local_echo_capability(const InstalledPluginView& plugin) {
  NUVRA_TRY_LET(const bj::value* projection, find_local_echo_projection(plugin));
  ReferenceCapability cap;
  cap.id = std::string(kCapabilityRef);
  cap.plugin_id = plugin.plugin_id;
  cap.capability_ids = {"debug.echo"};
  const std::optional<std::string> readiness = member_text(*projection, "readinessState");
  const std::optional<std::string> lifecycle = member_text(*projection, "lifecycleState");
  const bool ready =
      (!readiness || *readiness == "ready") && (!lifecycle || *lifecycle == "registered-enabled");
  cap.status = ready ? "ready" : "blocked";
  cap.manifest_digest = plugin.manifest_digest;
  const bj::object* o = projection->if_object();
  const bj::value* policy = o != nullptr ? o->if_contains("approvalPolicy") : nullptr;
  cap.policy_snapshot = policy != nullptr ? *policy : bj::value(bj::object());
  return cap;
}

// The record's enabled resource grant named after the projection, as "resourceId"/"grantId".
std::optional<std::string> enabled_resource_grant(const InstalledPluginView& plugin,
                                                  std::string_view projection_id) {
  if (const bj::array* grants = member_array(plugin.record, "resourceGrants")) {
    for (const bj::value& g : *grants) {
      const std::optional<std::string> status = member_text(g, "status");
      const bool named = member_text(g, "connectorId") == projection_id ||
                         member_text(g, "projectionId") == projection_id ||
                         member_text(g, "id") == projection_id;
      // The lockfile's grant record says so with "granted"; older records with "status".
      const bj::object* grant = g.if_object();
      const bj::value* granted = grant != nullptr ? grant->if_contains("granted") : nullptr;
      const bool on = granted != nullptr && granted->is_bool()
                          ? granted->get_bool()
                          : (!status || *status == "enabled" || *status == "granted");
      if (named && on) {
        if (auto id = member_text(g, "resourceGrantId"); id && !id->empty()) return id;
        return member_text(g, "id").value_or(std::string(projection_id));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

Result<InstalledPluginView> ready_local_echo_plugin() {
  NUVRA_TRY_LET(auto plugins, load_strict_plugin_lockfile_locked());
  auto found = plugins.find(std::string(kLocalEchoPluginId));
  if (found == plugins.end()) return fail("plugin not installed: {}", kLocalEchoPluginId);
  return found->second;
}

}  // namespace

std::string_view loop_tool_call_status_text(LoopToolCallStatus status) {
  static constexpr std::string_view kTexts[] = {
      "ready", "running", "succeeded", "failed", "blocked", "needs-review", "needs-connection"};
  return kTexts[static_cast<std::size_t>(status)];
}

std::string_view loop_tool_call_action_status(LoopToolCallStatus status) {
  static constexpr std::string_view kTexts[] = {
      "ready", "running", "completed", "failed", "blocked", "needs_review", "needs_connection"};
  return kTexts[static_cast<std::size_t>(status)];
}

bj::object write_loop_tool_call_request(const LoopToolCallRequest& r) {
  return bj::object{{"approvalId", optional_text(r.approval_id)},
                    {"callerId", r.caller_id},
                    {"callerKind", r.caller_kind},
                    {"capabilityId", r.capability_id},
                    {"connectionInstanceId", optional_text(r.connection_instance_id)},
                    {"contributionId", r.contribution_id},
                    {"grantId", optional_text(r.grant_id)},
                    {"idempotencyKey", optional_text(r.idempotency_key)},
                    {"inputRef", optional_text(r.input_ref)},
                    {"inputSummary", r.input_summary},
                    {"pluginId", r.plugin_id},
                    {"pluginVersion", r.plugin_version},
                    {"policySnapshot", r.policy_snapshot},
                    {"requestId", r.request_id},
                    {"resourceId", optional_text(r.resource_id)},
                    {"routeId", optional_text(r.route_id)},
                    {"schemaVersion", r.schema_version}};
}

bj::object write_loop_tool_call_result(const LoopToolCallResult& r) {
  return bj::object{{"artifactRefs", text_list(r.artifact_refs)},
                    {"blockedReason", optional_text(r.blocked_reason)},
                    {"diagnosticsRef", optional_text(r.diagnostics_ref)},
                    {"outputRef", optional_text(r.output_ref)},
                    {"outputSummary", r.output_summary},
                    {"provenanceRefs", text_list(r.provenance_refs)},
                    {"receiptRef", optional_text(r.receipt_ref)},
                    {"redactionPolicy", r.redaction_policy},
                    {"requestId", r.request_id},
                    {"schemaVersion", r.schema_version},
                    {"status", loop_tool_call_status_text(r.status)}};
}

Result<std::map<std::string, InstalledPluginView>> load_strict_plugin_lockfile_locked() {
  NUVRA_TRY_LET(plugins::StrictPluginLockfile lockfile, plugins::load_strict_plugin_lockfile());
  std::map<std::string, InstalledPluginView> out;
  for (auto& [id, record] : lockfile.plugins) {
    InstalledPluginView view;
    view.plugin_id = id;
    const bj::value whole(std::move(record));
    view.version = member_text(whole, "version").value_or("");
    view.lifecycle_state = member_text(whole, "lifecycleState").value_or("");
    view.manifest_digest = member_text(whole, "manifestDigest");
    view.package_digest = member_text(whole, "packageDigest");
    view.record = whole;
    out.emplace(id, std::move(view));
  }
  return out;
}

Result<std::vector<ReferenceCapability>> list_reference_plugin_capabilities() {
  NUVRA_TRY_LET(auto plugins, load_strict_plugin_lockfile_locked());
  std::vector<ReferenceCapability> out;
  for (const auto& [id, plugin] : plugins) {
    if (plugin.lifecycle_state != "registered-enabled") continue;
    // The local development API plugin's runtime capabilities are collected by the plugin
    // store, which this program does not carry; it adds nothing here.
    if (id == kLocalEchoPluginId) {
      NUVRA_TRY_LET(ReferenceCapability cap, build_local_echo_capability(plugin));
      out.push_back(std::move(cap));
    }
  }
  return out;
}

const ReferenceCapability* find_ready_local_echo_capability(
    const std::vector<ReferenceCapability>& capabilities) {
  for (const ReferenceCapability& cap : capabilities) {
    if (cap.plugin_id == kLocalEchoPluginId && cap.status == "ready" &&
        std::find(cap.capability_ids.begin(), cap.capability_ids.end(), "debug.echo") !=
            cap.capability_ids.end()) {
      return &cap;
    }
  }
  return nullptr;
}

bool is_local_echo_reference_target(const ExecuteConnectionCapabilityInput& request) {
  return is_local_echo_reference_target(request.capability_id, request.target_instance_id);
}

std::chrono::milliseconds local_echo_timeout(const bj::value& input) {
  const bj::object* o = input.if_object();
  std::optional<std::uint64_t> ms;
  if (o != nullptr) {
    ms = non_negative(o->if_contains("timeoutMs"));
    if (!ms) ms = non_negative(o->if_contains("timeout_ms"));
  }
  if (!ms) return std::chrono::milliseconds(2500);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 250, 10'000));
}

Result<std::string> local_echo_endpoint(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(trim(base_url));
  if (!parsed) return fail("local echo baseUrl is invalid: {}", parsed.error().message());
  boost::urls::url url(*parsed);
  bool loopback = false;
  if (url.host_type() == boost::urls::host_type::ipv6) {
    loopback = url.host_ipv6_address().is_loopback();
  } else {
    const std::string host = ascii_lowercase(url.host());
    loopback = host == "localhost" || host == "127.0.0.1";
  }
  if (!loopback) return fail("local echo endpoint must target localhost");
  if (url.scheme() != "http" && url.scheme() != "https") {
    return fail("build local echo endpoint failed: unsupported scheme {}", url.scheme());
  }
  url.set_path("/echo");
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

Result<LocalEchoOutcome> execute_plugin_reference_action(const bj::value& input) {
  NUVRA_TRY_LET(InstalledPluginView plugin, ready_local_echo_plugin());
  if (plugin.lifecycle_state != "registered-enabled") {
    return fail("reference plugin must be registered-enabled before execution");
  }
  NUVRA_TRY(validate_local_echo_reference_plugin(plugin));
  NUVRA_TRY_LET(const bj::value* projection, find_local_echo_projection(plugin));
  NUVRA_TRY_LET(ReferenceCapability capability, build_local_echo_capability(plugin));

  LocalEchoOutcome out;
  LoopToolCallRequest& request = out.request;
  request.request_id = "plugreq-" + new_uuid_v4();
  request.caller_kind = "app-connections";
  request.caller_id = "plugin-reference-test";
  request.plugin_id = plugin.plugin_id;
  request.plugin_version = plugin.version;
  request.contribution_id = capability.id;
  request.capability_id = "debug.echo";
  request.route_id = std::string(kRouteId);
  request.connection_instance_id = "plugin:local-echo";
  request.resource_id = enabled_resource_grant(plugin, "local-echo");
  request.grant_id = request.resource_id;
  request.input_summary = describe_json_value_shape(input);
  std::optional<std::string> key;
  if (auto given = member_text(input, "idempotencyKey"); given && !is_blank(*given)) {
    key = std::string(trim(*given));
  }
  request.idempotency_key = key.value_or("idem-" + new_uuid_v4());
  request.policy_snapshot = capability.policy_snapshot;

  const std::chrono::milliseconds timeout = local_echo_timeout(input);
  NUVRA_TRY_LET(std::string endpoint,
                local_echo_endpoint(member_text(*projection, "baseUrl").value_or("")));
  const std::string host(boost::urls::parse_uri(endpoint)->host());
  NUVRA_TRY(append_plugin_audit_event("plugin.reference.debug_echo.attempted",
                                      "Reference debug.echo attempted.", false,
                                      bj::object{{"pluginId", plugin.plugin_id},
                                                 {"capabilityId", "debug.echo"},
                                                 {"endpointHost", host},
                                                 {"inputSummary", request.input_summary},
                                                 {"idempotencyKey", *request.idempotency_key}}));

  http::HttpRequest call;
  call.method = "POST";
  call.url = endpoint;
  call.timeout = timeout;
  call.headers = {{"Content-Type", "application/json"},
                  {"X-Nuvra-Plugin-Request-Id", request.request_id},
                  {"X-Nuvra-Idempotency-Key", *request.idempotency_key}};
  call.body = json::write(bj::object{{"schemaVersion", 1},
                                     {"requestId", request.request_id},
                                     {"capabilityId", "debug.echo"},
                                     {"input", input}});
  http::HttpReply reply = http::fetch(call);

  LoopToolCallResult& result = out.result;
  result.request_id = request.request_id;
  result.redaction_policy = "summary-only-audit";
  std::string summary;
  if (reply.failure && reply.status == 0) {
    result.status = LoopToolCallStatus::kFailed;
    result.blocked_reason = "request_failed";
    summary = "Reference debug.echo request failed.";
    out.output = bj::object{{"error", "request_failed"}};
  } else {
    const std::string text = utf8_lossy(reply.body);
    auto parsed = json::parse(text);
    bj::value body = parsed ? std::move(*parsed) : bj::value(bj::object{{"text", text}});
    if (reply.status < 200 || reply.status > 299) {
      result.status = LoopToolCallStatus::kFailed;
      result.blocked_reason = "http_status_" + std::to_string(reply.status);
      summary = "Reference debug.echo failed with HTTP " + std::to_string(reply.status) + ".";
      out.output = bj::object{{"statusCode", reply.status}, {"body", std::move(body)}};
    } else {
      result.status = LoopToolCallStatus::kSucceeded;
      summary = "Reference debug.echo succeeded.";
      out.output = std::move(body);
    }
  }
  result.output_summary = describe_json_value_shape(out.output);
  out.detail = bj::object{{"adapter", "local-echo-reference"},
                          {"endpoint", endpoint},
                          {"timeoutMs", timeout.count()},
                          {"manifestDigest", optional_text(plugin.manifest_digest)},
                          {"packageDigest", optional_text(plugin.package_digest)}};
  NUVRA_TRY(append_plugin_audit_event(
      "plugin.reference.debug_echo.completed", summary,
      result.status != LoopToolCallStatus::kSucceeded,
      bj::object{{"pluginId", plugin.plugin_id},
                 {"capabilityId", "debug.echo"},
                 {"status", loop_tool_call_status_text(result.status)},
                 {"outputSummary", result.output_summary},
                 {"blockedReason", optional_text(result.blocked_reason)}}));
  return out;
}

records::ResolvedConnectionRoute build_local_echo_reference_route(
    const ExecuteConnectionCapabilityInput& request, const InstalledPluginView& plugin,
    const LocalEchoOutcome* outcome) {
  const std::string now = now_rfc3339();
  records::ResolvedConnectionRoute route;
  route.route_id = std::string(kRouteId);
  route.capability_id = "debug.echo";
  route.connector_id = "plugin";
  route.instance.id = "plugin:" + plugin.plugin_id;
  route.instance.connector_id = "plugin";
  route.instance.kind = "referenceTarget";
  route.instance.source_kind = "plugin";
  route.instance.display_name = "Local Echo Reference";
  route.instance.status = "configured";
  route.instance.auth_kind = "none";
  route.instance.config_summary = "Registered Nuvra reference plugin";
  route.instance.capability_ids = {"debug.echo"};
  route.instance.metadata_json =
      bj::object{{"pluginId", plugin.plugin_id},
                 {"pluginVersion", plugin.version},
                 {"contributionId", kCapabilityRef},
                 {"manifestDigest", optional_text(plugin.manifest_digest)},
                 {"packageDigest", optional_text(plugin.package_digest)},
                 {"routeIntegration", "p2g-reference-capability-route"}};
  route.instance.created_at = now;
  route.instance.updated_at = now;
  records::ResourceHandle resource;
  resource.id = "plugin-resource:" + plugin.plugin_id + ":local-echo";
  resource.instance_id = route.instance.id;
  resource.connector_id = "plugin";
  resource.kind = "local_service";
  resource.display_name = "Local Echo Service";
  resource.source_ref = "plugin://" + plugin.plugin_id + "/local-echo";
  resource.status = "active";
  resource.capability_ids = {"debug.echo"};
  resource.metadata_json = bj::object();
  resource.created_at = now;
  resource.updated_at = now;
  route.resource = std::move(resource);
  route.grant.id = "plugin-grant:" + plugin.plugin_id + ":debug.echo";
  route.grant.instance_id = route.instance.id;
  route.grant.resource_id = route.resource->id;
  route.grant.capability_id = "debug.echo";
  route.grant.scope_kind = "plugin";
  route.grant.scope_id = plugin.plugin_id;
  route.grant.status = "active";
  route.grant.created_at = now;
  route.grant.updated_at = now;
  route.scope_match = {"plugin", plugin.plugin_id, "plugin-reference"};
  bj::object detail{{"resolver", "plugin-reference-route-v1"},
                    {"controlPlane",
                     outcome != nullptr ? "connectionExecuteCapability" : "connectionResolveRoute"},
                    {"pluginId", plugin.plugin_id},
                    {"contributionId", kCapabilityRef},
                    {"manifestDigest", optional_text(plugin.manifest_digest)},
                    {"packageDigest", optional_text(plugin.package_digest)},
                    {"targetInstanceId", optional_text(request.target_instance_id)}};
  detail["requestId"] = outcome != nullptr ? bj::value(outcome->request.request_id) : nullptr;
  detail["idempotencyKey"] =
      outcome != nullptr ? optional_text(outcome->request.idempotency_key) : bj::value(nullptr);
  route.detail_json = std::move(detail);
  return route;
}

Result<records::ResolvedConnectionRoute> local_echo_reference_route(
    const ExecuteConnectionCapabilityInput& request) {
  NUVRA_TRY_LET(auto capabilities, list_reference_plugin_capabilities());
  if (find_ready_local_echo_capability(capabilities) == nullptr) {
    return fail(std::string(kLocalEchoNotReady));
  }
  NUVRA_TRY_LET(InstalledPluginView plugin, ready_local_echo_plugin());
  return build_local_echo_reference_route(request, plugin, nullptr);
}

ExecutorOutcome run_local_echo_reference(const ExecuteConnectionCapabilityInput& request,
                                         const bj::value& input) {
  auto refuse = [](std::string text) {
    // Every refusal of this path is a plain failure, whatever code it names.
    return std::unexpected(ExecutorFailure{std::move(text), DispatchClass::kUnclassified});
  };
  auto capabilities = list_reference_plugin_capabilities();
  if (!capabilities) return refuse(capabilities.error().text());
  if (find_ready_local_echo_capability(*capabilities) == nullptr) {
    return refuse(std::string(kLocalEchoNotReady));
  }
  auto outcome = execute_plugin_reference_action(input);
  if (!outcome) return refuse(outcome.error().text());
  auto plugin = ready_local_echo_plugin();
  if (!plugin) return refuse(plugin.error().text());

  const std::string status(loop_tool_call_action_status(outcome->result.status));
  std::string message = "debug.echo plugin route " + status;
  if (outcome->result.blocked_reason && !is_blank(*outcome->result.blocked_reason)) {
    message += ": " + *outcome->result.blocked_reason;
  }
  ConnectorActionResult result;
  result.capability_id = "debug.echo";
  result.route = build_local_echo_reference_route(request, *plugin, &*outcome);
  result.status = status;
  result.message = std::move(message);
  result.output_json = outcome->output;
  result.detail_json = bj::object{{"adapterId", "plugin-reference-local-echo"},
                                  {"controlPlane", "connectionExecuteCapability"},
                                  {"routeIntegration", "p2g-reference-capability-route"},
                                  {"pluginRequest", write_loop_tool_call_request(outcome->request)},
                                  {"pluginResult", write_loop_tool_call_result(outcome->result)},
                                  {"pluginDetail", outcome->detail}};
  return result;
}

}  // namespace nuvra::domain::connectors::service
