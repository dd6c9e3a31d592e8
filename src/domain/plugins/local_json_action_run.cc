// Running one local JSON action over loopback HTTP.
#include "domain/plugins/local_json_action_run.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_adapters.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Both limits are in bytes, 256 KiB and 1 MiB. The request limit is measured on the whole
// serialized envelope, not on the caller's input alone.
constexpr std::size_t kLargestRequest = 262144;
constexpr std::size_t kLargestResponse = 1048576;

std::string hex_uuid() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Keeps a key present with null when the text is missing, so audit events and run details have the
// same keys whatever the record holds.
bj::value text_or_null(std::optional<std::string_view> text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The pointers lead into the plugin record that was searched. They own nothing and are valid only
// while that record stays alive and unchanged.
struct Declaration {
  const bj::object* connector = nullptr;
  const bj::object* capability = nullptr;
  const bj::object* action = nullptr;
};

// The first connector (the named one when given) whose capability has the id and an action
// (the named one when given).
std::optional<Declaration> find_declaration(const bj::object& record,
                                            const PluginLocalJsonActionInput& input,
                                            const std::optional<std::string>& connector_id,
                                            const std::optional<std::string>& action_id) {
  std::optional<Declaration> found;
  for_each_local_json_action(record, [&](const bj::object& connector, const bj::object& capability,
                                         const bj::object& action) {
    // The callback returns nothing and cannot end the walk, so later matches are skipped here and
    // the first one in record order wins.
    if (found) return;
    // A connector with no id never equals a requested one, because an empty optional differs from
    // any value. Without a requested id this filter is passed over.
    if (connector_id && text_member(connector, "id") != *connector_id) return;
    if (text_member(capability, "capabilityId") != input.capability_id) return;
    if (action_id && text_member(action, "id") != *action_id) return;
    found = Declaration{&connector, &capability, &action};
  });
  return found;
}

// What one attempt came to, whether or not anything was sent. The status is "succeeded", "failed"
// or "blocked", and the category is empty only on success. The output is the service's JSON on
// success and a small error object or body summary otherwise.
struct Outcome {
  std::string status;
  std::optional<std::string> category;  // raw
  std::string message;
  bj::value output;
};

Outcome failed(std::string status, std::string category, std::string message,
               bj::object extra = {}) {
  // The category is copied into the output before the return statement moves it away. Extra
  // members are added afterwards, so a redirect with status 302 gives {"error":
  // "redirect_blocked", "statusCode": 302}.
  bj::object output{{"error", category}};
  for (auto& [k, v] : extra) output[k] = v;
  return Outcome{std::move(status), std::move(category), std::move(message), std::move(output)};
}

// Sends the request once and sorts the reply into an outcome; it does not retry. The order of the
// checks decides which category is reported when several apply: no status at all, redirect, broken
// read, size, JSON syntax, then the HTTP status.
Outcome exchange(const std::string& method, const std::string& endpoint,
                 std::vector<std::pair<std::string, std::string>> headers,
                 const std::optional<std::string>& body, std::uint64_t timeout_ms) {
  http::HttpRequest request;
  request.method = method;
  request.url = endpoint;
  request.headers = std::move(headers);
  request.body = body;
  request.timeout = std::chrono::milliseconds(timeout_ms);
  // Reading one byte past the limit tells a body of exactly 1 MiB, which is accepted, from a
  // longer one.
  const http::HttpReply reply = http::fetch(request, kLargestResponse + 1);
  // Status 0 together with a failure means no HTTP status was received. A failure that comes with
  // a status is handled below, after the redirect check.
  if (reply.failure && reply.status == 0) {
    if (reply.failure->kind == http::HttpFailure::Kind::kTimedOut) {
      return failed("failed", "timeout", "Local JSON action timed out.");
    }
    return failed("failed", "request_failed", "Local JSON action request failed.");
  }
  // This is tested before the read failure, so a redirect whose body could not be read is still
  // reported as a redirect. The target is not followed here.
  if (reply.status >= 300 && reply.status <= 399) {
    return failed("blocked", "redirect_blocked", "Local JSON action redirect was blocked.",
                  {{"statusCode", reply.status}});
  }
  if (reply.failure) {
    if (reply.failure->kind == http::HttpFailure::Kind::kTimedOut) {
      return failed("failed", "timeout", "Local JSON action timed out.");
    }
    return failed("failed", "response_read_failed", "Local JSON action response read failed.");
  }
  // Both tests count: a body of 1048577 bytes fits the read limit and is caught by its size, while
  // a longer one is cut and caught by the flag.
  if (reply.body_truncated || reply.body.size() > kLargestResponse) {
    return failed("blocked", "response_too_large", "Local JSON action response exceeded 1 MiB.");
  }
  // The body is parsed before the status is judged, so an HTML page sent with status 500 ends as
  // "invalid_json" carrying that status code, not as "http_status_500".
  auto parsed = json::parse(reply.body);
  if (!parsed) {
    return failed("failed", "invalid_json", "Local JSON action returned a non-JSON response.",
                  {{"statusCode", reply.status}});
  }
  if (reply.status >= 200 && reply.status <= 299) {
    return Outcome{"succeeded", std::nullopt, "Local JSON action succeeded.", std::move(*parsed)};
  }
  // Reached for a JSON reply outside 2xx and 3xx; 404 becomes "http_status_404". The output
  // describes the shape of the body instead of passing the body on.
  const std::string category = "http_status_" + std::to_string(reply.status);
  return Outcome{
      "failed", category,
      "Local JSON action failed with HTTP " + std::to_string(reply.status) + ".",
      bj::object{{"statusCode", reply.status}, {"body", describe_json_value_shape(*parsed)}}};
}

}  // namespace

