// The personal-assistant side of an inbound message: a private Telegram, WeChat or iMessage
// chat that was paired ("/pair" and a six-digit code) sends its messages to the assistant as
// jobs. The channel side of pairing (the code check, the link's reply grants and the reply to
// a finished job) is not part of this build, so a message that passes the gates is still
// declined and stays an ordinary Inbox task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"

namespace nuvra::domain::channel_runtime {

// The exact texts the assistant sends to the chat.
inline constexpr std::string_view kPairingAcceptedText =
    "已连接 Nuvra 私人助理。之后在这里发给我的消息，我会在你的 Mac 上处理并回复。Connected to "
    "your Nuvra Personal Assistant.";
inline constexpr std::string_view kPairingRejectedText =
    "配对码无效或已过期，请在 Nuvra 里重新生成。The pairing code is invalid or expired.";
inline constexpr std::string_view kJobQueuedText =
    "小栎收到，我在 Mac 上处理，完成后回复你。Think it. Nuvra it.";

// Telegram, WeChat and iMessage private chats only (no group id, chat type "private" when
// given, not marked as a group).
bool is_personal_route_candidate(const ChannelInboundMessage& message);
// The body after its first blank line, trimmed; none without one, when empty, or for the
// parsers' text of a message without text.
std::optional<std::string> personal_message_text(std::string_view body);
// The six digits of "/pair 123456" or "/pair123456"; none for anything else.
std::optional<std::string> pairing_code(std::string_view text);

// None: not taken. Declines every message while the channel side of pairing is missing.
std::optional<boost::json::value> route_personal_agent_message(const ChannelInboundMessage& message,
                                                               std::string_view inbox_task_id);

}  // namespace nuvra::domain::channel_runtime
