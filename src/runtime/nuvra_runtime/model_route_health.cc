// Connection model route health store.
#include "runtime/nuvra_runtime/model_route_health.h"

#include <algorithm>
#include <array>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {

namespace {

// Keeps the last known health of each model route in one SQLite table and decides when a parked
// route may be probed again. A row belongs to an instance and resource pair, and its fingerprint
// tells which configuration it describes, so reads under another fingerprint find nothing.
// Failures and successes are upserted after an ownership check and then read back. A
// requires_action row is gated: claim_route_health_probe lets one caller through once the
// cool-down is over and pushes the cool-down on, while release_route_health_backoff ends the wait
// early. The overloads without a connection open the app database and forward.
constexpr std::string_view kCreateRouteHealth = R"sql(
CREATE TABLE IF NOT EXISTS app_connection_route_health (
  instance_id TEXT NOT NULL REFERENCES app_connection_instances(id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL REFERENCES app_connection_resources(id) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('unknown', 'healthy', 'cooling_down', 'requires_action')),
  error_kind TEXT,
  failure_stage TEXT,
  http_status INTEGER,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  last_success_at TEXT,
  last_failure_at TEXT,
  cooldown_until TEXT,
  route_fingerprint TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (instance_id, resource_id)
);
CREATE INDEX IF NOT EXISTS idx_app_connection_route_health_state
  ON app_connection_route_health (state, cooldown_until, updated_at DESC);
)sql";

constexpr std::array<storage::Migration, 1> kRouteHealthMigrations = {{
    {850, "0085_app_connection_route_health_v1", kCreateRouteHealth, nullptr},
}};

// read_connection_route_health_row reads these columns by index, 0 for instance_id up to 14 for
// updated_at. Adding or moving a column here means renumbering there.
constexpr std::string_view kSelectColumns =
    "instance_id, resource_id, connector_id, state, error_kind, failure_stage, http_status, "
    "consecutive_failures, last_attempt_at, last_success_at, last_failure_at, cooldown_until, "
    "route_fingerprint, created_at, updated_at";

// The error kinds that are stored as given. The match is exact after trimming, and a kind outside
// the list is stored as "unknown".
constexpr std::array<std::string_view, 9> kErrorKinds = {
    "auth",      "server",      "billing",       "network",          "timeout",
    "suspended", "unsupported", "rate_or_quota", "route_unavailable"};
// The accepted failure stages. Unlike an error kind, a stage outside the list is stored as NULL.
constexpr std::array<std::string_view, 6> kFailureStages = {
    "stream", "connect", "request", "response", "admission", "tool_protocol"};

// The inverse of route_health_state_text; a text that matches none of the names becomes kUnknown
// instead of an error.
RouteHealthState state_from_text(std::string_view text) {
  if (text == "healthy") return RouteHealthState::kHealthy;
  if (text == "cooling_down") return RouteHealthState::kCoolingDown;
  if (text == "requires_action") return RouteHealthState::kRequiresAction;
  return RouteHealthState::kUnknown;
}

}  // namespace

