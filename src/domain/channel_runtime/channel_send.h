// The send path of "channel.message.send": the gate, the planned channel, the caller's pinned
// grant, then fixture receipts, the QQ and WeChat senders or the readiness answer for runtime
// channels, and a connection action for Slack, Feishu and Telegram. Every outcome but an error
// text is one channel send result.
#pragma once

#include <functional>
#include <optional>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/send_results.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

using connectors::service::ExecuteConnectionCapabilityInput;

// What the send path needs of the program it runs in.
struct ChannelSendServices {
  // The application configuration; none when it cannot be read.
  std::function<std::optional<boost::json::value>()> load_config;
  std::function<Result<connectors::records::ResolvedConnectionRoute>(
      const ExecuteConnectionCapabilityInput&)>
      resolve_route;
  std::function<Result<connectors::service::ConnectorActionResult>(
      ExecuteConnectionCapabilityInput)>
      run_connection_action;
};

// Passes when no grant is pinned or the route resolved now still carries that grant.
Status check_pinned_channel_grant(std::string_view channel, const ChannelMessageSendInput& input,
                                  const ChannelSendServices& services);
Result<ExecuteConnectionCapabilityInput> build_channel_connection_action_request(
    std::string_view channel, const ChannelMessageSendInput& input);

Result<ChannelSendResult> send_channel_message(const ChannelMessageSendInput& input,
                                               const ChannelSendServices& services);

}  // namespace nuvra::domain::channel_runtime
