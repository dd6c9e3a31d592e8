// The connection sync states and the content sync checkpoints in app.db.
#include "domain/connectors/store/sync_states.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::store {
namespace {

namespace bj = boost::json;
using storage::Connection;
using storage::StepResult;

// Keeps sync progress in app.db: a row per connection instance with its schedule and last outcome,
// and a content checkpoint per sync key. The policy upsert creates an instance's row, and marking
// it running and recording a result then update it; each hands back the row as stored. Reads and
// writes of these rows share one column list, which the decoder reads by position. Checkpoints
// belong to the tenant of the instance their key names, and that tenant is resolved again whenever
// a stored checkpoint is read or a new one written.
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
  summary_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (instance_id) REFERENCES app_connection_instances(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_app_connection_sync_states_due
  ON app_connection_sync_states (enabled, next_sync_at, status);
CREATE INDEX IF NOT EXISTS idx_app_connection_sync_states_connector
  ON app_connection_sync_states (connector_id, enabled, updated_at DESC);
)sql";

// No foreign key ties a checkpoint to its instance; the link is the text of sync_key,
// "connector:instance". Deleting the instance leaves the checkpoint in place, and reading it then
// fails because its tenant can no longer be resolved.
constexpr std::string_view kContentCheckpointsV1 = R"sql(
CREATE TABLE IF NOT EXISTS app_connection_content_sync_checkpoints (
  sync_key TEXT PRIMARY KEY,
  connector_id TEXT NOT NULL,
  sync_mode TEXT NOT NULL,
  checkpoint_json TEXT NOT NULL DEFAULT '{}',
  summary_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'idle',
  last_sync_at TEXT,
  last_success_at TEXT,
  last_failure_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_app_connection_content_sync_checkpoints_mode
  ON app_connection_content_sync_checkpoints (sync_mode, status, updated_at DESC);
)sql";

// The tenant of each checkpoint comes from the instance its key names, when that instance is
// of the row's connector and has a tenant.
Status add_content_sync_scope(Connection& c) {
  NUVRA_TRY_LET(bool has,
                storage::has_column(c, "app_connection_content_sync_checkpoints", "tenant_id"));
  // ADD COLUMN fails on a column that is already there, so a repeated run skips it and goes on to
  // the update.
  if (!has) {
    NUVRA_TRY(
        c.exec("ALTER TABLE app_connection_content_sync_checkpoints ADD COLUMN tenant_id TEXT"));
  }
  // SQLite's substr counts from 1. With connector 'mail' and key 'mail:box1', the first 5
  // characters are 'mail:' and the text from position 6 is the instance, 'box1'. The EXISTS
  // repeats the subquery's conditions so that a checkpoint without a matching instance keeps its
  // tenant_id; without it the update would write NULL there.
  NUVRA_TRY(c.exec(R"sql(
UPDATE app_connection_content_sync_checkpoints AS k SET tenant_id = (
  SELECT i.tenant_id FROM app_connection_instances i
  WHERE i.id = substr(k.sync_key, length(k.connector_id) + 2)
    AND i.connector_id = k.connector_id AND trim(coalesce(i.tenant_id, '')) <> '')
WHERE substr(k.sync_key, 1, length(k.connector_id) + 1) = k.connector_id || ':'
  AND EXISTS (SELECT 1 FROM app_connection_instances i
    WHERE i.id = substr(k.sync_key, length(k.connector_id) + 2)
      AND i.connector_id = k.connector_id AND trim(coalesce(i.tenant_id, '')) <> '');
CREATE INDEX IF NOT EXISTS idx_app_connection_content_sync_checkpoints_tenant
  ON app_connection_content_sync_checkpoints (tenant_id, sync_mode, updated_at DESC);
)sql"));
  return ok();
}

// The order carries dependencies: 350 refers to the instances table made at 290, and 950 reads the
// instances' tenant_id, added at 600, for the table made at 790.
constexpr std::array kMigrations = {
    storage::Migration{350, "0035_app_connection_sync_states_v1", kSyncStatesV1},
    storage::Migration{790, "0079_connection_content_sync_checkpoints_v1", kContentCheckpointsV1},
    storage::Migration{950, "0095_connection_content_sync_scope_v1", {}, add_content_sync_scope},
};

// The order is a contract: the decoder reads these by index 0 to 14, and the policy upsert binds
// them as ?1 to ?15. A new column has to be added in all three places.
constexpr std::string_view kColumns =
    "instance_id, connector_id, enabled, sync_mode, interval_seconds, cursor, status, "
    "last_sync_at, last_success_at, last_failure_at, next_sync_at, last_error, summary_json, "
    "created_at, updated_at";

// The statuses a recorded sync result may carry; result_change turns other words into "failed".
constexpr std::string_view kStatuses[] = {"idle",    "failed",   "skipped",
                                          "running", "disabled", "succeeded"};

// Checks the stored type instead of converting, since SQLite lets a TEXT column hold a blob. NULL
// fails here too, so nullable columns go through strict_optional_text.
Result<std::string> required_text(const storage::Statement& s, int i) {
  if (s.column_type(i) != storage::ColumnType::kText) {
    return fail("column {} ({}) is not text", i, s.column_name(i));
  }
  return s.column_text(i);
}

// NULL becomes no value, while a value of another type is still an error rather than being taken
// as absent.
Result<std::optional<std::string>> strict_optional_text(const storage::Statement& s, int i) {
  if (s.column_is_null(i)) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string text, required_text(s, i));
  return std::optional<std::string>(std::move(text));
}

// For example, 10:00:00 and 1200 seconds give 10:20:00.
std::string later_by(Timestamp from, std::uint32_t seconds) {
  return format_rfc3339(from + std::chrono::seconds(seconds));
}

// A read-change-write of one instance's row under the database's write lock, so the row read
// is the row changed.
template <typename Change>
Result<ConnectionSyncState> in_write_transaction(Connection& c, Change change) {
  // Takes the write lock before change() reads; with a lock taken only at the first write, another
  // connection could alter the row in between. SQLite does not nest transactions, so the
  // connection must not already be in one, and change() must not begin one.
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(c));
  // An error in the change returns from here, before the commit.
  NUVRA_TRY_LET(ConnectionSyncState state, change());
  NUVRA_TRY(tx.commit());
  return state;
}

}  // namespace

