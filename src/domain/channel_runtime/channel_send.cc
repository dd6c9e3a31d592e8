/*
 * Sends an outgoing channel message and reports the outcome as a ChannelSendResult.
 * send_channel_message passes the input through the send gate, the stop for planned channels and
 * the check of a pinned grant, in that order, before anything is sent. Runtime channels then go to
 * a fixture or to their own sender, while the others become a "message.send" request for the
 * connection executor. The grant check and that request build their route from the same helper, so
 * both ask for the same one. Policy and delivery problems come back as results, whereas grant and
 * approval binding problems come back as errors.
 */
#include "domain/channel_runtime/channel_send.h"

#include <boost/json.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "domain/channel_runtime/tencent_senders.h"
#include "domain/connectors/service/action_results.h"
#include "utils/json_helpers.h"
#include "utils/redaction.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace svc = connectors::service;

// Missing and blank text mean the same to callers: "  g1 " gives "g1", while "   " gives nothing.
std::optional<std::string> trimmed_present(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

ExecuteConnectionCapabilityInput route_query(std::string_view channel,
                                             const ChannelMessageSendInput& input) {
  ExecuteConnectionCapabilityInput q;
  q.capability_id = "message.send";
  q.role_id = input.role_id;
  q.project_id = input.project_id;
  q.scope_kind = input.scope_kind;
  q.scope_id = input.scope_id;
  // A blank reference leaves the resource list unset instead of asking for a resource with an
  // empty name.
  if (input.conversation_ref && !is_blank(*input.conversation_ref)) {
    q.resource_refs = std::vector<std::string>{*input.conversation_ref};
  }
  // A connection named by the caller wins; otherwise the channel's own instance id is the target.
  q.target_instance_id = input.connection_id && !is_blank(*input.connection_id)
                             ? *input.connection_id
                             : channel_instance_id(channel);
  return q;
}

// Case and outer spaces are ignored, so " Sent " counts as completed, while a word such as
// "queued" does not.
bool completed_status(std::string_view status) {
  const std::string word = ascii_lowercase(trim(status));
  return word == "sent" || word == "success" || word == "completed" || word == "succeeded";
}

// The overload with an error code returns null for a path that is not there instead of throwing.
// The result points into the given value and must not outlive it.
const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  std::error_code ec;
  return v.find_pointer(pointer, ec);
}

bj::value copy_or_null(const bj::value* v) { return v ? *v : bj::value(nullptr); }

// A connection channel's result from its action: the execution is carried whole and its output
// is the receipt's; an execution that did not complete is a failure without it.
ChannelSendResult connection_send_result(std::string_view channel,
                                         const ChannelMessageSendInput& input,
                                         const svc::ConnectorActionResult& action) {
  if (!completed_status(action.status)) {
    return failed_send_result(channel, "connection_execution_not_completed", action.message);
  }
  ChannelSendResult r;
  r.channel_id = std::string(channel);
  r.status = "sent";
  r.message = action.message;
  // If the action cannot be serialized, the execution is left out and the result still says
  // "sent", because the message has already gone.
  if (auto wire = svc::serialize_connector_action_result(action)) r.execution = std::move(*wire);
  r.delivery_receipt = bj::object{
      {"connectorId", action.route.connector_id},
      {"conversationRef",
       input.conversation_ref ? bj::value(*input.conversation_ref) : bj::value(nullptr)},
      {"output", action.output_json},
      {"resourceId",
       action.route.resource ? bj::value(action.route.resource->id) : bj::value(nullptr)},
      {"source", "app_connections"},
      {"status", "sent"}};
  // The completed event id is looked up once and fills two members below, its own and externalRef.
  // Either audit id is null when the action did not record it.
  const bj::value* completed = at_pointer(action.detail_json, "/audit/completedEventId");
  r.audit_ref =
      bj::object{{"attemptedEventId",
                  copy_or_null(at_pointer(action.detail_json, "/audit/attemptedEventId"))},
                 {"completedEventId", copy_or_null(completed)},
                 {"externalRef", copy_or_null(completed)},
                 {"source", "app_connections"}};
  // This member carries a fixed marker in place of the provider's payload.
  r.redacted_provider_detail = bj::object{{"delegatedTo", "connection.message.send"},
                                          {"providerPayload", "redacted"},
                                          {"runner", "channel.message.send"}};
  r.detail_json =
      bj::object{{"delegatedTo", "connection.message.send"},
                 {"harnessHeartbeat", channel_harness_heartbeat(channel, "sent", std::nullopt)},
                 {"runner", "channel.message.send"}};
  return r;
}

// The end of an iMessage send that failed: a permission problem is a block, the rest failures.
ChannelSendResult imessage_error_result(const std::string& error) {
  // The match is a plain search that respects case, so "imessage_unsupported_platform" ends as a
  // failure and not as a block.
  if (error.find("permission") != std::string::npos) {
    return blocked_send_result("imessage", "blocked_permission", error);
  }
  return failed_send_result("imessage", "imessage_send_failed", error);
}

}  // namespace

