// Testing one stored connection on the user's request, the result recorded on the instance:
// a web search provider's connection by one fixed live search through the action runner, any
// other by the configured connector adapters (the first that answers wins, else its status
// decides); a passing AI provider marks its model routes healthy. Also the environment the
// connection action executor runs with in the programs.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

// The executor's environment: app.db, and the configuration views of the settings.
domain::connectors::service::ConnectionActionEnv connection_action_env();

// The route of the probe's one search, in place of route resolution: refused with
// "connection_probe_invalid: ..." unless the request is the fixed read-only check of `instance`.
Result<domain::connectors::records::ResolvedConnectionRoute> validate_connection_probe_request(
    const domain::connectors::records::ConnectionInstance& instance,
    const domain::connectors::service::ExecuteConnectionCapabilityInput& request,
    const boost::json::value& input_json);

// The probe: projection refreshed, the instance read, checked or diagnosed, the result stored.
Result<domain::connectors::records::ConnectionInstance> test_connection_instance(
    std::string instance_id);

// Writes last_tested_at, last_test_result_json and updated_at, and reads the instance back.
Result<domain::connectors::records::ConnectionInstance> store_connection_test_result(
    std::string_view instance_id, const domain::connectors::records::ConnectionTestResult& result);

// The command body: the read-only guard, the probe, the route health of a passing provider.
Result<domain::connectors::records::ConnectionInstance> connection_test_instance_command(
    std::string instance_id);

}  // namespace nuvra::commands::connectors