Status register_connection_sync_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// Builds a state in memory for an instance that has no row; nothing is stored. Fields not set here
// keep the defaults of the type.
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

// Works on a state already read and does not touch the database. The moment next_sync_at is
// reached counts as due.
bool connection_sync_state_is_due(const ConnectionSyncState& state, std::string_view now_text) {
  // A running row is not due, so a sync under way is not started a second time.
  if (!state.enabled || state.status == "running") return false;
  if (!state.next_sync_at) return true;
  auto next = parse_rfc3339(*state.next_sync_at);
  auto now_at = parse_rfc3339(now_text);
  // A time that cannot be parsed counts as due. The result of that sync then writes a fresh
  // next_sync_at, whereas answering false would leave the row waiting on the bad value.
  if (!next || !now_at) return true;
  // Compares moments, not texts: 10:00+02:00 is earlier than 08:30Z although its text sorts later.
  return *next <= *now_at;
}

Result<std::string> encode_sync_summary_json(const bj::value& value) {
  // Our writer writes every value (NaN as null), so there is no failure to report here.
  return json::write(value);
}

// Hands the parse error on, so a malformed JSON column fails the read of its row instead of
// passing as empty.
Result<bj::value> parse_sync_json_column(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

// The statement must stand on a row selected with kColumns. One column that does not fit fails the
// whole row, so callers do not get a partly filled state.
Result<ConnectionSyncState> decode_connection_sync_state(const storage::Statement& s) {
  ConnectionSyncState state;
  NUVRA_TRY_ASSIGN(state.instance_id, required_text(s, 0));
  NUVRA_TRY_ASSIGN(state.connector_id, required_text(s, 1));
  // Any nonzero number means enabled, in line with the "enabled <> 0" tests in the SQL.
  state.enabled = s.column_int64(2) != 0;
  NUVRA_TRY_ASSIGN(state.sync_mode, required_text(s, 3));
  // Clamps to 1 through 4294967295: 0 and negative values become 1. The upper bound is applied in
  // 64 bits before the cast, as 4294967296 would otherwise wrap to 0. The CASE in kRecordResult
  // mirrors this clamp, so change both together.
  const std::int64_t interval = s.column_int64(4);
  state.interval_seconds =
      interval < 2 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(interval, UINT32_MAX));
  NUVRA_TRY_ASSIGN(state.cursor, strict_optional_text(s, 5));
  NUVRA_TRY_ASSIGN(state.status, required_text(s, 6));
  NUVRA_TRY_ASSIGN(state.last_sync_at, strict_optional_text(s, 7));
  NUVRA_TRY_ASSIGN(state.last_success_at, strict_optional_text(s, 8));
  NUVRA_TRY_ASSIGN(state.last_failure_at, strict_optional_text(s, 9));
  NUVRA_TRY_ASSIGN(state.next_sync_at, strict_optional_text(s, 10));
  NUVRA_TRY_ASSIGN(state.last_error, strict_optional_text(s, 11));
  // Tables made before the summary became NOT NULL can hold a NULL one: an empty summary.
  NUVRA_TRY_LET(std::optional<std::string> summary, strict_optional_text(s, 12));
  // The fallback applies to NULL alone; an empty or malformed text is a parse error.
  NUVRA_TRY_LET(bj::value parsed, parse_sync_json_column(summary.value_or("{}")));
  state.summary_json = std::move(parsed);
  NUVRA_TRY_ASSIGN(state.created_at, required_text(s, 13));
  NUVRA_TRY_ASSIGN(state.updated_at, required_text(s, 14));
  return state;
}