Status check_pinned_channel_grant(std::string_view channel, const ChannelMessageSendInput& input,
                                  const ChannelSendServices& services) {
  const auto pinned = trimmed_present(input.required_grant_id);
  // Without a pinned grant nothing is resolved, so callers that pin nothing need no route
  // resolver.
  if (!pinned) return ok();
  // A pin that cannot be checked is refused rather than ignored.
  if (!services.resolve_route) return fail("channel route resolution is not available");
  // A failure to resolve the route goes back to the caller as it is, before the grants are
  // compared.
  NUVRA_TRY_LET(connectors::records::ResolvedConnectionRoute route,
                services.resolve_route(route_query(channel, input)));
  if (route.grant.id == *pinned) return ok();
  return fail("[connection_grant_changed] channel route no longer matches the caller-pinned grant");
}

Result<ExecuteConnectionCapabilityInput> build_channel_connection_action_request(
    std::string_view channel, const ChannelMessageSendInput& input) {
  bj::object body{{"text", trim(input.text)}};
  if (input.attachments) {
    body["attachments"] = bj::array(input.attachments->begin(), input.attachments->end());
  }
  if (input.approval_context) body["writeIntent"] = *input.approval_context;
  if (const auto& binding = input.loop_approval_binding) {
    body["idempotencyKey"] = binding->idempotency_key;
    // Indexing adds a null member when no approval context was given, so a binding without an
    // approval context fails the object check below. A binding is accepted just when there is an
    // object to attach it to.
    bj::value& intent = body["writeIntent"];
    if (!intent.is_object()) {
      return fail("channel.message.send Loop approval binding requires an object writeIntent.");
    }
    bj::value bound = to_json_value(*binding);
    if (!bound.is_object()) {
      return fail("channel.message.send failed to serialize Loop approval binding.");
    }
    // The binding is added to the caller's approval object beside its other members and replaces a
    // loopApprovalV1 already there.
    intent.as_object()["loopApprovalV1"] = std::move(bound);
  }
  ExecuteConnectionCapabilityInput request = route_query(channel, input);
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kChannel;
  // The pinned grant travels with the request, so the executor is told which grant the caller
  // expects.
  context.required_grant_id = input.required_grant_id;
  request.invocation_context = std::move(context);
  // The body is moved last because the intent reference above points into it.
  request.input_json = bj::value(std::move(body));
  return request;
}

Result<ChannelSendResult> send_channel_message(const ChannelMessageSendInput& input,
                                               const ChannelSendServices& services) {
  const ChannelSendGateDecision gate = evaluate_channel_send_gate(input);
  // A refusal by the gate is an ordinary result, so the caller sees a blocked send and not an
  // error. From here on the gate's channel name is used.
  if (gate.decision != "allow") return gate_blocked_result(gate);
  const std::string& channel = gate.channel;
  if (is_planned_send_channel(channel)) {
    return blocked_send_result(channel, "planned",
                               "DingTalk Channel Runtime is planned but not implemented.");
  }
  // This comes before the split, so a changed grant stops fixtures, runtime senders and connection
  // actions alike.
  NUVRA_TRY(check_pinned_channel_grant(channel, input, services));
  const std::string text(trim(input.text));
  if (is_runtime_send_channel(channel)) {
    const std::optional<std::string> ref = trimmed_present(input.conversation_ref);
    const auto& binding = input.loop_approval_binding;
    // Fixtures are answered before the configuration is loaded, so a test send reaches no real
    // sender.
    if (is_channel_send_fixture(input.approval_context)) {
      return fixture_send_result(
          channel, ref, binding ? std::optional<std::string>(binding->resource_id) : std::nullopt,
          char_count(text));
    }
    const std::optional<bj::value> config =
        services.load_config ? services.load_config() : std::nullopt;
    if (channel == "wechat") {
      return send_wechat_channel_message(
          config, *ref, text,
          binding ? std::optional<std::string>(binding->resource_id) : std::nullopt,
          binding ? std::optional<std::string>(binding->idempotency_key) : std::nullopt);
    }
    if (channel == "qqbot") return send_qq_channel_message(config, *ref, text);
    // No native Messages sender exists on this platform.
    if (channel == "imessage") return imessage_error_result("imessage_unsupported_platform");
    // Runtime channels without a sender above end here, with an empty object in place of a missing
    // configuration.
    return readiness_blocked_result(config.value_or(bj::value(bj::object())), channel);
  }
  NUVRA_TRY_LET(ExecuteConnectionCapabilityInput request,
                build_channel_connection_action_request(channel, input));
  // The request is built first, so a bad approval binding is reported even when no executor is
  // present.
  if (!services.run_connection_action) {
    return failed_send_result(channel, "connection_executor_failed",
                              "Connection actions are not available in this program.");
  }
  auto action = services.run_connection_action(std::move(request));
  if (!action) {
    // The executor's error text may contain secrets, so it is redacted and limited to 500 before
    // it enters the result.
    return failed_send_result(channel, "connection_executor_failed",
                              redact_secrets_and_truncate(action.error().text(), 500));
  }
  // An action that returned may still not have completed; its status decides between sent and
  // failed.
  return connection_send_result(channel, input, *action);
}

}  // namespace nuvra::domain::channel_runtime