// Fills the policy from the record's trust level and lifecycle state and the connector's approval
// policy. Both states are read before either is stored, so on an error the policy is left as the
// caller passed it.
Status read_policy_snapshot(PluginContributionPolicyView& policy, const bj::object& record,
                            const bj::object& connector) {
  const std::string trust(text_member(record, "trustLevel").value_or(""));
  // The text is wrapped as a JSON value so that the enum's own JSON reader decides which spellings
  // are known.
  Result<PluginTrustLevel> trust_level = from_json_value<PluginTrustLevel>(bj::value(trust));
  if (!trust_level) return fail("plugin record has an unknown trust level: {}", trust);
  const std::string state(text_member(record, "lifecycleState").value_or(""));
  Result<PluginLifecycleState> lifecycle = from_json_value<PluginLifecycleState>(bj::value(state));
  if (!lifecycle) return fail("plugin record has an unknown lifecycle state: {}", state);
  policy.trust_level = *trust_level;
  policy.lifecycle_state = *lifecycle;
  // When the connector has no approval policy object, the risk level and approval flag already in
  // the policy stay as they are.
  if (const bj::value* approval = connector.if_contains("approvalPolicy");
      approval != nullptr && approval->is_object()) {
    policy.risk_level = std::string(text_member(approval->get_object(), "riskLevel").value_or(""));
    const bj::value* required = approval->get_object().if_contains("approvalRequired");
    // Only a real JSON true counts; a missing flag, or the text "true", is read as false.
    policy.approval_required = required != nullptr && required->is_bool() && required->get_bool();
  }
  return ok();
}

// The caller's timeout wins over the declared one, and whichever is chosen is held between 250 and
// 10000 ms: 100 becomes 250 and 20000 becomes 10000. With neither, the result is 2500.
std::uint64_t local_json_action_timeout_ms(std::optional<std::uint64_t> input,
                                           std::optional<std::uint64_t> declared) {
  const std::optional<std::uint64_t> chosen = input ? input : declared;
  if (!chosen) return 2500;
  return std::clamp<std::uint64_t>(*chosen, 250, 10000);
}

