// The health of the connection model routes as the interface lists it: the stored rows that
// match the query and still belong to a model route of the current AI configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

enum class ConnectionRouteHealthState { kUnknown, kHealthy, kCoolingDown, kRequiresAction };
NUVRA_STRING_ENUM(ConnectionRouteHealthState, "ConnectionRouteHealthState",
                  value(ConnectionRouteHealthState::kUnknown, "unknown"),
                  value(ConnectionRouteHealthState::kHealthy, "healthy"),
                  value(ConnectionRouteHealthState::kCoolingDown, "cooling_down"),
                  value(ConnectionRouteHealthState::kRequiresAction, "requires_action"));

struct ConnectionRouteHealthListQuery {
  std::optional<std::string> instance_id, resource_id, connector_id;
  std::optional<ConnectionRouteHealthState> state;
};
NUVRA_RECORD(ConnectionRouteHealthListQuery, "ConnectionRouteHealthListQuery",
             field("instanceId", &T::instance_id), field("resourceId", &T::resource_id),
             field("connectorId", &T::connector_id), field("state", &T::state))

struct ConnectionRouteHealthRecord {
  std::uint32_t schema_version = 1;
  std::string instance_id;
  std::string resource_id;
  std::string connector_id;
  ConnectionRouteHealthState state = ConnectionRouteHealthState::kUnknown;
  std::optional<std::string> error_kind;
  std::optional<std::string> failure_stage;
  std::optional<std::uint16_t> http_status;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_attempt_at, last_success_at, last_failure_at, cooldown_until;
  std::string route_fingerprint;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ConnectionRouteHealthRecord, "ConnectionRouteHealthRecord",
             field("schemaVersion", &T::schema_version), field("instanceId", &T::instance_id),
             field("resourceId", &T::resource_id), field("connectorId", &T::connector_id),
             field("state", &T::state), field("errorKind", &T::error_kind),
             field("failureStage", &T::failure_stage), field("httpStatus", &T::http_status),
             field("consecutiveFailures", &T::consecutive_failures),
             field("lastAttemptAt", &T::last_attempt_at),
             field("lastSuccessAt", &T::last_success_at),
             field("lastFailureAt", &T::last_failure_at),
             field("cooldownUntil", &T::cooldown_until),
             field("routeFingerprint", &T::route_fingerprint), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

// Newest first, then by instance and resource; rows of routes the configuration no longer has
// (or has with another fingerprint) are left out, and all of them when it cannot be read.
Result<std::vector<ConnectionRouteHealthRecord>> list_route_health_or_default(
    const std::optional<ConnectionRouteHealthListQuery>& query);

Status register_route_health_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
