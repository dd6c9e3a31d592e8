// The one road from the runner to the executor: the director content budget and the
// acknowledgement a chat's Notion write leaves on its still running invocation.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/completion_step.h"

namespace nuvra::domain::connectors::service {

// An executor error text with the class its code gives: outcome unknown, not dispatched, or
// unclassified for the runner to settle by the text.
ExecutorFailure classify_executor_error(std::string message);

ExecutorOutcome dispatch_connection_action(const ActionUsageStore& store,
                                           const ConnectionActionExecutor& executor,
                                           const ConnectionActionEnv& env,
                                           const ExecuteConnectionCapabilityInput& input,
                                           const records::ResolvedConnectionRoute& route,
                                           const boost::json::value& input_json);

}  // namespace nuvra::domain::connectors::service
