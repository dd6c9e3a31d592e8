// The personal-assistant side of an inbound message: a private Telegram, WeChat or iMessage
// chat that was paired ("/pair" and a six-digit code) sends its messages to the assistant as
// jobs, and the assistant's words go back to that chat, each covered by an approval record of
// the link and a digest of the text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "domain/channel_runtime/send_gate.h"
#include "domain/channel_runtime/send_results.h"
#include "utils/error.h"

namespace nuvra::domain::personal_agents {
struct PersonalAgentJob;
}

namespace nuvra::domain::channel_runtime {

// The exact texts the assistant sends to the chat.
inline constexpr std::string_view kPairingAcceptedText =
    "已连接 Nuvra 私人助理。之后在这里发给我的消息，我会在你的 Mac 上处理并回复。Connected to "
    "your Nuvra Personal Assistant.";
inline constexpr std::string_view kPairingRejectedText =
    "配对码无效或已过期，请在 Nuvra 里重新生成。The pairing code is invalid or expired.";
inline constexpr std::string_view kJobQueuedText =
    "小栎收到，我在 Mac 上处理，完成后回复你。Think it. Nuvra it.";
inline constexpr std::string_view kReplyTruncatedSuffix =
    "\n\n… 完整内容请在 Nuvra 中查看。See Nuvra for the full answer.";
inline constexpr std::string_view kJobDoneWithoutTextReply =
    "已完成，打开 Nuvra 查看结果。Done — open Nuvra to see the result.";
inline constexpr std::string_view kJobCancelledReply = "这项任务已取消。The task was cancelled.";
inline constexpr std::string_view kJobNotCompletedReply =
    "这项任务没有完成，打开 Nuvra 查看原因。The task could not be completed — open Nuvra for "
    "details.";
inline constexpr std::size_t kPersonalReplyMaxChars = 3800;
inline constexpr std::string_view kPersonalRouteLog =
    "nuvra::commands::channel_runtime::personal_route";

// Telegram, WeChat and iMessage private chats only (no group id, chat type "private" when
// given, not marked as a group).
bool is_personal_route_candidate(const ChannelInboundMessage& message);
// The body after its first blank line, trimmed; none without one, when empty, or for the
// parsers' text of a message without text.
std::optional<std::string> personal_message_text(std::string_view body);
// The six digits of "/pair 123456" or "/pair123456"; none for anything else.
std::optional<std::string> pairing_code(std::string_view text);

// None: not taken, and nothing was written. Taken: the pairing answer, or the queued job.
std::optional<boost::json::value> route_personal_agent_message(const ChannelInboundMessage& message,
                                                               std::string_view inbox_task_id);

// The program's sender of prepared replies, started fire-and-forget for each one. Without one
// a reply is logged as failed.
using PersonalRouteReplySender = std::function<void(ChannelMessageSendInput)>;
void install_personal_route_reply_sender(PersonalRouteReplySender sender);
// Brings the configured channels' connection instances into the store before a Telegram reply
// route is written for them; without one only stored instances can carry a route.
void install_personal_route_connection_view(std::function<Status()> refresh);

// One reply to an active link of that channel; every failure is one log line.
void deliver_personal_agent_reply(std::string_view link_id, std::string_view channel,
                                  std::string_view connection_id,
                                  std::string_view conversation_ref, std::string_view text,
                                  std::string_view intent);
// The send of one prepared reply; only what went wrong is logged.
void send_personal_route_reply(
    const ChannelMessageSendInput& input,
    const std::function<Result<ChannelSendResult>(const ChannelMessageSendInput&)>& send);

// The text for an ended job: its status and, for a completed one, the run's answer.
std::string personal_agent_job_reply_text(std::string_view status,
                                          const std::optional<std::string>& result_text);
// Answers the job's chat when the job came from a paired channel.
void send_personal_agent_job_reply(const personal_agents::PersonalAgentJob& job);
// After a link is revoked: its Telegram reply grant is disabled, no other.
void disable_personal_agent_reply_grants(std::string_view link_id);

}  // namespace nuvra::domain::channel_runtime
