/*
 * Decides whether an outbound channel message may go on to a provider, and says why if not. The
 * channel id is normalized once, and that form feeds the later rules and the returned decision.
 * The rules run in order and the first refusal returns, so a request with several problems reports
 * only the earliest. Sends from scheduled tasks are held to an approval binding and an owner
 * scope, while other sends must state a write intent. No state is kept between calls, but the
 * fixture switch is read from the environment at each check.
 */
#include "domain/channel_runtime/send_gate.h"

#include <array>
#include <cstdlib>

#include <boost/json.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// Channels in this set must name a conversation before the gate lets them through; those in the
// next set may be sent without one unless a scheduled task started the send.
constexpr std::array<std::string_view, 6> kRuntimeChannels = {
    "discord", "whatsapp", "qqbot", "wechat", "imessage", "apple_messages_business"};
constexpr std::array<std::string_view, 3> kConnectionChannels = {"slack", "feishu", "telegram"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view id) {
  for (std::string_view s : set) {
    if (s == id) return true;
  }
  return false;
}

// Treats a missing value and a white-space-only one alike, so an optional field cannot satisfy a
// rule just by being present.
bool blank_or_absent(const std::optional<std::string>& text) { return !text || is_blank(*text); }

ChannelSendGateDecision decide(std::string channel, bool allow, std::string_view status,
                               std::string_view code, std::string_view message) {
  return {std::move(channel), allow ? "allow" : "deny", std::string(status),
          std::string(code),  std::string(message),     send_gate_redaction()};
}

// Only a non-blank string counts as intent. A boolean true or a number under the same key does
// not.
bool has_write_intent(const std::optional<bj::value>& context) {
  if (!context) return false;
  const bj::value* intent = pointer(&*context, "/writeIntent");
  return intent && intent->is_string() && !is_blank(intent->get_string());
}

}  // namespace

std::string normalize_send_channel_id(std::string_view text) {
  std::string_view id = trim(text);
  if (id.size() >= 8 && id.starts_with("channel:")) id.remove_prefix(8);
  // Runs after the prefix is dropped, so " channel:lark " also ends up as "feishu".
  if (id == "lark") return "feishu";
  return std::string(id);
}

bool is_runtime_send_channel(std::string_view channel) { return one_of(kRuntimeChannels, channel); }
bool is_connection_send_channel(std::string_view channel) {
  return one_of(kConnectionChannels, channel);
}

bj::value send_gate_redaction() {
  return bj::object{{"rawAdapterPayloadIncluded", false}, {"rawArtifactBytesIncluded", false},
                    {"rawPromptIncluded", false},         {"rawProviderPayloadIncluded", false},
                    {"rawToolOutputIncluded", false},     {"secretsIncluded", false}};
}

ChannelSendGateDecision evaluate_channel_send_gate(const ChannelMessageSendInput& input) {
  std::string channel = normalize_send_channel_id(input.channel_id);
  // Empty text is the one refusal reported as "failed"; the refusals further down are "blocked".
  if (is_blank(input.text)) {
    return decide(std::move(channel), false, "failed", "invalid_input",
                  "Channel send gate rejected an empty message.");
  }
  // Kept in a variable because the conversation rule near the end needs the answer again.
  const bool runtime = is_runtime_send_channel(channel);
  if (!runtime && !is_connection_send_channel(channel) && !is_planned_send_channel(channel)) {
    return decide(std::move(channel), false, "blocked", "unknown_channel",
                  "Channel send gate rejected an unknown outbound channel.");
  }
  // Has to run before the intent rule, since scheduled sends are excused from that rule below. For
  // them the approval binding checked here takes the place of a write intent.
  if (auto objection = check_scheduled_channel_delivery(input, channel)) {
    return decide(std::move(channel), false, "blocked", objection->code, objection->message);
  }
  // The waiver covers the write intent only. A fixture send still needs text, a recognized channel
  // and, on a runtime channel, a conversation.
  const bool intent_waived =
      is_channel_send_fixture(input.approval_context) || is_scheduled_task_source(input);
  if (!intent_waived && !has_write_intent(input.approval_context)) {
    return decide(std::move(channel), false, "blocked", "missing_write_intent",
                  "Channel send gate requires writeIntent before provider dispatch.");
  }
  if (runtime && blank_or_absent(input.conversation_ref)) {
    return decide(std::move(channel), false, "blocked", "missing_conversation_ref",
                  "Channel send gate requires a concrete conversationRef for scoped runtime send.");
  }
  return decide(std::move(channel), true, "available", "channel_send_gate_allowed",
                "Channel send gate allowed provider dispatch.");
}