namespace {

// The statement's next row as a sync state, or none when it has no more.
Result<std::optional<ConnectionSyncState>> next_sync_state(storage::Statement& s) {
  NUVRA_TRY_LET(StepResult step, s.step());
  if (step != StepResult::kRow) return std::optional<ConnectionSyncState>();
  NUVRA_TRY_LET(ConnectionSyncState state, decode_connection_sync_state(s));
  return std::optional<ConnectionSyncState>(std::move(state));
}

}  // namespace

Result<std::optional<ConnectionSyncState>> get_connection_sync_state(Connection& c,
                                                                     std::string_view instance_id) {
  // The lambda catches the early returns of the NUVRA_TRY macros, so that a failure in any step
  // gets the same message in front. An absent row is not a failure and comes back as an empty
  // optional.
  auto read = [&]() -> Result<std::optional<ConnectionSyncState>> {
    NUVRA_TRY_LET(auto s, c.prepare(std::string("SELECT ") + std::string(kColumns) +
                                    " FROM app_connection_sync_states WHERE instance_id = ?1"));
    NUVRA_TRY(s.bind_text(1, trim(instance_id)));
    return next_sync_state(s);
  };
  auto out = read();
  if (!out) return fail("读取连接同步状态失败: {}", out.error());
  return out;
}

namespace {

// The query must select kColumns in order. One row that cannot be decoded fails the whole list,
// rather than being left out of it.
Result<std::vector<ConnectionSyncState>> read_sync_states(Connection& c, const std::string& sql) {
  auto read = [&]() -> Result<std::vector<ConnectionSyncState>> {
    NUVRA_TRY_LET(auto s, c.prepare(sql));
    std::vector<ConnectionSyncState> out;
    while (true) {
      NUVRA_TRY_LET(std::optional<ConnectionSyncState> state, next_sync_state(s));
      if (!state) break;
      out.push_back(std::move(*state));
    }
    return out;
  };
  auto out = read();
  if (!out) return fail("读取连接同步状态失败: {}", out.error());
  return out;
}

}  // namespace

// The instance id breaks ties within a connector, which makes the order the same from call to
// call.
Result<std::vector<ConnectionSyncState>> list_connection_sync_states(Connection& c) {
  static const std::string sql = "SELECT " + std::string(kColumns) +
                                 " FROM app_connection_sync_states ORDER BY connector_id ASC, "
                                 "instance_id ASC";
  return read_sync_states(c, sql);
}

// Includes rows that are running or not yet due; connection_sync_state_is_due tells those apart.
// The order is left open.
Result<std::vector<ConnectionSyncState>> list_enabled_connection_sync_states(Connection& c) {
  static const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM app_connection_sync_states WHERE enabled <> 0";
  return read_sync_states(c, sql);
}

Result<std::vector<ConnectionSyncState>> list_connection_sync_states() {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return list_connection_sync_states(c);
}

