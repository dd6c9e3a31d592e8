#include "domain/channel_runtime/send_results.h"

#include <boost/json.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "domain/loop_contract/loop_layer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

ChannelSendResult base_result(std::string_view channel, std::string_view status,
                              std::string_view message) {
  ChannelSendResult r;
  r.channel_id = std::string(channel);
  r.status = std::string(status);
  r.message = std::string(message);
  return r;
}

bool meaningful_value(const bj::value& v) {
  if (v.is_bool()) return true;
  if (v.is_number()) return true;
  if (v.is_string()) return !is_blank(v.get_string());
  if (v.is_array()) return !v.get_array().empty();
  if (v.is_object()) return !v.get_object().empty();
  return false;
}

bool meaningful_node(const bj::value* node) {
  if (node == nullptr || node->is_null()) return false;
  if (node->is_bool()) return node->get_bool();
  if (node->is_object()) {
    for (const auto& kv : node->get_object()) {
      if (kv.key() != "enabled" && meaningful_value(kv.value())) return true;
    }
    return false;
  }
  return meaningful_value(*node);
}

}  // namespace

ChannelSendResult gate_blocked_result(const ChannelSendGateDecision& d) {
  ChannelSendResult r = base_result(d.channel, d.status, d.message);
  r.unavailable_reason = d.reason_code;
  r.audit_ref = bj::object{{"decision", d.decision},
                           {"reasonCode", d.reason_code},
                           {"source", "channel.send_gate"},
                           {"status", d.status}};
  r.redacted_provider_detail =
      bj::object{{"providerPayload", "redacted"}, {"runner", "channel.send_gate"}};
  r.detail_json = bj::object{
      {"decision", d.decision},
      {"harnessHeartbeat", channel_harness_heartbeat(d.channel, d.status, d.reason_code)},
      {"reasonCode", d.reason_code},
      {"redaction", d.redaction},
      {"runner", "channel.send_gate"}};
  return r;
}

ChannelSendResult failed_send_result(std::string_view channel, std::string_view code,
                                     std::string_view message) {
  ChannelSendResult r = base_result(channel, "failed", message);
  r.unavailable_reason = std::string(code);
  r.audit_ref =
      bj::object{{"code", code}, {"source", "channel.message.send"}, {"status", "failed"}};
  r.redacted_provider_detail = bj::object{
      {"errorCode", code}, {"providerPayload", "redacted"}, {"runner", "channel.message.send"}};
  r.detail_json = bj::object{
      {"code", code},
      {"harnessHeartbeat", channel_harness_heartbeat(channel, "failed", std::string(code))},
      {"runner", "channel.message.send"},
      {"status", "failed"}};
  return r;
}

ChannelSendResult blocked_send_result(std::string_view channel, std::string_view state,
                                      std::string_view reason) {
  ChannelSendResult r = base_result(channel, "blocked", reason);
  r.unavailable_reason = std::string(state);
  r.audit_ref =
      bj::object{{"code", state}, {"source", "channel.message.send"}, {"status", "blocked"}};
  r.redacted_provider_detail = bj::object{
      {"blockedState", state}, {"providerPayload", "redacted"}, {"runner", "channel.message.send"}};
  r.detail_json = bj::object{
      {"blockedState", state},
      {"harnessHeartbeat", channel_harness_heartbeat(channel, state, std::string(state))},
      {"reason", reason},
      {"runner", "channel.message.send"},
      {"status", "blocked"}};
  return r;
}