// A column of another type than its field's is a row error, not an empty or zero value.
Result<RouteHealthRecord> read_connection_route_health_row(const storage::Statement& s) {
  using storage::ColumnType;
  const auto wrong = [&](int column) {
    return fail("column {} holds a value of the wrong type", column);
  };
  // Checks the stored type before reading, because SQLite would otherwise convert the value
  // silently. NULL also fails here, which suits the columns declared NOT NULL.
  const auto text = [&](int column, std::string& out) -> Status {
    if (s.column_type(column) != ColumnType::kText) return wrong(column);
    out = s.column_text(column);
    return {};
  };
  // NULL leaves the field empty; a non-NULL value must still be text, so a number in such a column
  // is an error and not a missing value.
  const auto optional_text = [&](int column, std::optional<std::string>& out) -> Status {
    if (s.column_is_null(column)) return {};
    std::string value;
    NUVRA_TRY(text(column, value));
    out = std::move(value);
    return {};
  };
  RouteHealthRecord r;
  NUVRA_TRY(text(0, r.instance_id));
  NUVRA_TRY(text(1, r.resource_id));
  NUVRA_TRY(text(2, r.connector_id));
  std::string state;
  NUVRA_TRY(text(3, state));
  r.state = state_from_text(state);
  NUVRA_TRY(optional_text(4, r.error_kind));
  NUVRA_TRY(optional_text(5, r.failure_stage));
  if (!s.column_is_null(6)) {
    if (s.column_type(6) != ColumnType::kInteger) return wrong(6);
    const std::int64_t status = s.column_int64(6);
    // The range check comes before the narrowing cast. A number outside 0 to 65535 is dropped and
    // leaves http_status unset, whereas 65537 cast directly would turn into 1.
    if (status >= 0 && status <= 65535) r.http_status = static_cast<std::uint16_t>(status);
  }
  if (s.column_type(7) != ColumnType::kInteger) return wrong(7);
  const std::int64_t failures = s.column_int64(7);
  // 4294967295 is the largest 32-bit unsigned value. A count outside the range leaves the field as
  // the new record had it instead of wrapping around.
  if (failures >= 0 && failures <= 4294967295LL) {
    r.consecutive_failures = static_cast<std::uint32_t>(failures);
  }
  NUVRA_TRY(optional_text(8, r.last_attempt_at));
  NUVRA_TRY(optional_text(9, r.last_success_at));
  NUVRA_TRY(optional_text(10, r.last_failure_at));
  NUVRA_TRY(optional_text(11, r.cooldown_until));
  NUVRA_TRY(text(12, r.route_fingerprint));
  NUVRA_TRY(text(13, r.created_at));
  NUVRA_TRY(text(14, r.updated_at));
  return r;
}

namespace {

// The given time trimmed and cut to 64 characters, else now.
std::string write_time(std::optional<std::string_view> given) {
  if (given) {
    std::string_view t = trim(*given);
    // A given time that is blank after trimming falls through to the current time, just as if none
    // had been given.
    if (!t.empty()) return std::string(truncate_chars(t, 64));
  }
  return format_rfc3339(nuvra::now());
}

Status bind_optional_text(storage::Statement& s, int index, const std::optional<std::string>& v) {
  return v ? s.bind_text(index, *v) : s.bind_null(index);
}

// Returns the row that a write has just stored, so callers get the merged values, such as the
// raised failure count, and not only what they passed in. Finding no row under the fingerprint is
// an error here and carries the caller's message.
Result<RouteHealthRecord> read_back(storage::Connection& connection, std::string_view instance_id,
                                    std::string_view resource_id, std::string_view fingerprint,
                                    std::string_view missing) {
  NUVRA_TRY_LET(auto row, read_route_health_for_fingerprint(connection, instance_id, resource_id,
                                                            fingerprint));
  if (!row) return fail(std::string(missing));
  return std::move(*row);
}

}  // namespace

// Only registers the table's migration. It has to run before the app database is opened for the
// table to be there.
Status register_route_health_migrations() {
  return storage::register_app_migrations(kRouteHealthMigrations);
}

// These names are what gets stored, so they must stay equal to the ones in the table's CHECK
// constraint and in state_from_text.
std::string_view route_health_state_text(RouteHealthState state) {
  switch (state) {
    case RouteHealthState::kHealthy:
      return "healthy";
    case RouteHealthState::kCoolingDown:
      return "cooling_down";
    case RouteHealthState::kRequiresAction:
      return "requires_action";
    case RouteHealthState::kUnknown:
      break;
  }
  return "unknown";
}

