// The reference debug echo over loopback HTTP.
#include "domain/plugins/reference_echo_run.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_adapters.h"
#include "domain/plugins/runtime_usage.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace bu = boost::urls;
namespace http = utils::http_client;

// Both ids are compared exactly, and before the lockfile is read, so a request for another plugin
// or capability ends without touching the disk.
constexpr std::string_view kEchoPlugin = "nuvra.reference.local-echo";
constexpr std::string_view kEchoCapability = "debug.echo";

// Copies the member's text into a string of its own; an absent member stays nullopt, which the
// run's detail hands on to text_or_null.
std::optional<std::string> owned_text(const bj::object& object, std::string_view key) {
  auto text = text_member(object, key);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

}  // namespace

Result<std::string> build_local_echo_endpoint(std::string_view base_url) {
  const std::string_view base_text = trim(base_url);
  auto base = bu::parse_uri(base_text);
  if (!base) return fail("local echo baseUrl is invalid: {}", base.error().message());
  if (!is_loopback_url(base_text)) return fail("local echo endpoint must target localhost");
  // The leading slash matters: a plain "echo" would resolve beside the base's last path segment,
  // turning "/api/v1" into "/api/echo".
  auto reference = bu::parse_relative_ref("/echo");
  if (!reference) return fail("build local echo endpoint failed: {}", reference.error().message());
  bu::url out;
  if (auto resolved = bu::resolve(*base, *reference, out); !resolved) {
    return fail("build local echo endpoint failed: {}", resolved.error().message());
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

std::uint64_t reference_echo_timeout_ms(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return 2500;
  // An explicit 0 is a value, not an absence, so it becomes 250 and not 2500; 60000 becomes 10000.
  return std::clamp<std::uint64_t>(*timeout_ms, 250, 10000);
}

// Works in a fixed order: check the ids and the installed record, fill in the request, audit the
// attempt, post, turn the reply into a result, audit the completion. Each NUVRA_TRY step can end
// the function with an error, and the ones up to the attempted event do so before anything is
// posted.
Result<PluginCapabilityRun> execute_reference_debug_echo(const PluginReferenceActionInput& input,
                                                         ReferenceEchoCaller caller) {
  const bool connection = caller == ReferenceEchoCaller::kConnectionAction;
  // Makes a new id on each call, so a generated idempotency key never shares the request id's
  // digits.
  const auto fresh_id = [connection] { return connection ? new_uuid_v4() : new_uuid_v4_hex(); };
  if (input.plugin_id != kEchoPlugin) {
    return fail("reference execution is limited to {}", kEchoPlugin);
  }
  if (input.capability_id != kEchoCapability) {
    return fail("reference execution is limited to {}", kEchoCapability);
  }
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  auto found = lockfile.plugins.find(input.plugin_id);
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", input.plugin_id);
  // A reference into the local lockfile, which therefore has to stay alive and unchanged until the
  // last read of the record in the detail below.
  const bj::object& record = found->second;
  // An absent state compares unequal too, so a record without one is refused here as well.
  if (text_member(record, "lifecycleState") != "registered-enabled") {
    return fail("reference plugin must be registered-enabled before execution");
  }
  NUVRA_TRY(validate_local_echo_reference_plugin(record));
  NUVRA_TRY_LET(bj::object projection, find_local_echo_projection(record));
  NUVRA_TRY_LET(NativeContributionRecord capability, build_local_echo_capability(record));

  // The run is filled in place through the references request, policy and result, so it must not
  // be moved before the return.
  PluginCapabilityRun run;
  PluginCapabilityRunRequest& request = run.request;
  request.request_id = "plugreq-" + fresh_id();
  // Absent input is sent as an empty object, while a held JSON null stays null.
  const bj::value payload = input.input_json.value_or(bj::value(bj::object{}));
  request.caller_kind = "app-connections";
  request.caller_id = "plugin-reference-test";
  request.plugin_id = input.plugin_id;
  request.plugin_version = std::string(text_member(record, "version").value_or(""));
  request.contribution_id = capability.contribution_id;
  request.capability_id = std::string(kEchoCapability);
  request.route_id = "plugin-reference-route:local-echo:debug.echo";
  request.connection_instance_id = "plugin:local-echo";
  request.resource_id = find_enabled_entry_by_name(record, "local-echo");
  request.grant_id = request.resource_id;
  request.input_summary = describe_json_value_shape(payload);
  // A blank key counts as absent, and "  k1 " is sent as "k1". One branch or the other sets the
  // key, which is what lets the audit event and the header dereference it without a check.
  request.idempotency_key = input.idempotency_key && !is_blank(*input.idempotency_key)
                                ? std::string(trim(*input.idempotency_key))
                                : "idem-" + fresh_id();
  PluginContributionPolicyView& policy = request.policy_snapshot;
  NUVRA_TRY(read_policy_snapshot(policy, record, projection));
  // Assigned after the snapshot is read, so the capability's own list stands whatever the reader
  // put there.
  policy.required_permissions = capability.required_permissions;

  // Built ahead of the attempted event, so a refused base URL leaves neither an audit entry nor a
  // request.
  NUVRA_TRY_LET(std::string endpoint,
                build_local_echo_endpoint(text_member(projection, "baseUrl").value_or("")));
  const std::uint64_t timeout_ms = reference_echo_timeout_ms(input.timeout_ms);
  std::optional<std::string> host;
  // Parsed again only for the audit event, which names the host without port or path.
  if (auto url = bu::parse_uri(endpoint)) host = std::string(url->host());
  // Every event of a run names the plugin, the contribution and the request.
  const std::string detail =
      request.plugin_id + " / " + request.contribution_id + " / " + request.request_id;
  // Written before the post: if this append fails, its error is returned and nothing is sent. The
  // event holds the input's shape summary, while the payload itself travels only in the request
  // body.
  NUVRA_TRY(append_plugin_audit_event("plugin.reference.debug_echo.attempted",
                                      "Reference debug.echo attempted.", false,
                                      bj::object{{"pluginId", request.plugin_id},
                                                 {"capabilityId", request.capability_id},
                                                 {"endpointHost", text_or_null(host)},
                                                 {"inputSummary", request.input_summary},
                                                 {"idempotencyKey", *request.idempotency_key}},
                                      detail, "audit-"));

  http::HttpRequest call;
  call.method = "POST";
  call.url = endpoint;
  call.timeout = std::chrono::milliseconds(timeout_ms);
  call.headers = {{"X-Nuvra-Plugin-Request-Id", request.request_id},
                  {"X-Nuvra-Idempotency-Key", *request.idempotency_key},
                  {"Content-Type", "application/json"}};
  call.body = json::write(bj::object{{"schemaVersion", 1},
                                     {"requestId", request.request_id},
                                     {"capabilityId", request.capability_id},
                                     {"input", payload}});
  const http::HttpReply reply = http::fetch(call);

  PluginCapabilityRunResult& result = run.result;
  result.request_id = request.request_id;
  std::string message;
  // Status 0 with a failure means no HTTP status arrived. A failure with a status is a reply that
  // broke off later; it takes the other branch, where the status decides the outcome.
  if (reply.failure && reply.status == 0) {
    result.status = "failed";
    if (connection) {
      result.blocked_reason = "request_failed";
    } else {
      result.blocked_reason =
          reply.failure->message.empty() ? std::string("request failed") : reply.failure->message;
    }
    message = "Reference debug.echo request failed.";
    run.output_json = bj::object{{"error", "request_failed"}};
  } else {
    // A body that broke off counts as empty.
    const std::string text = reply.failure ? std::string() : utf8_lossy(reply.body);
    // A body that does not parse is wrapped instead of failing the run: the plain answer pong
    // becomes {"text": "pong"}. The lossy UTF-8 step comes first because the text may end up
    // inside a JSON string.
    auto parsed = json::parse(text);
    bj::value body = parsed ? std::move(*parsed) : bj::value(bj::object{{"text", text}});
    // Only the 2xx range succeeds, whatever the body holds; a 404 gives the blocked reason
    // "http_status_404".
    if (reply.status >= 200 && reply.status <= 299) {
      result.status = "succeeded";
      message = "Reference debug.echo succeeded.";
      run.output_json = std::move(body);
    } else {
      result.status = "failed";
      result.blocked_reason = "http_status_" + std::to_string(reply.status);
      message = "Reference debug.echo failed with HTTP " + std::to_string(reply.status);
      if (connection) {
        run.output_json = bj::object{{"statusCode", reply.status}, {"body", std::move(body)}};
      } else {
        message += ".";
        run.output_json =
            bj::object{{"statusCode", reply.status}, {"body", describe_json_value_shape(body)}};
      }
    }
  }
  // Taken after the branches, from the output as it will be returned. For a failed answer it
  // therefore describes the object around "statusCode" and "body", not the body alone.
  result.output_summary = describe_json_value_shape(run.output_json);
  // Success and failure share this one event; only the failing branches assign a blocked reason.
  // If the append fails, its error is returned in place of the run, although the post has already
  // been made.
  NUVRA_TRY(append_plugin_audit_event(
      "plugin.reference.debug_echo.completed", message, result.status != "succeeded",
      bj::object{{"pluginId", request.plugin_id},
                 {"capabilityId", request.capability_id},
                 {"status", result.status},
                 {"outputSummary", result.output_summary},
                 {"blockedReason", text_or_null(result.blocked_reason)}},
      detail, "audit-"));
  // The timeout recorded is the one applied after defaulting and clamping, not the one asked for.
  run.detail_json =
      bj::object{{"adapter", "local-echo-reference"},
                 {"endpoint", endpoint},
                 {"timeoutMs", timeout_ms},
                 {"manifestDigest", text_or_null(owned_text(record, "manifestDigest"))},
                 {"packageDigest", text_or_null(owned_text(record, "packageDigest"))}};
  return run;
}

}  // namespace nuvra::domain::plugins
