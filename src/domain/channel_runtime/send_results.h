// The one result of every outbound channel send, the builders for the outcomes that are not a
// provider delivery (gate denial, failure, blocked channel, fixture), the delivery receipt, the
// harness heartbeat each result carries, and the readiness texts of channels without a sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/send_gate.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {

struct ChannelSendResult {
  std::uint32_t schema_version = 1;
  std::string channel_id;
  std::string status;  // "sent", "blocked" or "failed"
  std::string message;
  std::optional<boost::json::value> execution;
  std::optional<std::string> unavailable_reason;
  std::optional<boost::json::value> delivery_receipt;
  boost::json::value audit_ref = boost::json::object();
  boost::json::value redacted_provider_detail = boost::json::object();
  boost::json::value detail_json = boost::json::object();
};
NUVRA_RECORD(ChannelSendResult, "ChannelSendResult", field("schemaVersion", &T::schema_version),
             field("channelId", &T::channel_id), field("status", &T::status),
             field("message", &T::message), field("execution", &T::execution),
             field("unavailableReason", &T::unavailable_reason),
             field("deliveryReceipt", &T::delivery_receipt), field("auditRef", &T::audit_ref),
             field("redactedProviderDetail", &T::redacted_provider_detail),
             field("detailJson", &T::detail_json))

ChannelSendResult gate_blocked_result(const ChannelSendGateDecision& decision);
ChannelSendResult failed_send_result(std::string_view channel, std::string_view code,
                                     std::string_view message);
ChannelSendResult blocked_send_result(std::string_view channel, std::string_view state,
                                      std::string_view reason);
ChannelSendResult fixture_send_result(std::string_view channel,
                                      const std::optional<std::string>& conversation_ref,
                                      const std::optional<std::string>& resource_id,
                                      std::size_t text_length);

// {"connectorId", "conversationRef", "output": {"channelId", "messageId", "sentAt"},
// "resourceId", "source", "status": "sent"}; "sentAt" is now with "+00:00".
boost::json::value build_delivery_receipt(std::string_view source, std::string_view connector_id,
                                          const std::optional<std::string>& resource_id,
                                          std::string_view conversation_ref,
                                          std::string_view message_id,
                                          std::string_view target_channel_id);

// The phase the heartbeat shows for a status handed in.
std::string_view channel_heartbeat_phase(std::string_view status);
boost::json::value channel_harness_heartbeat(std::string_view channel, std::string_view status,
                                             const std::optional<std::string>& reason);

// "/appConnections/<id>", else "/channels/<id>", holds a node with a meaningful setting.
bool is_channel_configured(const boost::json::value& config, std::string_view channel);
std::string_view channel_blocked_state(std::string_view channel);
std::string_view channel_live_outbound_text(std::string_view channel);
std::string_view channel_outbound_requirement_text(std::string_view channel);
// The blocked result of a runtime channel that has no sender.
ChannelSendResult readiness_blocked_result(const boost::json::value& config,
                                           std::string_view channel);

}  // namespace nuvra::domain::channel_runtime
