// The automatic reply to an inbound Slack, Telegram, WeChat or Feishu message that no personal
// agent took: the switches and the group gate, the queued audit row and the dispatch record,
// and the background job that the program installs (compose, send, record the outcome once).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "domain/channel_runtime/send_results.h"

namespace nuvra::domain::channel_runtime {

struct ChannelAgentJob {
  std::string channel;
  std::string instance_id;
  std::string conversation_ref;
  std::string message_id;
  std::string inbox_task_id;
  std::string actor_type;
  std::string actor_id;
  std::string audit_scope_kind;
  std::string audit_scope_id;
  std::string visible_body;  // at most 1200 characters and the marker
  boost::json::value summary;
};

// The text itself up to `n` characters, else its first n characters and "…".
std::string truncate_chars_marked(std::string_view text, std::size_t n);

// The result details of a dispatch whose send answered: its status, reason and receipt, and
// the reply's quality object. A refused send is a finished dispatch too.
boost::json::value agent_dispatch_completed_details(const ChannelSendResult& sent,
                                                    const boost::json::value& reply_quality);
// A send that ended with an error: the error with its secrets masked, cut to 240 characters.
boost::json::value agent_dispatch_failed_details(std::string_view error);
// The well-formed WeChat reference of a WeChat message, else one from the summary's account
// and sender, else the message's conversation ref.
std::optional<std::string> wechat_conversation_ref(const ChannelInboundMessage& message);
std::string reply_conversation_ref(const ChannelInboundMessage& message);

// "false", "FALSE", "off", "OFF" or "0" switch replies off; groups need "true", "TRUE", "on",
// "ON" or "1". Read on every call.
bool channel_agent_dispatch_enabled();
bool channel_agent_dispatch_groups_enabled();

// The program's job runner: started fire-and-forget for each queued job. Without one no job can
// run, so nothing is queued.
using ChannelAgentJobRunner = std::function<void(ChannelAgentJob)>;
void install_channel_agent_job_runner(ChannelAgentJobRunner runner);

// The personal route's result unchanged; else the dispatch record of a queued job; else none.
std::optional<boost::json::value> dispatch_channel_agent(
    const std::optional<boost::json::value>& personal_result, const ChannelInboundMessage& message,
    std::string_view inbox_task_id);

// One audit row about the job; failures are swallowed.
void record_agent_dispatch_audit_event(const ChannelAgentJob& job, std::string_view event_type,
                                       std::string_view status,
                                       const std::optional<boost::json::value>& result);

}  // namespace nuvra::domain::channel_runtime
