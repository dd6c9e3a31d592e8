// Per-route health of connection model routes in app.db (`app_connection_route_health`):
// failures and successes of requests, the release of parked routes after a configuration
// change, and the probe gate that lets exactly one caller try a parked route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::storage {
class Connection;
class Statement;
}

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kAiProvidersConnector = "ai-providers";

// Adds "0085_app_connection_route_health_v1" to the app.db migration list.
Status register_route_health_migrations();

enum class RouteHealthState { kUnknown, kHealthy, kCoolingDown, kRequiresAction };
std::string_view route_health_state_text(RouteHealthState state);

struct RouteHealthRecord {
  std::string instance_id;
  std::string resource_id;
  std::string connector_id;
  RouteHealthState state = RouteHealthState::kUnknown;
  std::optional<std::string> error_kind;
  std::optional<std::string> failure_stage;
  std::optional<std::uint16_t> http_status;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> cooldown_until;
  std::string route_fingerprint;
  std::string created_at;
  std::string updated_at;
};

struct RouteFailureObservation {
  std::string instance_id;
  std::string resource_id;
  std::string connector_id;
  RouteHealthState state = RouteHealthState::kCoolingDown;
  std::string error_kind;
  std::optional<std::string> failure_stage;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> observed_at;
  std::optional<std::string> cooldown_until;
  std::string route_fingerprint;
};

enum class ProbeClaim { kNotGated, kClaimed, kBlocked };

// Filters of a route health listing; each given text is trimmed and compared exactly.
struct RouteHealthListFilter {
  std::optional<std::string> instance_id, resource_id, connector_id;
  std::optional<RouteHealthState> state;
};
// Newest first (by the date-time of updated_at), then instance and resource ascending.
// One row of the route health columns in query order; a column of the wrong type is an error.
Result<RouteHealthRecord> read_connection_route_health_row(const storage::Statement& statement);
Result<std::vector<RouteHealthRecord>> list_route_health_rows(storage::Connection& connection,
                                                              const RouteHealthListFilter& filter);

// The row of the route when it carries this fingerprint.
Result<std::optional<RouteHealthRecord>> read_route_health_for_fingerprint(
    storage::Connection& connection, std::string_view instance_id, std::string_view resource_id,
    std::string_view route_fingerprint);
Status ensure_route_belongs_to_connection(storage::Connection& connection,
                                          std::string_view instance_id,
                                          std::string_view resource_id,
                                          std::string_view connector_id);
// True only for requires_action with a parsable cooldown strictly after `now`.
bool route_cooldown_active(const RouteHealthRecord& record, Timestamp now);

Result<RouteHealthRecord> record_route_health_failure(storage::Connection& connection,
                                                      const RouteFailureObservation& observation);
Result<RouteHealthRecord> record_route_health_failure(const RouteFailureObservation& observation);
Result<RouteHealthRecord> record_route_health_success(
    storage::Connection& connection, std::string_view instance_id, std::string_view resource_id,
    std::string_view connector_id, std::string_view route_fingerprint,
    std::optional<std::string_view> succeeded_at = std::nullopt);
Result<RouteHealthRecord> record_route_health_success(
    std::string_view instance_id, std::string_view resource_id, std::string_view connector_id,
    std::string_view route_fingerprint,
    std::optional<std::string_view> succeeded_at = std::nullopt);

// Ends the cooldown of every requires_action route of the connector at `now`; the number of
// rows changed.
Result<std::int64_t> release_route_health_backoff(storage::Connection& connection,
                                                  std::string_view connector_id, Timestamp now);
Result<std::int64_t> release_route_health_backoff(std::string_view connector_id, Timestamp now);

// 60 s doubled per stored failure, at most 1,800 s.
std::chrono::seconds route_probe_backoff(std::uint32_t consecutive_failures);

Result<ProbeClaim> claim_route_health_probe(storage::Connection& connection,
                                            std::string_view instance_id,
                                            std::string_view resource_id,
                                            std::string_view route_fingerprint, Timestamp now,
                                            Timestamp base_time);
Result<ProbeClaim> claim_route_health_probe(std::string_view instance_id,
                                            std::string_view resource_id,
                                            std::string_view route_fingerprint, Timestamp now,
                                            Timestamp base_time);

}  // namespace nuvra::runtime::nuvra_runtime
