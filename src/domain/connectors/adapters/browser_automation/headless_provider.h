// The headless provider ("nuvra-headless"): stateless public pages in a throw-away browser;
// no login, no persistent profile, no downloads. Screenshots go only where the capture plan
// says.
#pragma once

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

service::ExecutorOutcome run_headless_provider(const records::ResolvedConnectionRoute& route,
                                               const boost::json::value& input);
boost::json::object headless_provider_descriptor();

}  // namespace nuvra::domain::connectors::adapters::browser_automation
