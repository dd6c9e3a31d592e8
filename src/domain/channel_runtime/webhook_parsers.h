// Webhook deliveries of a WeChat bridge, the local iMessage bridge, a QQ bot bridge, Slack,
// Discord, WhatsApp Business and Apple Messages for Business as inbound channel messages.
#pragma once

#include <boost/json/fwd.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// Any event type; the QQ settings of `config` (policies, several accounts) are only reported.
Result<ChannelInboundMessage> parse_qqbot_webhook(const boost::json::value& update,
                                                  const boost::json::value& config);
// A message a WeChat bridge delivers ("msg", "message", the first of "msgs", or the update
// itself); quoted items become a prefix of the text, media items placeholders.
Result<ChannelInboundMessage> parse_wechat_update(const boost::json::value& update,
                                                  const boost::json::value& config);
// A message posted by the local iMessage bridge (under "message" or as the whole body).
Result<ChannelInboundMessage> parse_imessage_local_update(const boost::json::value& update);
// Event callbacks only; the inner event is a message whatever its type.
Result<ChannelInboundMessage> parse_slack_webhook(const boost::json::value& update);
// MESSAGE_CREATE only, from "d" when the delivery is gateway-shaped, else from the delivery.
Result<ChannelInboundMessage> parse_discord_webhook(const boost::json::value& update);
// The first message of the first change of the first entry, or of a value object posted alone.
Result<ChannelInboundMessage> parse_whatsapp_webhook(const boost::json::value& update);
// Lenient: many key names, an inner event object first, ids of any scalar kind.
Result<ChannelInboundMessage> parse_apple_messages_webhook(const boost::json::value& update);

}  // namespace nuvra::domain::channel_runtime