// Lays the input over the stored row, or over a new one, writes the result and reads it back, all
// under one write lock.
Result<ConnectionSyncState> upsert_connection_sync_policy(
    Connection& c, std::string_view instance_id, std::string_view connector_id,
    const UpsertConnectionSyncPolicyInput& input) {
  const std::string id(trim(instance_id));
  return in_write_transaction(c, [&]() -> Result<ConnectionSyncState> {
    NUVRA_TRY_LET(auto stored, get_connection_sync_state(c, id));
    const std::string now = now_rfc3339();
    ConnectionSyncState state;
    if (stored) {
      // Starting from the stored row carries over the cursor, the summary and any planned next
      // time, which the input does not mention.
      state = *stored;
    } else {
      state.instance_id = id;
      state.summary_json = bj::object();
      state.created_at = now;
    }
    state.instance_id = id;
    state.connector_id = std::string(connector_id);
    // The input wins, then the stored interval, then 1200 seconds. The floor of 60 applies to
    // whichever was chosen: an input of 10 becomes 60, and so does a stored 1.
    std::uint32_t interval = input.interval_seconds ? *input.interval_seconds
                             : stored               ? stored->interval_seconds
                                                    : 1200;
    state.interval_seconds = std::max<std::uint32_t>(interval, 60);
    // The chosen text may be a temporary, and trim gives a view into it, so it is copied into mode
    // within the same expression. Words other than "manual" then become "polling".
    std::string mode(trim(input.sync_mode ? *input.sync_mode
                          : stored        ? stored->sync_mode
                                          : std::string("polling")));
    state.sync_mode = mode == "manual" ? "manual" : "polling";
    state.enabled = input.enabled;
    if (input.enabled) {
      // Only a new or disabled row starts at "idle". Saving the policy of an enabled row leaves a
      // status such as "running" or "failed" alone.
      if (!stored || stored->status == "disabled") state.status = "idle";
      // A row without a planned time becomes due at once. An existing time is kept even when the
      // interval changes, so the new interval takes effect after the next result.
      if (!state.next_sync_at) state.next_sync_at = now;
    } else {
      state.status = "disabled";
      // With the time cleared, enabling the row again plans it for that moment instead of an old
      // date.
      state.next_sync_at.reset();
    }
    state.updated_at = now;
    // Both branches above have given summary_json a value, the decoder in one case and the empty
    // object in the other.
    NUVRA_TRY_LET(std::string summary, encode_sync_summary_json(*state.summary_json));
    auto write = [&]() -> Status {
      // On conflict, created_at, the three last_ times and last_error are left out of the SET list
      // and stay as stored; the values bound for them count only when the row is new.
      NUVRA_TRY_LET(
          auto s,
          c.prepare("INSERT INTO app_connection_sync_states (" + std::string(kColumns) +
                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                    "ON CONFLICT(instance_id) DO UPDATE SET connector_id = excluded.connector_id, "
                    "enabled = excluded.enabled, sync_mode = excluded.sync_mode, "
                    "interval_seconds = excluded.interval_seconds, cursor = excluded.cursor, "
                    "status = excluded.status, next_sync_at = excluded.next_sync_at, "
                    "summary_json = excluded.summary_json, updated_at = excluded.updated_at"));
      NUVRA_TRY(s.bind_text(1, state.instance_id));
      NUVRA_TRY(s.bind_text(2, state.connector_id));
      NUVRA_TRY(s.bind_int64(3, state.enabled ? 1 : 0));
      NUVRA_TRY(s.bind_text(4, state.sync_mode));
      NUVRA_TRY(s.bind_int64(5, state.interval_seconds));
      NUVRA_TRY(storage::bind_optional_text(s, 6, state.cursor));
      NUVRA_TRY(s.bind_text(7, state.status));
      NUVRA_TRY(storage::bind_optional_text(s, 8, state.last_sync_at));
      NUVRA_TRY(storage::bind_optional_text(s, 9, state.last_success_at));
      NUVRA_TRY(storage::bind_optional_text(s, 10, state.last_failure_at));
      NUVRA_TRY(storage::bind_optional_text(s, 11, state.next_sync_at));
      NUVRA_TRY(storage::bind_optional_text(s, 12, state.last_error));
      NUVRA_TRY(s.bind_text(13, summary));
      NUVRA_TRY(s.bind_text(14, state.created_at));
      NUVRA_TRY(s.bind_text(15, state.updated_at));
      return s.run();
    };
    if (Status written = write(); !written)
      return fail("保存连接同步策略失败: {}", written.error());
    // Reads inside the same transaction, so the caller gets this write in its decoded form and not
    // a later one.
    NUVRA_TRY_LET(auto read, get_connection_sync_state(c, id));
    if (!read) return fail("连接同步策略写入后无法读取: {}", id);
    return std::move(*read);
  });
}

