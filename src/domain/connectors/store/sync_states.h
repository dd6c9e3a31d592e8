// The sync state of each connection instance (table app_connection_sync_states): whether its
// resources are synced on a schedule, how often, and the outcome of its last run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::store {

struct ConnectionSyncState {
  std::uint32_t schema_version = 1;
  std::string instance_id;
  std::string connector_id;
  bool enabled = false;
  std::string sync_mode = "polling";
  std::uint32_t interval_seconds = 1200;
  std::optional<std::string> cursor;
  std::string status = "disabled";
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> next_sync_at;
  std::optional<std::string> last_error;
  std::optional<boost::json::value> summary_json;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ConnectionSyncState&, const ConnectionSyncState&) = default;
};
NUVRA_RECORD(ConnectionSyncState, "ConnectionSyncState", field("schemaVersion", &T::schema_version),
             field("instanceId", &T::instance_id), field("connectorId", &T::connector_id),
             field("enabled", &T::enabled), field("syncMode", &T::sync_mode),
             field("intervalSeconds", &T::interval_seconds), field("cursor", &T::cursor),
             field("status", &T::status), field("lastSyncAt", &T::last_sync_at),
             field("lastSuccessAt", &T::last_success_at),
             field("lastFailureAt", &T::last_failure_at), field("nextSyncAt", &T::next_sync_at),
             field("lastError", &T::last_error), field("summaryJson", &T::summary_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct UpsertConnectionSyncPolicyInput {
  std::string instance_id;
  bool enabled = false;
  std::optional<std::uint32_t> interval_seconds;
  std::optional<std::string> sync_mode;
};
NUVRA_RECORD(UpsertConnectionSyncPolicyInput, "UpsertConnectionSyncPolicyInput",
             field("instanceId", &T::instance_id), field("enabled", &T::enabled),
             field("intervalSeconds", &T::interval_seconds), field("syncMode", &T::sync_mode))

// Registers the table's migration ("0035_app_connection_sync_states_v1").
Status register_connection_sync_migrations();

// The state of an instance without a row: not opted in.
ConnectionSyncState default_connection_sync_state(std::string_view instance_id,
                                                  std::string_view connector_id);
// Enabled, not running, and no next time, an unreadable one, or one not later than `now`.
bool is_connection_sync_due(const ConnectionSyncState& state, std::string_view now_rfc3339);

// Every row, by connector id then instance id.
Result<std::vector<ConnectionSyncState>> list_connection_sync_states();
Result<std::vector<ConnectionSyncState>> list_connection_sync_states(storage::Connection& c);

// The policy of an instance: the interval and mode as given, else kept, else 1200 seconds and
// "polling". An enabled policy is due at once; a disabled one has status "disabled".
Result<ConnectionSyncState> upsert_connection_sync_policy(
    storage::Connection& c, std::string_view connector_id,
    const UpsertConnectionSyncPolicyInput& input);

Result<ConnectionSyncState> mark_connection_sync_started(storage::Connection& c,
                                                         std::string_view instance_id,
                                                         std::string_view connector_id);

// One outcome ("succeeded", "skipped", "failed", ...; any other word is stored as "failed").
Result<ConnectionSyncState> record_connection_sync_result(
    storage::Connection& c, std::string_view instance_id, std::string_view connector_id,
    std::string_view outcome, const std::optional<std::string>& error,
    const boost::json::value& summary, const std::optional<std::string>& cursor);

}  // namespace nuvra::domain::connectors::store