// Runs one action from lookup to final audit event. A plugin, declaration, policy or address that
// does not qualify comes back as an error before anything is sent. Once the attempt is recorded, a
// timeout, refusal or bad reply is no longer an error but a run whose status tells what happened,
// so callers must check both.
Result<PluginCapabilityRun> execute_local_json_action(const PluginLocalJsonActionInput& input) {
  NUVRA_TRY_LET(std::vector<bj::object> records, load_plugin_lockfile_records());
  const bj::object* record = nullptr;
  for (const bj::object& r : records) {
    // The loop does not stop at a match, so with two records for the same plugin the later one is
    // used. The pointer, and the declaration pointers found below, depend on the record list
    // staying unchanged until the end.
    if (text_member(r, "pluginId") == input.plugin_id) record = &r;
  }
  if (record == nullptr) return fail("plugin not installed: {}", input.plugin_id);
  if (text_member(*record, "lifecycleState") != "registered-enabled") {
    return fail("plugin must be registered-enabled before local JSON action execution");
  }
  std::optional<std::string> connector_id = input.connector_id;
  std::optional<std::string> action_id = input.action_id;
  // For these records the connector and action are resolved from the record itself. Ids given by
  // the caller can only confirm that choice: a differing one is refused, and missing ones are
  // filled in, so the search below looks for exactly this pair.
  if (requires_native_local_action(*record)) {
    NUVRA_TRY_LET(auto native, resolve_native_local_action(*record, input.capability_id));
    if (!native) return fail("native_local_action_not_declared");
    if ((connector_id && *connector_id != native->first) ||
        (action_id && *action_id != native->second)) {
      return fail("native_local_action_not_declared");
    }
    connector_id = native->first;
    action_id = native->second;
  }
  const std::optional<Declaration> found =
      find_declaration(*record, input, connector_id, action_id);
  if (!found) {
    return fail("no P3a local JSON action declaration found for capability {}",
                input.capability_id);
  }
  const bj::object& connector = *found->connector;
  const bj::object& action = *found->action;
  // This must pass before the request is described or audited; finding a declaration does not by
  // itself permit running it.
  NUVRA_TRY(check_local_json_action_executable(*record, connector, action));

  const std::string connector_name(text_member(connector, "id").value_or(""));
  const std::string action_name(text_member(action, "id").value_or(""));
  // A missing method means GET. Only POST carries a body further down, so with another method the
  // payload shows up in the input summary but is not sent.
  const std::string method(text_member(action, "method").value_or("GET"));
  // Without input the payload is an empty object, so a POST envelope still has an "input" member.
  const bj::value payload = input.input_json.value_or(bj::value(bj::object{}));
  PluginCapabilityRun run;
  PluginCapabilityRunRequest& request = run.request;
  request.request_id = "plugreq-" + hex_uuid();
  request.caller_kind = "app-connections";
  request.caller_id = "plugin-local-json-action";
  request.plugin_id = input.plugin_id;
  request.plugin_version = std::string(text_member(*record, "version").value_or(""));
  // The contribution is built from the same connector, capability and action that will run; its id
  // and required permissions go into the request.
  const NativeContributionRecord contribution =
      build_local_action_contribution(*record, connector, *found->capability, action);
  request.contribution_id = contribution.contribution_id;
  request.capability_id = input.capability_id;
  request.route_id = "plugin-local-json:" + connector_name + ":" + action_name;
  request.connection_instance_id = "plugin:" + connector_name;
  // The resource and the grant are the same value here, looked up among the record's enabled
  // entries by the connector's id.
  request.resource_id = find_enabled_entry_by_name(*record, connector_name);
  request.grant_id = request.resource_id;
  request.input_summary = describe_json_value_shape(payload);
  // A caller that wants a repeated call recognized must pass its own key, since a missing or blank
  // one is replaced by a new random key on each run. A given key is trimmed first, so " k1 " is
  // sent as "k1".
  request.idempotency_key = input.idempotency_key && !is_blank(*input.idempotency_key)
                                ? std::string(trim(*input.idempotency_key))
                                : "idem-" + hex_uuid();
  // A reference to the snapshot inside the request, not a copy, so the completed event below sees
  // the values filled in by the next lines.
  const PluginContributionPolicyView& policy = request.policy_snapshot;
  NUVRA_TRY(read_policy_snapshot(request.policy_snapshot, *record, connector));
  request.policy_snapshot.required_permissions = contribution.required_permissions;

  // The address is built before the attempt is recorded, so a base address or path that cannot be
  // joined ends the call without an attempted event.
  NUVRA_TRY_LET(std::string endpoint,
                build_local_action_endpoint(text_member(connector, "baseUrl").value_or(""),
                                            text_member(action, "path").value_or("")));
  std::optional<std::uint64_t> declared;
  // Boost.JSON keeps a whole number in either a signed or an unsigned form, so both are read. A
  // negative or fractional timeout is ignored as if none were declared: -5 leads to 2500 unless
  // the caller gave a value.
  if (const bj::value* t = action.if_contains("timeoutMs"); t != nullptr && t->is_number()) {
    if (t->is_uint64()) declared = t->get_uint64();
    if (t->is_int64() && t->get_int64() >= 0) declared = static_cast<std::uint64_t>(t->get_int64());
  }
  const std::uint64_t timeout_ms = local_json_action_timeout_ms(input.timeout_ms, declared);
  // The host is extracted for the audit event only. If the address does not parse, the event holds
  // null and the run goes on.
  std::optional<std::string> host;
  if (auto url = boost::urls::parse_uri(endpoint)) host = std::string(url->host());
  // Every event of a run names the plugin, the contribution and the request.
  const std::string detail =
      request.plugin_id + " / " + request.contribution_id + " / " + request.request_id;
  // The attempt is recorded before sending, and a failed append ends the call, so no request goes
  // out without its attempted event. The input is recorded as a summary, not as its content.
  NUVRA_TRY(append_plugin_audit_event(
      "plugin.local_json_action.attempted", "Local JSON plugin action attempted.", false,
      bj::object{{"pluginId", input.plugin_id},
                 {"capabilityId", input.capability_id},
                 {"actionId", action_name},
                 {"method", method},
                 {"endpointHost", text_or_null(host)},
                 {"inputSummary", request.input_summary},
                 {"idempotencyKey", *request.idempotency_key},
                 {"redaction", "summary-only; no raw plugin IO, secrets, or connector payloads"}},
      detail, "audit-"));

  // The ids travel as headers with every method, because a request without a body has no other
  // place for them.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/json"},
      {"X-Nuvra-Plugin-Request-Id", request.request_id},
      {"X-Nuvra-Plugin-Action-Id", action_name},
      {"X-Nuvra-Idempotency-Key", *request.idempotency_key}};
  std::optional<std::string> body;
  Outcome outcome;
  bool sent = true;
  if (method == "POST") {
    headers.emplace_back("Content-Type", "application/json");
    // The caller's input is wrapped with the ids that say which request, capability and action it
    // belongs to; the service finds the input itself under "input".
    body = json::write(bj::object{{"schemaVersion", 1},
                                  {"requestId", request.request_id},
                                  {"capabilityId", input.capability_id},
                                  {"actionId", action_name},
                                  {"input", payload}});
    // The wrapper counts too, so an input slightly below 262144 bytes can still be refused. The
    // refusal becomes an ordinary outcome, which gives the attempted event its completed
    // counterpart.
    if (body->size() > kLargestRequest) {
      outcome =
          failed("blocked", "request_too_large", "Local JSON action request exceeded 256 KiB.");
      sent = false;
    }
  }
  // The headers are moved away here and must not be used afterwards.
  if (sent) outcome = exchange(method, endpoint, std::move(headers), body, timeout_ms);

  // Two categories are kept: the raw one becomes the blocked reason, while the classified one is
  // reported as the failure category and selects the retry policy. Classifying reads the output,
  // so it has to come before the output is moved into the run.
  const std::optional<std::string> category =
      classify_local_action_failure(outcome.status, outcome.output, outcome.category);
  const PluginActionRetryPolicy retry = local_action_retry_policy(category);
  PluginCapabilityRunResult& result = run.result;
  result.request_id = request.request_id;
  result.status = outcome.status;
  result.output_summary = describe_json_value_shape(outcome.output);
  // Despite the name, this is set for failed runs as well, for example "timeout"; it is empty only
  // when the action succeeded.
  result.blocked_reason = outcome.category;
  // The caller gets the output in full, while the audit event below receives only the summary
  // taken above.
  run.output_json = std::move(outcome.output);

  const auto manifest_digest = text_member(*record, "manifestDigest");
  const auto package_digest = text_member(*record, "packageDigest");
  // Written for each outcome, including a request too large to send. The flag is true for anything
  // but success, and the shared detail text ties this event to the attempted one.
  NUVRA_TRY(append_plugin_audit_event(
      "plugin.local_json_action.completed", outcome.message, result.status != "succeeded",
      bj::object{
          {"actionId", action_name},
          {"blockedReason", text_or_null(result.blocked_reason)},
          {"capabilityId", input.capability_id},
          {"connectorId", connector_name},
          {"failureCategory", text_or_null(category)},
          {"grantId", text_or_null(request.grant_id)},
          {"inputSummary", request.input_summary},
          {"manifestDigest", text_or_null(manifest_digest)},
          {"outputSummary", result.output_summary},
          {"packageDigest", text_or_null(package_digest)},
          {"pluginId", input.plugin_id},
          {"pluginVersion", request.plugin_version},
          {"policySnapshot", bj::object{{"approvalRequired", policy.approval_required},
                                        {"lifecycleState", to_json_value(policy.lifecycle_state)},
                                        {"riskLevel", policy.risk_level},
                                        {"trustLevel", to_json_value(policy.trust_level)}}},
          {"redaction",
           "summary-only; no raw plugin IO, secrets, connector payloads, or "
           "localhost response body"},
          {"requestId", request.request_id},
          {"retryPolicy", plugin_action_retry_policy_json(retry)},
          {"routeId", *request.route_id},
          {"schemaVersion", 1},
          {"status", result.status}},
      detail, "audit-"));
  // The timeout given here is the one in force after the limits were applied, not the one asked
  // for. The run binding ties the result to the plugin version, package digest and action that
  // produced it.
  run.detail_json =
      bj::object{{"adapter", "local-json-action-v1"},
                 {"endpoint", endpoint},
                 {"method", method},
                 {"actionId", action_name},
                 {"timeoutMs", timeout_ms},
                 {"failureCategory", text_or_null(category)},
                 {"retryPolicy", plugin_action_retry_policy_json(retry)},
                 {"manifestDigest", text_or_null(manifest_digest)},
                 {"packageDigest", text_or_null(package_digest)},
                 {"runBinding", bj::object{{"pluginId", input.plugin_id},
                                           {"version", request.plugin_version},
                                           {"packageDigest", text_or_null(package_digest)},
                                           {"actionId", action_name}}}};
  return run;
}

}  // namespace nuvra::domain::plugins
