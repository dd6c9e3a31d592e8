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
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/reference_echo_run.h"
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

constexpr std::string_view kLocalDevApiPluginId = "nuvra.reference.local-dev-api";

// A capability the plugin store built for the plugin; its readiness is the status.
ReferenceCapability capability_of(const InstalledPluginView& plugin,
                                  plugins::NativeContributionRecord contribution) {
  ReferenceCapability cap;
  cap.id = std::move(contribution.contribution_id);
  cap.plugin_id = plugin.plugin_id;
  cap.capability_ids = std::move(contribution.provided_capabilities);
  cap.status = std::move(contribution.readiness_state);
  cap.manifest_digest = std::move(contribution.manifest_digest);
  return cap;
}

Result<ReferenceCapability> build_local_echo_capability(const InstalledPluginView& plugin) {
  NUVRA_TRY_LET(plugins::NativeContributionRecord contribution,
                plugins::build_local_echo_capability(plugin.record.as_object()));
  return capability_of(plugin, std::move(contribution));
}

std::optional<std::uint64_t> non_negative(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The input's "timeoutMs", else its "timeout_ms", when a non-negative integer.
std::optional<std::uint64_t> input_timeout_ms(const bj::value& input) {
  const bj::object* o = input.if_object();
  if (o == nullptr) return std::nullopt;
  if (auto ms = non_negative(o->if_contains("timeoutMs"))) return ms;
  return non_negative(o->if_contains("timeout_ms"));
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
    if (id == kLocalEchoPluginId) {
      NUVRA_TRY_LET(ReferenceCapability cap, build_local_echo_capability(plugin));
      out.push_back(std::move(cap));
    } else if (id == kLocalDevApiPluginId) {
      // The local actions that may run now, in projection order.
      for (plugins::NativeContributionRecord& action :
           plugins::collect_local_action_contributions(plugin.record.as_object())) {
        out.push_back(capability_of(plugin, std::move(action)));
      }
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
  return std::chrono::milliseconds(plugins::reference_echo_timeout_ms(input_timeout_ms(input)));
}

Result<std::string> local_echo_endpoint(std::string_view base_url) {
  return plugins::build_local_echo_endpoint(base_url);
}

// The plugin store's run, filled from the action input (its idempotency key when one is given,
// its "timeoutMs" else "timeout_ms" when a non-negative integer) and written as this route
// writes it: a failed exchange is named by its code and a failed answer keeps its body.
Result<LocalEchoOutcome> execute_plugin_reference_action(const bj::value& input) {
  plugins::PluginReferenceActionInput reference;
  reference.plugin_id = std::string(kLocalEchoPluginId);
  reference.capability_id = "debug.echo";
  reference.input_json = input;
  if (auto given = member_text(input, "idempotencyKey"); given && !is_blank(*given)) {
    reference.idempotency_key = std::string(trim(*given));
  }
  reference.timeout_ms = input_timeout_ms(input);
  NUVRA_TRY_LET(plugins::PluginCapabilityRun run,
                plugins::execute_reference_debug_echo(
                    reference, plugins::ReferenceEchoCaller::kConnectionAction));

  LocalEchoOutcome out;
  const plugins::PluginCapabilityRunRequest& r = run.request;
  out.request.schema_version = r.schema_version;
  out.request.request_id = r.request_id;
  out.request.caller_kind = r.caller_kind;
  out.request.caller_id = r.caller_id;
  out.request.plugin_id = r.plugin_id;
  out.request.plugin_version = r.plugin_version;
  out.request.contribution_id = r.contribution_id;
  out.request.capability_id = r.capability_id;
  out.request.route_id = r.route_id;
  out.request.connection_instance_id = r.connection_instance_id;
  out.request.resource_id = r.resource_id;
  out.request.grant_id = r.grant_id;
  out.request.approval_id = r.approval_id;
  out.request.input_summary = r.input_summary;
  out.request.input_ref = r.input_ref;
  out.request.idempotency_key = r.idempotency_key;
  out.request.policy_snapshot = to_json_value(r.policy_snapshot);
  const plugins::PluginCapabilityRunResult& x = run.result;
  out.result.schema_version = x.schema_version;
  out.result.request_id = x.request_id;
  out.result.status =
      x.status == "succeeded" ? LoopToolCallStatus::kSucceeded : LoopToolCallStatus::kFailed;
  out.result.output_summary = x.output_summary;
  out.result.output_ref = x.output_ref;
  out.result.artifact_refs = x.artifact_refs;
  out.result.provenance_refs = x.provenance_refs;
  out.result.receipt_ref = x.receipt_ref;
  out.result.diagnostics_ref = x.diagnostics_ref;
  out.result.blocked_reason = x.blocked_reason;
  out.result.redaction_policy = x.redaction_policy;
  out.plugin.plugin_id = r.plugin_id;
  out.plugin.version = r.plugin_version;
  out.plugin.lifecycle_state = "registered-enabled";  // the run refuses any other
  out.plugin.manifest_digest = member_text(run.detail_json, "manifestDigest");
  out.plugin.package_digest = member_text(run.detail_json, "packageDigest");
  out.detail = std::move(run.detail_json);
  out.output = std::move(run.output_json);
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
  // The run reads the lockfile and checks the plugin itself: an absent or disabled plugin is
  // refused with its own text, before anything is audited or sent.
  auto outcome = execute_plugin_reference_action(input);
  if (!outcome) return refuse(outcome.error().text());

  const std::string status(loop_tool_call_action_status(outcome->result.status));
  std::string message = "debug.echo plugin route " + status;
  if (outcome->result.blocked_reason && !is_blank(*outcome->result.blocked_reason)) {
    message += ": " + *outcome->result.blocked_reason;
  }
  ConnectorActionResult result;
  result.capability_id = "debug.echo";
  result.route = build_local_echo_reference_route(request, outcome->plugin, &*outcome);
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