// The update does not look at enabled or at the present status, so whether a sync should start is
// for the caller to decide beforehand. next_sync_at stays as it was until a result is recorded.
Result<ConnectionSyncState> mark_connection_sync_running(Connection& c,
                                                         std::string_view instance_id) {
  const std::string id(trim(instance_id));
  const std::string now = now_rfc3339();
  // One statement changes the row and gives it back, so it is its own transaction: stepped to
  // its end here, it has committed (or failed) before this returns.
  static const std::string sql =
      "UPDATE app_connection_sync_states SET status = 'running', last_sync_at = ?2, "
      "updated_at = ?2 WHERE instance_id = ?1 RETURNING " +
      std::string(kColumns);
  auto write = [&]() -> Result<std::optional<ConnectionSyncState>> {
    NUVRA_TRY_LET(auto s, c.prepare(sql));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, now));
    NUVRA_TRY_LET(std::optional<ConnectionSyncState> row, next_sync_state(s));
    if (row) {
      // instance_id is the primary key, so a second row is not expected; this step is what brings
      // the statement to its end.
      NUVRA_TRY_LET(StepResult end, s.step());
      if (end != StepResult::kDone) return fail("more than one row for {}", id);
    }
    return row;
  };
  auto written = write();
  if (!written) return fail("标记连接同步开始失败: {}", written.error());
  // No row is created here: the instance needs a sync policy first.
  if (!*written) return fail("连接同步状态不存在: {}", id);
  return std::move(**written);
}

namespace {

// One outcome's change of a row. The kept columns (the cursor without a new one, the success
// and failure times of the other outcome) stay as stored, and the next time follows the row's
// own schedule, which the statement checks: it changes nothing unless the row is still
// enabled (or not) and of the interval the time was worked out for. The interval is compared
// as the row reader clamps it.
constexpr std::string_view kRecordResult =
    "UPDATE app_connection_sync_states SET cursor = coalesce(?2, cursor), status = ?3, "
    "last_success_at = coalesce(?4, last_success_at), "
    "last_failure_at = coalesce(?5, last_failure_at), next_sync_at = ?6, last_error = ?7, "
    "summary_json = ?8, updated_at = ?9 WHERE instance_id = ?1 AND (enabled <> 0) = ?10 AND "
    "(CASE WHEN interval_seconds < 2 THEN 1 ELSE min(interval_seconds, 4294967295) END) = ?11 "
    "RETURNING ";

// The parts of a result that do not depend on the stored row. The moment is kept both as a time,
// for working out the next sync, and as text, so that the columns written from it agree.
struct ResultChange {
  std::string id;
  Timestamp at;
  std::string at_text;
  std::string status;
  // Set for a failed result only. The update writes it without coalesce, so any other outcome
  // clears the earlier error.
  std::optional<std::string> last_error;
  std::string summary;
};

Result<ResultChange> result_change(const ConnectionSyncResultInput& input) {
  ResultChange change;
  change.id = std::string(trim(input.instance_id));
  change.at = now();
  change.at_text = format_rfc3339(change.at);
  const std::string_view word = trim(input.status);
  // Matches whole words, case included: " succeeded " passes after trimming, while "ok" and
  // "Succeeded" are stored as "failed".
  change.status =
      std::find(std::begin(kStatuses), std::end(kStatuses), word) != std::end(kStatuses)
          ? std::string(word)
          : "failed";
  if (change.status == "failed") change.last_error = input.error;
  NUVRA_TRY_ASSIGN(change.summary, encode_sync_summary_json(input.summary));
  return change;
}

// The row after the change, or none when no row of that id has that schedule.
Result<std::optional<ConnectionSyncState>> write_result(Connection& c,
                                                        const ConnectionSyncResultInput& input,
                                                        const ResultChange& change, bool enabled,
                                                        std::uint32_t interval_seconds) {
  // Built once, on first use. RETURNING lists kColumns, so the changed row goes through the same
  // decoder as a SELECT.
  static const std::string sql = std::string(kRecordResult) + std::string(kColumns);
  const std::optional<std::string> none;
  auto write = [&]() -> Result<std::optional<ConnectionSyncState>> {
    NUVRA_TRY_LET(auto s, c.prepare(sql));
    NUVRA_TRY(s.bind_text(1, change.id));
    // A result without a cursor binds NULL, and the coalesce in the statement then keeps the
    // stored cursor.
    NUVRA_TRY(storage::bind_optional_text(s, 2, input.cursor));
    NUVRA_TRY(s.bind_text(3, change.status));
    // At most one of the two outcome times is bound. A "skipped" result binds neither, so both
    // stay as they were.
    NUVRA_TRY(storage::bind_optional_text(
        s, 4, change.status == "succeeded" ? std::optional(change.at_text) : none));
    NUVRA_TRY(storage::bind_optional_text(
        s, 5, change.status == "failed" ? std::optional(change.at_text) : none));
    // Counted from the moment of the result, not from the start of the sync: a result at 10:00:00
    // with 1200 seconds plans 10:20:00. A disabled row gets NULL.
    NUVRA_TRY(storage::bind_optional_text(
        s, 6, enabled ? std::optional(later_by(change.at, interval_seconds)) : none));
    NUVRA_TRY(storage::bind_optional_text(s, 7, change.last_error));
    NUVRA_TRY(s.bind_text(8, change.summary));
    NUVRA_TRY(s.bind_text(9, change.at_text));
    // These two must be the very values the next time was worked out from; the WHERE clause
    // compares them with the row and leaves it alone when they differ.
    NUVRA_TRY(s.bind_int64(10, enabled ? 1 : 0));
    NUVRA_TRY(s.bind_int64(11, interval_seconds));
    NUVRA_TRY_LET(std::optional<ConnectionSyncState> row, next_sync_state(s));
    // Stepped to its end, a statement outside a transaction has committed when this returns.
    if (row) {
      NUVRA_TRY_LET(StepResult end, s.step());
      if (end != StepResult::kDone) return fail("more than one row for {}", change.id);
    }
    // An empty result does not say whether the row is missing or its schedule differs, so the
    // callers sort that out.
    return row;
  };
  auto written = write();
  if (!written) return fail("写入连接同步结果失败: {}", written.error());
  return written;
}

}  // namespace