// Nullopt means no objection, either because the send is not scheduled, because it is a fixture,
// or because every check passed.
std::optional<ScheduledDeliveryObjection> check_scheduled_channel_delivery(
    const ChannelMessageSendInput& input, std::string_view channel) {
  if (!is_scheduled_task_source(input)) return std::nullopt;
  if (is_channel_send_fixture(input.approval_context)) return std::nullopt;
  const auto& binding = input.loop_approval_binding;
  if (!binding) {
    return ScheduledDeliveryObjection{
        "scheduled_loop_authorization_required",
        "Scheduled channel delivery requires a Loop approval binding before provider dispatch."};
  }
  if (channel != "slack" && channel != "wechat") {
    return ScheduledDeliveryObjection{
        "scheduled_channel_unsupported",
        "Scheduled channel delivery is not enabled for this Channel Runtime adapter."};
  }
  // The binding must match this very send. The connector is compared with the normalized channel
  // without being normalized itself, so a binding that says "Slack" or "channel:slack" is refused.
  // A mismatch shares its code with a missing binding, and only the message tells them apart.
  if (binding->connector_id != channel || binding->capability_id != "message.send" ||
      is_blank(binding->resource_id) || !check_loop_binding_idempotency(*binding) ||
      blank_or_absent(input.conversation_ref)) {
    return ScheduledDeliveryObjection{
        "scheduled_loop_authorization_required",
        "Scheduled channel delivery requires the exact bound Channel message.send resource."};
  }
  if (!has_explicit_owner_scope(input)) {
    return ScheduledDeliveryObjection{
        "scheduled_owner_scope_required",
        "Scheduled channel delivery requires an explicit project or role owner scope."};
  }
  return std::nullopt;
}

bool is_scheduled_task_source(const ChannelMessageSendInput& input) {
  if (!input.approval_context) return false;
  const bj::value* source = pointer(&*input.approval_context, "/source");
  // Trimmed but case-sensitive: " scheduled_task " matches, "Scheduled_Task" does not.
  return source && source->is_string() && trim(source->get_string()) == "scheduled_task";
}

// The scope must agree with the id field of its own kind. Kind "project" with scope id "p1" needs
// project_id "p1"; a matching role_id does not help, and other kinds are refused.
bool has_explicit_owner_scope(const ChannelMessageSendInput& input) {
  if (blank_or_absent(input.scope_kind) || blank_or_absent(input.scope_id)) return false;
  const std::string_view kind = trim(*input.scope_kind);
  const std::string_view scope_id = trim(*input.scope_id);
  if (kind == "project") return input.project_id && trim(*input.project_id) == scope_id;
  if (kind == "role") return input.role_id && trim(*input.role_id) == scope_id;
  return false;
}

bool is_channel_send_fixture(const std::optional<bj::value>& approval_context) {
  // The environment can only switch fixture mode on. A value such as "0" does not switch it off
  // but leaves the decision to the context below.
  if (const char* set = std::getenv("NUVRA_CHANNEL_SEND_FIXTURE")) {
    const std::string_view value(set);
    if (is_valid_utf8(value) && (value == "1" || ascii_lowercase(value) == "true")) return true;
  }
  if (!approval_context) return false;
  for (std::string_view key : {"/fixtureMode", "/fixture", "/dogfoodFixture"}) {
    if (const bj::value* found = pointer(&*approval_context, key)) {
      // Returns at the first key found, even if its value is false or not a boolean. With
      // fixtureMode false and fixture true the result is false.
      return found->is_bool() && found->get_bool();
    }
  }
  return false;
}

// Rebuilds the expected key from the binding's own fields and compares it whole. For connector
// "wechat", task "t1" and run "r1" it is "scheduled-channel-summary:v1:wechat:t1:r1", so a key
// made for run "r1" fails on a binding for run "r2".
bool check_loop_binding_idempotency(const loop_contract::LoopExternalWriteApprovalBinding& b) {
  if (b.operation == "scheduled_channel_summary") {
    return b.idempotency_key == "scheduled-channel-summary:v1:" + b.connector_id + ":" +
                                    b.scheduled_task_id + ":" + b.scheduled_task_run_id;
  }
  // This operation is accepted for Slack alone, and its key leaves out the connector. Any other
  // operation name ends here as false.
  return b.connector_id == "slack" && b.operation == "scheduled_slack_summary" &&
         b.idempotency_key ==
             "scheduled-slack-summary:v1:" + b.scheduled_task_id + ":" + b.scheduled_task_run_id;
}

}  // namespace nuvra::domain::channel_runtime
