// The local agent-browser pilot ("agent-browser"): the task binding an action runs under and
// the provider's constant description.
#pragma once

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

Result<boost::json::object> agent_browser_task_binding(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input);
boost::json::object describe_agent_browser_provider();

}  // namespace nuvra::domain::connectors::adapters::browser_automation
