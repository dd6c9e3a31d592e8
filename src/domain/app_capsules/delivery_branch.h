// The connection action branch of "delivery.publish" on a Vercel or Railway connection: the
// node or command input is the provider publish input, the route names the provider and the
// connection, and the capsule is published as the provider API publish command does. The
// executor reaches it through the branch lookup below.
#pragma once

#include <string_view>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::app_capsules {

connectors::service::ExecutorOutcome execute_app_delivery_publish(
    const connectors::service::ConnectionActionEnv& env,
    const connectors::service::ExecuteConnectionCapabilityInput& input,
    const connectors::records::ResolvedConnectionRoute& route,
    const boost::json::value& input_json);

// The built-in branches with this one in front of them: what the program's wiring installs as
// the executor's branch lookup.
const connectors::service::ConnectionActionExecutor* find_branch_with_app_delivery(
    std::string_view connector_id, std::string_view capability_id);

}  // namespace nuvra::domain::app_capsules