ChannelSendResult fixture_send_result(std::string_view channel,
                                      const std::optional<std::string>& conversation_ref,
                                      const std::optional<std::string>& resource_id,
                                      std::size_t text_length) {
  ChannelSendResult r = base_result(
      channel, "sent", std::string(channel) + " channel.message.send fixture completed.");
  std::string_view target;
  if (conversation_ref) {
    const std::size_t slash = conversation_ref->rfind('/');
    target = slash == std::string::npos ? std::string_view(*conversation_ref)
                                        : std::string_view(*conversation_ref).substr(slash + 1);
  }
  if (target.empty()) target = channel;
  bj::value receipt = build_delivery_receipt("channel_runtime_fixture", channel, resource_id,
                                             conversation_ref.value_or(""),
                                             "fixture-message-" + std::string(channel), target);
  receipt.as_object()["textLength"] = static_cast<std::uint64_t>(text_length);
  r.delivery_receipt = std::move(receipt);
  r.audit_ref = bj::object{{"source", "channel_runtime_fixture"}, {"status", "redacted_fixture"}};
  r.redacted_provider_detail = bj::object{
      {"fixture", true}, {"providerPayload", "redacted"}, {"runner", "channel.message.send"}};
  r.detail_json =
      bj::object{{"harnessHeartbeat", channel_harness_heartbeat(channel, "sent", std::nullopt)},
                 {"mode", "fixture"},
                 {"runner", "channel.message.send"}};
  return r;
}

bj::value build_delivery_receipt(std::string_view source, std::string_view connector_id,
                                 const std::optional<std::string>& resource_id,
                                 std::string_view conversation_ref, std::string_view message_id,
                                 std::string_view target_channel_id) {
  return bj::object{{"connectorId", connector_id},
                    {"conversationRef", conversation_ref},
                    {"output", bj::object{{"channelId", target_channel_id},
                                          {"messageId", message_id},
                                          {"sentAt", now_rfc3339()}}},
                    {"resourceId", text_or_null(resource_id)},
                    {"source", source},
                    {"status", "sent"}};
}

std::string_view channel_heartbeat_phase(std::string_view status) {
  if (status == "sent") return "completed";
  if (status == "available") return "progress";
  if (status == "stale" || status == "blocked_runtime" || status == "blocked_runtime_asset") {
    return "stale";
  }
  if (status == "failed" || status == "protocol_error") return "failed";
  if (status == "terminal_stale") return "terminal_stale";
  return "waiting";
}

bj::value channel_harness_heartbeat(std::string_view channel, std::string_view status,
                                    const std::optional<std::string>& reason) {
  return loop_contract::build_loop_harness_heartbeat(
      "channel-runtime:" + std::string(channel) + ":message-send", "channel_runtime",
      channel_heartbeat_phase(status), static_cast<std::int64_t>(now_epoch_millis()), reason);
}

bool is_channel_configured(const bj::value& config, std::string_view channel) {
  const std::string id(channel);
  const bj::value* node = pointer(&config, "/appConnections/" + id);
  if (node == nullptr) node = pointer(&config, "/channels/" + id);
  return meaningful_node(node);
}

std::string_view channel_blocked_state(std::string_view channel) {
  if (channel == "whatsapp") return "blocked_login";
  return "blocked_setup";
}

std::string_view channel_live_outbound_text(std::string_view channel) {
  if (channel == "discord") {
    return "Discord live outbound executor requires a verified Bot API send implementation.";
  }
  if (channel == "whatsapp") {
    return "WhatsApp live outbound requires a verified Cloud API or logged-in runtime send "
           "implementation.";
  }
  return "Apple Messages for Business live outbound requires MSP/business API credentials.";
}

std::string_view channel_outbound_requirement_text(std::string_view channel) {
  if (channel == "discord") {
    return "Discord outbound requires a configured bot token and conversation target.";
  }
  if (channel == "whatsapp") {
    return "WhatsApp outbound requires a connected WhatsApp account or Cloud API configuration.";
  }
  return "Apple Messages for Business outbound requires business account setup.";
}

ChannelSendResult readiness_blocked_result(const bj::value& config, std::string_view channel) {
  return blocked_send_result(channel, channel_blocked_state(channel),
                             is_channel_configured(config, channel)
                                 ? channel_live_outbound_text(channel)
                                 : channel_outbound_requirement_text(channel));
}

}  // namespace nuvra::domain::channel_runtime
