// The Slack Events API and Discord message-create deliveries as inbound channel messages.
#pragma once

#include <boost/json/fwd.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// Event callbacks only; the inner event is a message whatever its type.
Result<ChannelInboundMessage> parse_slack_webhook(const boost::json::value& update);
// MESSAGE_CREATE only, from "d" when the delivery is gateway-shaped, else from the delivery.
Result<ChannelInboundMessage> parse_discord_webhook(const boost::json::value& update);

}  // namespace nuvra::domain::channel_runtime
