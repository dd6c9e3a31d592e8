// One Telegram Bot API update as an inbound channel message: messages and edited messages of
// private chats and groups alike; other updates carry no message.
#pragma once

#include <boost/json/fwd.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// The record for transport "telegram-bot-webhook", or the first missing piece's text.
Result<ChannelInboundMessage> parse_telegram_update(const boost::json::value& update);

}  // namespace nuvra::domain::channel_runtime
