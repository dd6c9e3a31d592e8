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

struct ConnectionSyncResultInput {
  std::string instance_id;
  std::string status;
  std::optional<std::string> cursor;
  std::optional<std::string> error;
  boost::json::value summary;
};

// One provider checkpoint of a content sync (table app_connection_content_sync_checkpoints).
struct ContentSyncCheckpoint {
  std::string sync_key;
  std::string connector_id;
  std::string tenant_id;
  std::string sync_mode;
  boost::json::value checkpoint;
  boost::json::value summary;
  std::string status;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
};

// One write of a content sync pass.
struct ContentSyncCheckpointWrite {
  std::string sync_key;
  std::string connector_id;
  std::string sync_mode;
  std::string status;
  std::optional<std::string> last_error;
  boost::json::value summary;
  std::optional<boost::json::value> checkpoint;
};

// Registers the migrations "0035_app_connection_sync_states_v1",
// "0079_connection_content_sync_checkpoints_v1" and "0095_connection_content_sync_scope_v1".
Status register_connection_sync_migrations();

// The state of an instance without a row: not opted in. Nothing is written.
ConnectionSyncState default_connection_sync_state(std::string_view instance_id,
                                                  std::string_view connector_id);
// Enabled, not running, and no next time, an unreadable one, or one not later than `now`.
bool connection_sync_state_is_due(const ConnectionSyncState& state, std::string_view now_rfc3339);

// The compact text of a summary; "序列化连接同步 JSON 失败: ..." when it cannot be written.
Result<std::string> encode_sync_summary_json(const boost::json::value& value);
// A stored JSON column; text that does not parse is an error.
Result<boost::json::value> parse_sync_json_column(std::string_view text);
// The 15 columns of a row in their order; a summary that does not parse fails the row.
Result<ConnectionSyncState> decode_connection_sync_state(const storage::Statement& row);

// The row of the trimmed id, or none; "读取连接同步状态失败: ..." on failure.
Result<std::optional<ConnectionSyncState>> get_connection_sync_state(storage::Connection& c,
                                                                     std::string_view instance_id);
// Every row, by connector id then instance id.
Result<std::vector<ConnectionSyncState>> list_connection_sync_states();
Result<std::vector<ConnectionSyncState>> list_connection_sync_states(storage::Connection& c);
// The enabled rows only, in no particular order; the same strict reader and error.
Result<std::vector<ConnectionSyncState>> list_enabled_connection_sync_states(
    storage::Connection& c);

// The policy of an instance (its id and connector from the instance record): the interval
// given, else kept, else 1200, at least 60; the mode "manual" or "polling"; enabling makes a
// disabled state idle and due at once when no run is scheduled, disabling clears the schedule.
// Each read-change-write below runs in one immediate transaction, so concurrent writers of
// one instance never lose each other's change.
Result<ConnectionSyncState> upsert_connection_sync_policy(
    storage::Connection& c, std::string_view instance_id, std::string_view connector_id,
    const UpsertConnectionSyncPolicyInput& input);
// "连接同步状态不存在: <id>" for an instance without a row; none is created.
Result<ConnectionSyncState> mark_connection_sync_running(storage::Connection& c,
                                                         std::string_view instance_id);
// One outcome ("succeeded", "skipped", "failed", ...; any other word is stored as "failed").
Result<ConnectionSyncState> record_connection_sync_result(storage::Connection& c,
                                                          const ConnectionSyncResultInput& input);
// The same in one statement, given the row as it was last read (the running mark's answer),
// when the row still has that schedule; else as above.
Result<ConnectionSyncState> record_connection_sync_result(storage::Connection& c,
                                                          const ConnectionSyncResultInput& input,
                                                          const ConnectionSyncState& known);

// The checkpoint query's single row (13 columns); a NULL tenant fails it.
Result<ContentSyncCheckpoint> decode_content_sync_checkpoint(storage::Statement& s,
                                                                       std::string_view sync_key);
// The tenant of a connection instance of that connector, when it has a known one.
Result<std::optional<std::string>> query_content_sync_tenant(storage::Connection& c,
                                                             std::string_view instance_id,
                                                             std::string_view connector_id);

// The tenant of the connection instance named by "<connector>:<instance>";
// "connection_content_sync_scope_unresolved" for another connector's key, a blank instance or
// one without a known tenant.
Result<std::string> resolve_content_sync_tenant(storage::Connection& c, std::string_view sync_key,
                                                std::string_view connector_id);
// The row of the trimmed key, or none; a row whose instance now belongs to another tenant is
// "connection_content_sync_scope_mismatch".
Result<std::optional<ContentSyncCheckpoint>> read_content_sync_checkpoint(
    storage::Connection& c, std::string_view sync_key);
Result<std::optional<ContentSyncCheckpoint>> load_content_sync_checkpoint(
    std::string_view sync_key);
// One upsert: the checkpoint moves only with a "succeeded" pass that carries one; a status other
// than "succeeded", "skipped" or "failed" is stored as "failed"; the sync mode of a key never
// changes.
Result<ContentSyncCheckpoint> upsert_content_sync_checkpoint(
    const ContentSyncCheckpointWrite& write);

}  // namespace nuvra::domain::connectors::store