// Reads the schedule and writes the result under the same lock, so the schedule check in the
// statement sees the values just read.
Result<ConnectionSyncState> record_connection_sync_result(Connection& c,
                                                          const ConnectionSyncResultInput& input) {
  return in_write_transaction(c, [&]() -> Result<ConnectionSyncState> {
    NUVRA_TRY_LET(ResultChange change, result_change(input));
    NUVRA_TRY_LET(auto stored, get_connection_sync_state(c, change.id));
    // A result for an instance without a row is an error and creates nothing.
    if (!stored) return fail("连接同步状态不存在: {}", change.id);
    NUVRA_TRY_LET(auto written,
                  write_result(c, input, change, stored->enabled, stored->interval_seconds));
    if (!written) return fail("连接同步结果写入后无法读取: {}", change.id);
    return std::move(*written);
  });
}

// Saves the read and the explicit transaction when the caller already holds the row: a single
// statement writes the result if the known schedule still holds. If known says 1200 seconds but
// the row now has 3600, nothing is changed and the locked overload plans with 3600.
Result<ConnectionSyncState> record_connection_sync_result(Connection& c,
                                                          const ConnectionSyncResultInput& input,
                                                          const ConnectionSyncState& known) {
  NUVRA_TRY_LET(ResultChange change, result_change(input));
  // A state of another instance could carry the wrong schedule, so it is not used.
  if (change.id == known.instance_id) {
    NUVRA_TRY_LET(auto written,
                  write_result(c, input, change, known.enabled, known.interval_seconds));
    if (written) return std::move(*written);
  }
  // The row is gone or its schedule changed since it was read.
  return record_connection_sync_result(c, input);
}

// Binds the key and steps the statement itself, unlike decode_connection_sync_state, which expects
// a row. The statement must be fresh or reset, have the key as ?1 and select kCheckpointColumns in
// order.
Result<ContentSyncCheckpoint> decode_content_sync_checkpoint(storage::Statement& s,
                                                                       std::string_view sync_key) {
  NUVRA_TRY(s.bind_text(1, sync_key));
  NUVRA_TRY_LET(StepResult step, s.step());
  if (step != StepResult::kRow) return fail("连接内容同步检查点不存在: {}", sync_key);
  ContentSyncCheckpoint out;
  NUVRA_TRY_ASSIGN(out.sync_key, required_text(s, 0));
  NUVRA_TRY_ASSIGN(out.connector_id, required_text(s, 1));
  // Required although the column is nullable: a row that the scope migration could not match to a
  // tenant fails here rather than being read without one.
  NUVRA_TRY_ASSIGN(out.tenant_id, required_text(s, 2));
  NUVRA_TRY_ASSIGN(out.sync_mode, required_text(s, 3));
  NUVRA_TRY_LET(std::string checkpoint, required_text(s, 4));
  NUVRA_TRY_ASSIGN(out.checkpoint, parse_sync_json_column(checkpoint));
  NUVRA_TRY_LET(std::string summary, required_text(s, 5));
  NUVRA_TRY_ASSIGN(out.summary, parse_sync_json_column(summary));
  NUVRA_TRY_ASSIGN(out.status, required_text(s, 6));
  NUVRA_TRY_ASSIGN(out.last_sync_at, strict_optional_text(s, 7));
  NUVRA_TRY_ASSIGN(out.last_success_at, strict_optional_text(s, 8));
  NUVRA_TRY_ASSIGN(out.last_failure_at, strict_optional_text(s, 9));
  NUVRA_TRY_ASSIGN(out.last_error, strict_optional_text(s, 10));
  NUVRA_TRY_ASSIGN(out.created_at, required_text(s, 11));
  NUVRA_TRY_ASSIGN(out.updated_at, required_text(s, 12));
  return out;
}