// Reads the rows in order, newest update first, and filters them in code. The two ids break ties,
// which keeps the order stable between calls.
Result<std::vector<RouteHealthRecord>> list_route_health_rows(storage::Connection& connection,
                                                              const RouteHealthListFilter& filter) {
  // datetime() brings times with different UTC offsets to one form before they are compared;
  // comparing the raw text could sort them wrongly.
  Result<storage::Statement> select = connection.prepare(
      std::string("SELECT ") + std::string(kSelectColumns) +
      " FROM app_connection_route_health ORDER BY datetime(updated_at) DESC, instance_id ASC, "
      "resource_id ASC");
  if (!select) return fail("准备连接模型路由健康列表失败: {}", select.error());
  // An absent filter matches everything. Only the wanted value is trimmed, while the stored one is
  // compared as it is.
  const auto matches = [](const std::optional<std::string>& wanted, const std::string& value) {
    return !wanted || trim(*wanted) == value;
  };
  std::vector<RouteHealthRecord> rows;
  for (;;) {
    Result<storage::StepResult> step = select->step();
    if (!step) return fail("查询连接模型路由健康列表失败: {}", step.error());
    if (*step != storage::StepResult::kRow) break;
    // The row is decoded before the filters are applied, so a row with a wrongly typed column
    // fails the whole listing, even when a filter would have left it out.
    Result<RouteHealthRecord> read = read_connection_route_health_row(*select);
    if (!read) return fail("读取连接模型路由健康列表失败: {}", read.error());
    RouteHealthRecord row = std::move(*read);
    if (!matches(filter.instance_id, row.instance_id) ||
        !matches(filter.resource_id, row.resource_id) ||
        !matches(filter.connector_id, row.connector_id) ||
        (filter.state && *filter.state != row.state)) {
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Having no row is a normal answer and gives an empty optional inside a successful result; only
// database and decoding failures are errors. A row stored for the same pair under another
// fingerprint counts as no row, so old health stops applying as soon as the configuration changes.
Result<std::optional<RouteHealthRecord>> read_route_health_for_fingerprint(
    storage::Connection& connection, std::string_view instance_id, std::string_view resource_id,
    std::string_view route_fingerprint) {
  const auto failed = [](const Error& e) { return fail("读取连接模型路由健康状态失败: {}", e); };
  Result<storage::Statement> select =
      connection.prepare(std::string("SELECT ") + std::string(kSelectColumns) +
                         " FROM app_connection_route_health WHERE instance_id = ?1 AND "
                         "resource_id = ?2 AND route_fingerprint = ?3");
  if (!select) return failed(select.error());
  if (Status b = select->bind_text(1, instance_id); !b) return failed(b.error());
  if (Status b = select->bind_text(2, resource_id); !b) return failed(b.error());
  if (Status b = select->bind_text(3, route_fingerprint); !b) return failed(b.error());
  // One step is enough: the primary key allows a single row for an instance and resource pair.
  Result<storage::StepResult> step = select->step();
  if (!step) return failed(step.error());
  if (*step != storage::StepResult::kRow) return std::optional<RouteHealthRecord>();
  Result<RouteHealthRecord> read = read_connection_route_health_row(*select);
  if (!read) return failed(read.error());
  return std::optional<RouteHealthRecord>(std::move(*read));
}

// Passes only if the resource exists, belongs to the instance, and both carry the given connector
// id. The recording functions call it before they write, so a mismatched set of ids is refused and
// leaves the stored health untouched.
Status ensure_route_belongs_to_connection(storage::Connection& connection,
                                          std::string_view instance_id,
                                          std::string_view resource_id,
                                          std::string_view connector_id) {
  const auto failed = [](const Error& e) { return fail("校验连接模型路由归属失败: {}", e); };
  Result<storage::Statement> select = connection.prepare(
      "SELECT 1 FROM app_connection_resources r JOIN app_connection_instances i "
      "ON i.id = r.instance_id AND i.connector_id = r.connector_id "
      "WHERE r.id = ?1 AND r.instance_id = ?2 AND r.connector_id = ?3 LIMIT 1");
  if (!select) return failed(select.error());
  if (Status b = select->bind_text(1, resource_id); !b) return failed(b.error());
  if (Status b = select->bind_text(2, instance_id); !b) return failed(b.error());
  if (Status b = select->bind_text(3, connector_id); !b) return failed(b.error());
  Result<storage::StepResult> step = select->step();
  if (!step) return failed(step.error());
  // The query succeeded but matched nothing. This has its own message, apart from the failures of
  // the database itself.
  if (*step != storage::StepResult::kRow) return fail("连接模型路由不属于指定实例或连接器");
  return ok();
}

// Tells whether a requires_action row still has to wait. The comparison is strict, so a cool-down
// that ends exactly at now is over. A time that is missing or cannot be parsed does not hold the
// route back.
bool route_cooldown_active(const RouteHealthRecord& record, Timestamp now) {
  if (record.state != RouteHealthState::kRequiresAction || !record.cooldown_until) return false;
  Result<Timestamp> until = parse_rfc3339(*record.cooldown_until);
  return until && *until > now;
}

// Inserts or updates the row for the pair in a single statement, so the failure count is raised
// inside the database and not from a value read earlier.
Result<RouteHealthRecord> record_route_health_failure(storage::Connection& connection,
                                                      const RouteFailureObservation& o) {
  NUVRA_TRY(
      ensure_route_belongs_to_connection(connection, o.instance_id, o.resource_id, o.connector_id));
  // Healthy and unknown are refused here, since a failure has to leave the route either cooling
  // down or waiting for action.
  if (o.state != RouteHealthState::kCoolingDown && o.state != RouteHealthState::kRequiresAction) {
    return fail("失败观察必须进入 cooling_down 或 requires_action");
  }
  // An unrecognised kind does not fail the call: the failure itself is still worth recording, so
  // it is stored as "unknown".
  const std::string_view kind_text = trim(o.error_kind);
  const std::string kind =
      std::find(kErrorKinds.begin(), kErrorKinds.end(), kind_text) != kErrorKinds.end()
          ? std::string(kind_text)
          : "unknown";
  std::optional<std::string> stage;
  if (o.failure_stage) {
    const std::string_view t = trim(*o.failure_stage);
    if (std::find(kFailureStages.begin(), kFailureStages.end(), t) != kFailureStages.end()) {
      stage = std::string(t);
    }
  }
  // This one value, bound as ?8, serves as attempt, failure, creation and update time of a new
  // row, so the four agree exactly.
  const std::string at = write_time(o.observed_at);
  const auto failed = [](const Error& e) { return fail("写入连接模型路由失败状态失败: {}", e); };
  // The count goes on only under the same fingerprint: two failures in a row give 2, and a failure
  // after the key has changed starts again at 1. The CASE compares with the fingerprint from
  // before the update, as SET expressions in SQLite see the old row. last_success_at and
  // created_at are not in the update list and so keep their stored values.
  Result<storage::Statement> upsert = connection.prepare(
      "INSERT INTO app_connection_route_health (instance_id, resource_id, connector_id, state, "
      "error_kind, failure_stage, http_status, consecutive_failures, last_attempt_at, "
      "last_success_at, last_failure_at, cooldown_until, route_fingerprint, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, NULL, ?8, ?9, ?10, ?8, ?8) "
      "ON CONFLICT (instance_id, resource_id) DO UPDATE SET connector_id = excluded.connector_id, "
      "state = excluded.state, error_kind = excluded.error_kind, "
      "failure_stage = excluded.failure_stage, http_status = excluded.http_status, "
      "consecutive_failures = CASE WHEN app_connection_route_health.route_fingerprint = "
      "excluded.route_fingerprint THEN app_connection_route_health.consecutive_failures + 1 "
      "ELSE 1 END, last_attempt_at = excluded.last_attempt_at, "
      "last_failure_at = excluded.last_failure_at, cooldown_until = excluded.cooldown_until, "
      "route_fingerprint = excluded.route_fingerprint, updated_at = excluded.updated_at");
  if (!upsert) return failed(upsert.error());
  // The lambda gathers the failures of binding and running into one status, so that each gets the
  // same message prefix below. NUVRA_TRY returns from the lambda, not from the function.
  Status bound = [&]() -> Status {
    NUVRA_TRY(upsert->bind_text(1, o.instance_id));
    NUVRA_TRY(upsert->bind_text(2, o.resource_id));
    NUVRA_TRY(upsert->bind_text(3, o.connector_id));
    NUVRA_TRY(upsert->bind_text(4, route_health_state_text(o.state)));
    NUVRA_TRY(upsert->bind_text(5, kind));
    NUVRA_TRY(bind_optional_text(*upsert, 6, stage));
    // An absent status is stored as NULL, which the reader turns back into an unset http_status.
    NUVRA_TRY(o.http_status ? upsert->bind_int64(7, *o.http_status) : upsert->bind_null(7));
    NUVRA_TRY(upsert->bind_text(8, at));
    NUVRA_TRY(bind_optional_text(*upsert, 9, o.cooldown_until));
    NUVRA_TRY(upsert->bind_text(10, o.route_fingerprint));
    return upsert->run();
  }();
  if (!bound) return failed(bound.error());
  // Reads with the fingerprint just written, so the row found is the one this call stored or
  // updated.
  return read_back(connection, o.instance_id, o.resource_id, o.route_fingerprint,
                   "连接模型路由失败状态写入后无法读取");
}

Result<RouteHealthRecord> record_route_health_failure(const RouteFailureObservation& observation) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return record_route_health_failure(connection, observation);
}

// Makes the row healthy whatever it held before, and inserts one if the pair has none. This ends
// the gating of a requires_action route, because claim_route_health_probe then answers kNotGated.
Result<RouteHealthRecord> record_route_health_success(
    storage::Connection& connection, std::string_view instance_id, std::string_view resource_id,
    std::string_view connector_id, std::string_view route_fingerprint,
    std::optional<std::string_view> succeeded_at) {
  NUVRA_TRY(ensure_route_belongs_to_connection(connection, instance_id, resource_id, connector_id));
  const std::string at = write_time(succeeded_at);
  const auto failed = [](const Error& e) { return fail("写入连接模型路由成功状态失败: {}", e); };
  // Clears the error fields, the last failure time and the cool-down, and sets the count to 0, so
  // the next failure counts as 1 again. created_at is left out of the update and keeps the time of
  // the first insert. The row also takes over the given fingerprint.
  Result<storage::Statement> upsert = connection.prepare(
      "INSERT INTO app_connection_route_health (instance_id, resource_id, connector_id, state, "
      "error_kind, failure_stage, http_status, consecutive_failures, last_attempt_at, "
      "last_success_at, last_failure_at, cooldown_until, route_fingerprint, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'healthy', NULL, NULL, NULL, 0, ?4, ?4, NULL, NULL, ?5, "
      "?4, ?4) ON CONFLICT (instance_id, resource_id) DO UPDATE SET "
      "connector_id = excluded.connector_id, state = 'healthy', error_kind = NULL, "
      "failure_stage = NULL, http_status = NULL, last_failure_at = NULL, cooldown_until = NULL, "
      "consecutive_failures = 0, last_attempt_at = excluded.last_attempt_at, "
      "last_success_at = excluded.last_success_at, "
      "route_fingerprint = excluded.route_fingerprint, updated_at = excluded.updated_at");
  if (!upsert) return failed(upsert.error());
  Status bound = [&]() -> Status {
    NUVRA_TRY(upsert->bind_text(1, instance_id));
    NUVRA_TRY(upsert->bind_text(2, resource_id));
    NUVRA_TRY(upsert->bind_text(3, connector_id));
    NUVRA_TRY(upsert->bind_text(4, at));
    NUVRA_TRY(upsert->bind_text(5, route_fingerprint));
    return upsert->run();
  }();
  if (!bound) return failed(bound.error());
  return read_back(connection, instance_id, resource_id, route_fingerprint,
                   "连接模型路由成功状态写入后无法读取");
}

Result<RouteHealthRecord> record_route_health_success(
    std::string_view instance_id, std::string_view resource_id, std::string_view connector_id,
    std::string_view route_fingerprint, std::optional<std::string_view> succeeded_at) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return record_route_health_success(connection, instance_id, resource_id, connector_id,
                                     route_fingerprint, succeeded_at);
}

// Ends the wait of the connector's requires_action routes and returns how many rows were changed.
Result<std::int64_t> release_route_health_backoff(storage::Connection& connection,
                                                  std::string_view connector_id, Timestamp now) {
  const auto failed = [](const Error& e) { return fail("释放连接模型路由退避失败: {}", e); };
  // The state stays requires_action and the failure count is untouched. The routes are therefore
  // not declared healthy: the next caller still has to claim a probe, and the claim sets a new
  // wait based on the old count.
  Result<storage::Statement> update = connection.prepare(
      "UPDATE app_connection_route_health SET cooldown_until = ?2, updated_at = ?2 "
      "WHERE connector_id = ?1 AND state = 'requires_action'");
  if (!update) return failed(update.error());
  // The cool-down is set to now instead of NULL. route_cooldown_active asks for a time later than
  // now, so the wait is over at once.
  const std::string at = format_rfc3339(now);
  Status ran = [&]() -> Status {
    NUVRA_TRY(update->bind_text(1, connector_id));
    NUVRA_TRY(update->bind_text(2, at));
    return update->run();
  }();
  if (!ran) return failed(ran.error());
  // changes() speaks of the latest statement on this connection, so no other write may come
  // between the update and this call.
  return connection.changes();
}

Result<std::int64_t> release_route_health_backoff(std::string_view connector_id, Timestamp now) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return release_route_health_backoff(connection, connector_id, now);
}

