// The connection sync states in app.db.
#include "domain/connectors/store/sync_states.h"

#include <array>
#include <chrono>

#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::store {
namespace {

namespace bj = boost::json;
using storage::Connection;
using storage::StepResult;

constexpr std::string_view kSyncStatesV1 = R"sql(
CREATE TABLE IF NOT EXISTS app_connection_sync_states (
  instance_id TEXT PRIMARY KEY,
  connector_id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  sync_mode TEXT NOT NULL DEFAULT 'polling',
  interval_seconds INTEGER NOT NULL DEFAULT 1200,
  cursor TEXT,
  status TEXT NOT NULL DEFAULT 'disabled',
  last_sync_at TEXT,
  last_success_at TEXT,
  last_failure_at TEXT,
  next_sync_at TEXT,
  last_error TEXT,
  summary_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_app_connection_sync_states_due
  ON app_connection_sync_states (enabled, status, next_sync_at);
)sql";

constexpr std::array kMigrations = {
    storage::Migration{350, "0035_app_connection_sync_states_v1", kSyncStatesV1},
};

constexpr std::string_view kColumns =
    "instance_id, connector_id, enabled, sync_mode, interval_seconds, cursor, status, "
    "last_sync_at, last_success_at, last_failure_at, next_sync_at, last_error, summary_json, "
    "created_at, updated_at";

std::optional<std::string> optional_column(const storage::Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_text(i);
}

ConnectionSyncState read_row(const storage::Statement& s) {
  ConnectionSyncState state;
  state.instance_id = s.column_text(0);
  state.connector_id = s.column_text(1);
  state.enabled = s.column_int64(2) != 0;
  state.sync_mode = s.column_text(3);
  state.interval_seconds = static_cast<std::uint32_t>(s.column_int64(4));
  state.cursor = optional_column(s, 5);
  state.status = s.column_text(6);
  state.last_sync_at = optional_column(s, 7);
  state.last_success_at = optional_column(s, 8);
  state.last_failure_at = optional_column(s, 9);
  state.next_sync_at = optional_column(s, 10);
  state.last_error = optional_column(s, 11);
  if (auto text = optional_column(s, 12)) {
    // A summary that no longer parses reads as absent rather than failing the listing.
    if (auto parsed = json::parse(*text)) state.summary_json = std::move(*parsed);
  }
  state.created_at = s.column_text(13);
  state.updated_at = s.column_text(14);
  return state;
}

Result<std::optional<ConnectionSyncState>> read_state(Connection& c, std::string_view id) {
  NUVRA_TRY_LET(auto s, c.prepare(std::string("SELECT ") + std::string(kColumns) +
                                  " FROM app_connection_sync_states WHERE instance_id = ?1"));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY_LET(StepResult step, s.step());
  if (step != StepResult::kRow) return std::optional<ConnectionSyncState>();
  return std::optional<ConnectionSyncState>(read_row(s));
}

Status bind_optional(storage::Statement& s, int i, const std::optional<std::string>& v) {
  return v ? s.bind_text(i, *v) : s.bind_null(i);
}

Status write_state(Connection& c, const ConnectionSyncState& st) {
  NUVRA_TRY_LET(
      auto s,
      c.prepare("INSERT INTO app_connection_sync_states (" + std::string(kColumns) +
                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                "ON CONFLICT(instance_id) DO UPDATE SET connector_id = excluded.connector_id, "
                "enabled = excluded.enabled, sync_mode = excluded.sync_mode, "
                "interval_seconds = excluded.interval_seconds, cursor = excluded.cursor, "
                "status = excluded.status, last_sync_at = excluded.last_sync_at, "
                "last_success_at = excluded.last_success_at, "
                "last_failure_at = excluded.last_failure_at, next_sync_at = excluded.next_sync_at, "
                "last_error = excluded.last_error, summary_json = excluded.summary_json, "
                "updated_at = excluded.updated_at"));
  NUVRA_TRY(s.bind_text(1, st.instance_id));
  NUVRA_TRY(s.bind_text(2, st.connector_id));
  NUVRA_TRY(s.bind_int64(3, st.enabled ? 1 : 0));
  NUVRA_TRY(s.bind_text(4, st.sync_mode));
  NUVRA_TRY(s.bind_int64(5, st.interval_seconds));
  NUVRA_TRY(bind_optional(s, 6, st.cursor));
  NUVRA_TRY(s.bind_text(7, st.status));
  NUVRA_TRY(bind_optional(s, 8, st.last_sync_at));
  NUVRA_TRY(bind_optional(s, 9, st.last_success_at));
  NUVRA_TRY(bind_optional(s, 10, st.last_failure_at));
  NUVRA_TRY(bind_optional(s, 11, st.next_sync_at));
  NUVRA_TRY(bind_optional(s, 12, st.last_error));
  NUVRA_TRY(bind_optional(
      s, 13,
      st.summary_json ? std::optional<std::string>(json::write(*st.summary_json)) : std::nullopt));
  NUVRA_TRY(s.bind_text(14, st.created_at));
  NUVRA_TRY(s.bind_text(15, st.updated_at));
  NUVRA_TRY_LET(StepResult done, s.step());
  (void)done;
  return ok();
}

std::string later_by(Timestamp from, std::uint32_t seconds) {
  return format_rfc3339(from + std::chrono::seconds(seconds));
}

}  // namespace

