// The user's default audio model for speech actions that name neither a model nor a
// connection, and the registration point of the program's connection action executor.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

// Capability id to "provider/model".
using MediaModelDefaultsReader = std::function<Result<std::map<std::string, std::string>>()>;
// The connection instances by kind, then display name.
using ConnectionInstancesReader = std::function<Result<std::vector<records::ConnectionInstance>>()>;

Result<ExecuteConnectionCapabilityInput> apply_default_audio_model(
    ExecuteConnectionCapabilityInput input, const MediaModelDefaultsReader& read_defaults,
    const ConnectionInstancesReader& read_instances);

// The executor a program runs connection actions with: `execute_connection_action` unless
// another one is registered (tests, or a program with executors of its own).
void set_default_connection_action_executor(ConnectionActionExecutor executor);
ConnectionActionExecutor default_connection_action_executor();

}  // namespace nuvra::domain::connectors::service
