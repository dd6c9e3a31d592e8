// The connection action branch of "delivery.publish" on a Vercel or Railway connection: the
// node or command input is the provider publish input, the route names the provider and the
// connection, and the capsule is published as the provider API publish command does.
#pragma once

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::app_capsules {

connectors::service::ExecutorOutcome execute_app_delivery_publish(
    const connectors::service::ConnectionActionEnv& env,
    const connectors::service::ExecuteConnectionCapabilityInput& input,
    const connectors::records::ResolvedConnectionRoute& route,
    const boost::json::value& input_json);

}  // namespace nuvra::domain::app_capsules