Status register_connection_sync_migrations() {
  return storage::register_app_migrations(kMigrations);
}

ConnectionSyncState default_connection_sync_state(std::string_view instance_id,
                                                  std::string_view connector_id) {
  ConnectionSyncState state;
  state.instance_id = std::string(instance_id);
  state.connector_id = std::string(connector_id);
  state.summary_json = bj::value(bj::object{{"reason", "not_opted_in"}});
  state.created_at = now_rfc3339();
  state.updated_at = state.created_at;
  return state;
}

bool is_connection_sync_due(const ConnectionSyncState& state, std::string_view now_text) {
  if (!state.enabled || state.status == "running") return false;
  if (!state.next_sync_at) return true;
  auto next = parse_rfc3339(*state.next_sync_at);
  auto now_at = parse_rfc3339(now_text);
  if (!next || !now_at) return true;
  return *next <= *now_at;
}

Result<std::vector<ConnectionSyncState>> list_connection_sync_states(Connection& c) {
  NUVRA_TRY_LET(auto s, c.prepare(std::string("SELECT ") + std::string(kColumns) +
                                  " FROM app_connection_sync_states ORDER BY connector_id ASC, "
                                  "instance_id ASC"));
  std::vector<ConnectionSyncState> out;
  while (true) {
    NUVRA_TRY_LET(StepResult step, s.step());
    if (step != StepResult::kRow) break;
    out.push_back(read_row(s));
  }
  return out;
}

Result<std::vector<ConnectionSyncState>> list_connection_sync_states() {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return list_connection_sync_states(c);
}

Result<ConnectionSyncState> upsert_connection_sync_policy(
    Connection& c, std::string_view connector_id, const UpsertConnectionSyncPolicyInput& input) {
  const std::string id(trim(input.instance_id));
  if (id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY_LET(auto stored, read_state(c, id));
  ConnectionSyncState state = stored ? *stored : default_connection_sync_state(id, connector_id);
  state.connector_id = std::string(connector_id);
  state.enabled = input.enabled;
  if (input.interval_seconds && *input.interval_seconds > 0) {
    state.interval_seconds = *input.interval_seconds;
  }
  if (input.sync_mode && !is_blank(*input.sync_mode)) {
    state.sync_mode = std::string(trim(*input.sync_mode));
  }
  state.updated_at = now_rfc3339();
  if (!input.enabled) {
    state.status = "disabled";
    state.next_sync_at.reset();
  } else {
    if (state.status == "disabled") state.status = "idle";
    if (!stored || !stored->enabled) state.next_sync_at = state.updated_at;
    if (state.summary_json && state.summary_json->is_object() &&
        state.summary_json->get_object().contains("reason") &&
        state.summary_json->get_object().at("reason") == "not_opted_in") {
      state.summary_json.reset();
    }
  }
  NUVRA_TRY(write_state(c, state));
  NUVRA_TRY_LET(auto read, read_state(c, id));
  if (!read) return fail("连接同步策略写入后无法读取: {}", id);
  return *read;
}

Result<ConnectionSyncState> mark_connection_sync_started(Connection& c,
                                                         std::string_view instance_id,
                                                         std::string_view connector_id) {
  auto run = [&]() -> Result<ConnectionSyncState> {
    NUVRA_TRY_LET(auto stored, read_state(c, instance_id));
    ConnectionSyncState state =
        stored ? *stored : default_connection_sync_state(instance_id, connector_id);
    state.status = "running";
    state.last_sync_at = now_rfc3339();
    state.updated_at = *state.last_sync_at;
    NUVRA_TRY(write_state(c, state));
    return state;
  };
  auto out = run();
  if (!out) return fail("标记连接同步开始失败: {}", out.error());
  return out;
}

Result<ConnectionSyncState> record_connection_sync_result(
    Connection& c, std::string_view instance_id, std::string_view connector_id,
    std::string_view outcome, const std::optional<std::string>& error, const bj::value& summary,
    const std::optional<std::string>& cursor) {
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(auto stored, read_state(c, instance_id));
    ConnectionSyncState state =
        stored ? *stored : default_connection_sync_state(instance_id, connector_id);
    static constexpr std::string_view kWords[] = {"idle",    "failed",   "skipped",
                                                  "running", "disabled", "succeeded"};
    const bool known = std::find(std::begin(kWords), std::end(kWords), outcome) != std::end(kWords);
    state.status = known ? std::string(outcome) : "failed";
    const Timestamp at = now();
    const std::string at_text = format_rfc3339(at);
    if (state.status == "succeeded") state.last_success_at = at_text;
    if (state.status == "failed") state.last_failure_at = at_text;
    if (state.enabled) {
      state.next_sync_at = later_by(at, state.interval_seconds);
    } else {
      state.next_sync_at.reset();
    }
    state.last_error = error;
    state.cursor = cursor;
    state.summary_json = summary;
    state.updated_at = at_text;
    return write_state(c, state);
  };
  if (Status written = write(); !written) return fail("写入连接同步结果失败: {}", written.error());
  auto read = read_state(c, instance_id);
  if (!read) return fail("连接同步结果写入后无法读取: {}", read.error());
  if (!*read) return fail("连接同步结果写入后无法读取: {}", instance_id);
  return **read;
}

}  // namespace nuvra::domain::connectors::store