// Gives no tenant when the instance is missing, belongs to another connector or has a blank
// tenant. The join also rules out a tenant id with no row in tenants.
Result<std::optional<std::string>> query_content_sync_tenant(Connection& c,
                                                             std::string_view instance_id,
                                                             std::string_view connector_id) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT i.tenant_id FROM app_connection_instances i JOIN "
                                  "tenants t ON t.id = i.tenant_id WHERE i.id = ?1 AND "
                                  "i.connector_id = ?2 AND trim(i.tenant_id) <> ''"));
  NUVRA_TRY(s.bind_text(1, instance_id));
  NUVRA_TRY(s.bind_text(2, connector_id));
  NUVRA_TRY_LET(StepResult step, s.step());
  if (step != StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

namespace {

constexpr std::string_view kUnresolvedScope = "connection_content_sync_scope_unresolved";
// Read by index 0 to 12 in decode_content_sync_checkpoint, so the order of the two must stay the
// same.
constexpr std::string_view kCheckpointColumns =
    "sync_key, connector_id, tenant_id, sync_mode, checkpoint_json, summary_json, status, "
    "last_sync_at, last_success_at, last_failure_at, last_error, created_at, updated_at";

}  // namespace

Result<std::string> resolve_content_sync_tenant(Connection& c, std::string_view sync_key,
                                                std::string_view connector_id) {
  // The colon is part of the prefix, so connector 'mail' does not accept 'mail2:box1'. Only the
  // prefix is cut off, which leaves 'a:b' as the instance of 'mail:a:b'.
  const std::string prefix = std::string(trim(connector_id)) + ":";
  // The prefix test comes first because substr throws when its start lies past the end of the key.
  // A key with nothing but blanks after the colon names no instance.
  if (!sync_key.starts_with(prefix) || is_blank(sync_key.substr(prefix.size()))) {
    return fail(std::string(kUnresolvedScope));
  }
  auto tenant = query_content_sync_tenant(c, sync_key.substr(prefix.size()), connector_id);
  // A database error keeps its own message, apart from the case where the query ran and found no
  // tenant.
  if (!tenant) return fail("resolve content sync tenant failed: {}", tenant.error());
  if (!*tenant) return fail(std::string(kUnresolvedScope));
  return std::move(**tenant);
}

Result<std::optional<ContentSyncCheckpoint>> read_content_sync_checkpoint(
    Connection& c, std::string_view sync_key) {
  const std::string key(trim(sync_key));
  auto row = [&]() -> Result<std::optional<ContentSyncCheckpoint>> {
    NUVRA_TRY_LET(auto s, c.prepare(fmt::format(
                              "SELECT {} FROM app_connection_content_sync_checkpoints WHERE "
                              "sync_key = ?1",
                              kCheckpointColumns)));
    NUVRA_TRY(s.bind_text(1, key));
    NUVRA_TRY_LET(StepResult step, s.step());
    if (step != StepResult::kRow) return std::optional<ContentSyncCheckpoint>();
    // The first step only finds out whether there is a row. The decoder binds and steps again, and
    // SQLite refuses a bind on a statement that has been stepped but not reset.
    NUVRA_TRY(s.reset());
    NUVRA_TRY_LET(ContentSyncCheckpoint found, decode_content_sync_checkpoint(s, key));
    return std::optional<ContentSyncCheckpoint>(std::move(found));
  }();
  if (!row) return fail("读取内容同步 checkpoint 失败: {}", row.error());
  // Without a row there is no stored tenant to compare, so the scope check is skipped.
  if (!*row) return row;
  NUVRA_TRY_LET(std::string tenant,
                resolve_content_sync_tenant(c, (*row)->sync_key, (*row)->connector_id));
  // If the instance has moved to another tenant since the checkpoint was written, the checkpoint
  // is refused, not handed to the new tenant.
  if (tenant != (*row)->tenant_id) return fail("connection_content_sync_scope_mismatch");
  return row;
}

Result<std::optional<ContentSyncCheckpoint>> load_content_sync_checkpoint(
    std::string_view sync_key) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return read_content_sync_checkpoint(c, sync_key);
}

