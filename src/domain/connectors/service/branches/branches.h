// The built-in provider branches of connection actions. Each is a plain blocking call with the
// executor's shape; the executor has applied its gates (and the write audit) before it calls
// one, so a branch checks only its own inputs, settings and the provider's answer.
#pragma once

#include <boost/json/fwd.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::service::branches {

#define NUVRA_BRANCH(name)                                                           \
  ExecutorOutcome name(                                                              \
      const ConnectionActionEnv& env, const ExecuteConnectionCapabilityInput& input, \
      const records::ResolvedConnectionRoute& route, const boost::json::value& input_json)

// "slack" / "message.send": chat.postMessage into the granted channel.
NUVRA_BRANCH(execute_slack_message_send);
// "telegram" / "message.send": sendMessage to the granted chat.
NUVRA_BRANCH(execute_telegram_message_send);

#undef NUVRA_BRANCH

}  // namespace nuvra::domain::connectors::service::branches