// The wait doubles with each failure and stops at half an hour: 0 failures give 60 s, 1 gives 120
// s, 4 give 960 s, and 5 would give 1920 s but are held to 1800 s.
std::chrono::seconds route_probe_backoff(std::uint32_t consecutive_failures) {
  // Caps the shift before it is applied. The count can be any 32-bit value, and shifting a 64-bit
  // number by 64 or more is undefined; at 16 the product is 3932160, well past the limit of 1800.
  const std::uint32_t shift = std::min<std::uint32_t>(consecutive_failures, 16);
  const std::int64_t seconds = std::min<std::int64_t>(60LL << shift, 1800);
  return std::chrono::seconds(seconds);
}

// Decides whether the caller may try a gated route now. kNotGated means that there is nothing to
// claim, kBlocked that the wait is still running or another caller was faster, and kClaimed that
// this caller alone has the probe. A claim does not change the state; recording a success or a
// failure afterwards does that.
Result<ProbeClaim> claim_route_health_probe(storage::Connection& connection,
                                            std::string_view instance_id,
                                            std::string_view resource_id,
                                            std::string_view route_fingerprint, Timestamp now,
                                            Timestamp base_time) {
  NUVRA_TRY_LET(auto row, read_route_health_for_fingerprint(connection, instance_id, resource_id,
                                                            route_fingerprint));
  // A route without a row under this fingerprint, or in a state other than requires_action, needs
  // no claim.
  if (!row || row->state != RouteHealthState::kRequiresAction) return ProbeClaim::kNotGated;
  if (route_cooldown_active(*row, now)) return ProbeClaim::kBlocked;
  // The next wait starts from base_time, which may differ from now, while now is what the current
  // cool-down is judged by. With 2 recorded failures the new cool-down ends 240 s after base_time.
  const std::string until =
      format_rfc3339(base_time + route_probe_backoff(row->consecutive_failures));
  const std::string at = format_rfc3339(now);
  const auto failed = [](const Error& e) { return fail("领取连接模型路由探测失败: {}", e); };
  // Compare-and-set on the cooldown read above: of callers racing here only one changes the row.
  Result<storage::Statement> update = connection.prepare(
      "UPDATE app_connection_route_health SET cooldown_until = ?4, last_attempt_at = ?5, "
      "updated_at = ?5 WHERE instance_id = ?1 AND resource_id = ?2 AND route_fingerprint = ?3 "
      "AND state = 'requires_action' AND cooldown_until IS ?6");
  if (!update) return failed(update.error());
  Status ran = [&]() -> Status {
    NUVRA_TRY(update->bind_text(1, instance_id));
    NUVRA_TRY(update->bind_text(2, resource_id));
    NUVRA_TRY(update->bind_text(3, route_fingerprint));
    NUVRA_TRY(update->bind_text(4, until));
    NUVRA_TRY(update->bind_text(5, at));
    // The cool-down is bound back exactly as it was read. The statement compares it with IS
    // because a plain "=" is never true for NULL, and a row without a cool-down could then not be
    // claimed.
    NUVRA_TRY(bind_optional_text(*update, 6, row->cooldown_until));
    return update->run();
  }();
  if (!ran) return failed(ran.error());
  // No changed row means that the cool-down, the state or the fingerprint changed between the read
  // and the update, so the caller is turned away as if the wait were still running.
  return connection.changes() == 1 ? ProbeClaim::kClaimed : ProbeClaim::kBlocked;
}

Result<ProbeClaim> claim_route_health_probe(std::string_view instance_id,
                                            std::string_view resource_id,
                                            std::string_view route_fingerprint, Timestamp now,
                                            Timestamp base_time) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return claim_route_health_probe(connection, instance_id, resource_id, route_fingerprint, now,
                                  base_time);
}

}  // namespace nuvra::runtime::nuvra_runtime