Result<ContentSyncCheckpoint> upsert_content_sync_checkpoint(
    const ContentSyncCheckpointWrite& write) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // Comes before any write, so a key that does not lead to a tenant stores nothing.
  NUVRA_TRY_LET(std::string tenant,
                resolve_content_sync_tenant(c, write.sync_key, write.connector_id));
  // This read applies the tenant check as well, so an existing checkpoint of another tenant stops
  // the write instead of being overwritten.
  NUVRA_TRY_LET(std::optional<ContentSyncCheckpoint> existing,
                read_content_sync_checkpoint(c, write.sync_key));
  // The mode of a key is fixed by its first write.
  if (existing && existing->sync_mode != write.sync_mode) {
    return fail("内容同步模式冲突，拒绝写入 checkpoint: {} != {}", existing->sync_mode,
                write.sync_mode);
  }
  const std::string at = format_rfc3339(now());
  const std::string_view given = trim(write.status);
  // Narrower than the list for connection sync: a finished write is "skipped", "succeeded" or
  // "failed", and "running" or "idle" would be stored as "failed".
  const std::string status(given == "skipped" || given == "succeeded" ? given : "failed");
  const bool succeeded = status == "succeeded";
  const bool failed = status == "failed";
  // Only a success moves the checkpoint on. After a failed or skipped run the stored one remains,
  // so the next run can start from the same place; a first run that fails stores an empty object.
  const boost::json::value checkpoint =
      succeeded && write.checkpoint ? *write.checkpoint
      : existing                    ? existing->checkpoint
                                    : boost::json::value(boost::json::object());
  const std::optional<std::string> success_at =
      succeeded ? std::optional<std::string>(at) : std::nullopt;
  const std::optional<std::string> failure_at =
      failed ? std::optional<std::string>(at) : std::nullopt;
  const std::optional<std::string> last_error = failed ? write.last_error : std::nullopt;
  NUVRA_TRY_LET(std::string checkpoint_text, encode_sync_summary_json(checkpoint));
  NUVRA_TRY_LET(std::string summary_text, encode_sync_summary_json(write.summary));
  auto written = [&]() -> Status {
    // ?8 serves as both last_sync_at and updated_at, which is why thirteen columns need twelve
    // parameters. In the COALESCE calls the bare column name is the stored value, so a failure
    // keeps the last success time and a success keeps the last failure time.
    NUVRA_TRY_LET(
        auto s,
        c.prepare("INSERT INTO app_connection_content_sync_checkpoints (sync_key, connector_id, "
                  "tenant_id, sync_mode, checkpoint_json, summary_json, status, last_sync_at, "
                  "last_success_at, last_failure_at, last_error, created_at, updated_at) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?8) ON CONFLICT(sync_key) "
                  "DO UPDATE SET connector_id = excluded.connector_id, tenant_id = "
                  "excluded.tenant_id, sync_mode = excluded.sync_mode, checkpoint_json = "
                  "excluded.checkpoint_json, summary_json = excluded.summary_json, status = "
                  "excluded.status, last_sync_at = excluded.last_sync_at, last_success_at = "
                  "COALESCE(excluded.last_success_at, last_success_at), last_failure_at = "
                  "COALESCE(excluded.last_failure_at, last_failure_at), last_error = "
                  "excluded.last_error, updated_at = excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, write.sync_key));
    NUVRA_TRY(s.bind_text(2, write.connector_id));
    NUVRA_TRY(s.bind_text(3, tenant));
    NUVRA_TRY(s.bind_text(4, write.sync_mode));
    NUVRA_TRY(s.bind_text(5, checkpoint_text));
    NUVRA_TRY(s.bind_text(6, summary_text));
    NUVRA_TRY(s.bind_text(7, status));
    NUVRA_TRY(s.bind_text(8, at));
    NUVRA_TRY(storage::bind_optional_text(s, 9, success_at));
    NUVRA_TRY(storage::bind_optional_text(s, 10, failure_at));
    NUVRA_TRY(storage::bind_optional_text(s, 11, last_error));
    // The conflict branch does not set created_at, so this matters for a new row, where it is the
    // time of the write.
    NUVRA_TRY(s.bind_text(12, existing ? existing->created_at : at));
    return s.run();
  }();
  if (!written) return fail("写入内容同步 checkpoint 失败: {}", written.error());
  // Goes through the full read, so the returned checkpoint has passed the tenant check against the
  // instance once more.
  NUVRA_TRY_LET(std::optional<ContentSyncCheckpoint> stored,
                read_content_sync_checkpoint(c, write.sync_key));
  if (!stored) return fail("内容同步 checkpoint 写入后无法读取: {}", write.sync_key);
  return std::move(*stored);
}

}  // namespace nuvra::domain::connectors::store
