// The connector invocation ledger and its quota bookkeeping.
#include "domain/connectors/service/usage_store.h"

#include <array>
#include <limits>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "storage/app_database.h"
#include "storage/group_commit.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

using storage::Connection;
using storage::Migration;
using storage::Statement;
using storage::StepResult;

// Keeps a ledger of connector invocations in SQLite, with usage events, an outbox and quota
// reservations. An invocation begins as an in_progress row whose unique scope stops a second
// start. Completing it sets the final status, adds a usage event and a pending outbox record, and
// commits its reservation, all meant for one transaction. A reservation names its invocation, so
// it is made between those two calls. Beginning, reserving and recording a terminal share one
// process-wide write queue. The migrations must be registered before a database is opened, or the
// tables will be missing.
constexpr std::string_view kFoundationTables = R"sql(
CREATE TABLE IF NOT EXISTS connector_action_invocations (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  connector_id TEXT NOT NULL,
  action_id TEXT NOT NULL,
  connection_instance_id TEXT,
  idempotency_key TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('in_progress', 'succeeded', 'failed', 'unknown_outcome')),
  unit_kind TEXT NOT NULL,
  unit_quantity INTEGER NOT NULL CHECK (unit_quantity > 0),
  terminal_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_connector_action_invocations_idempotency
  ON connector_action_invocations (connector_id, action_id, idempotency_key);
CREATE INDEX IF NOT EXISTS idx_connector_action_invocations_status_updated
  ON connector_action_invocations (status, updated_at ASC);
CREATE TABLE IF NOT EXISTS connector_usage_events (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  invocation_id TEXT NOT NULL REFERENCES connector_action_invocations(id) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  action_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('succeeded', 'failed', 'unknown_outcome')),
  unit_kind TEXT NOT NULL,
  unit_quantity INTEGER NOT NULL CHECK (unit_quantity > 0),
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_connector_usage_events_invocation_terminal
  ON connector_usage_events (invocation_id, event_type);
CREATE INDEX IF NOT EXISTS idx_connector_usage_events_invocation_occurred
  ON connector_usage_events (invocation_id, occurred_at ASC);
CREATE TRIGGER IF NOT EXISTS prevent_connector_usage_event_updates
  BEFORE UPDATE ON connector_usage_events
BEGIN
  SELECT RAISE(ABORT, 'connector usage events are append-only');
END;
CREATE TABLE IF NOT EXISTS connector_usage_outbox (
  id TEXT PRIMARY KEY,
  usage_event_id TEXT NOT NULL UNIQUE REFERENCES connector_usage_events(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending', 'leased', 'delivered', 'dead_letter')),
  lease_owner TEXT,
  lease_expires_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  last_error_summary TEXT,
  delivered_at TEXT,
  dead_lettered_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_connector_usage_outbox_state_lease
  ON connector_usage_outbox (state, lease_expires_at ASC, created_at ASC);
CREATE TABLE IF NOT EXISTS connector_quota_policies (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  connector_id TEXT NOT NULL,
  action_id TEXT NOT NULL DEFAULT '',
  unit_kind TEXT NOT NULL,
  limit_units INTEGER NOT NULL CHECK (limit_units >= 0),
  warn_at_units INTEGER
    CHECK (warn_at_units IS NULL OR (warn_at_units >= 0 AND warn_at_units <= limit_units)),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_connector_quota_policies_scope_unit
  ON connector_quota_policies (connector_id, action_id, unit_kind);
CREATE TABLE IF NOT EXISTS connector_quota_reservations (
  id TEXT PRIMARY KEY,
  policy_id TEXT NOT NULL REFERENCES connector_quota_policies(id) ON DELETE CASCADE,
  invocation_id TEXT REFERENCES connector_action_invocations(id) ON DELETE SET NULL,
  unit_kind TEXT NOT NULL,
  unit_quantity INTEGER NOT NULL CHECK (unit_quantity > 0),
  status TEXT NOT NULL DEFAULT 'reserved' CHECK (status IN ('reserved', 'committed', 'released')),
  committed_at TEXT,
  released_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_connector_quota_reservations_invocation
  ON connector_quota_reservations (invocation_id) WHERE invocation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_connector_quota_reservations_policy_status
  ON connector_quota_reservations (policy_id, status, created_at ASC);
)sql";

// One column that add_runner_columns adds to a table of the first migration. All three texts are
// pasted into the ALTER TABLE statement as they stand, so they have to be SQL written here and not
// input.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// SQLite refuses to add a NOT NULL column unless it has a default that is not NULL, so every NOT
// NULL entry carries one, and a new entry must do the same. The tenant, account and window columns
// default to '' rather than NULL so that the unique policy index can compare them.
constexpr AddedColumn kRunnerColumns[] = {
    {"connector_action_invocations", "caller_kind", "TEXT"},
    {"connector_action_invocations", "caller_id", "TEXT"},
    {"connector_action_invocations", "run_id", "TEXT"},
    {"connector_action_invocations", "tenant_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_action_invocations", "account_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_action_invocations", "provider_id", "TEXT"},
    {"connector_action_invocations", "capability_id", "TEXT"},
    {"connector_action_invocations", "connection_profile_id", "TEXT"},
    {"connector_action_invocations", "duration_ms", "INTEGER"},
    {"connector_action_invocations", "attempt_count", "INTEGER NOT NULL DEFAULT 1"},
    {"connector_action_invocations", "bytes_sent", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_action_invocations", "bytes_received", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_action_invocations", "input_item_count", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_action_invocations", "output_item_count", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_action_invocations", "cache_status", "TEXT NOT NULL DEFAULT 'not_applicable'"},
    {"connector_action_invocations", "redaction_class",
     "TEXT NOT NULL DEFAULT 'connector_summary_refs_only'"},
    {"connector_action_invocations", "quota_unit_kind", "TEXT NOT NULL DEFAULT 'action_call'"},
    {"connector_action_invocations", "quota_unit_quantity", "INTEGER NOT NULL DEFAULT 1"},
    {"connector_action_invocations", "bounded_result_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"connector_usage_events", "caller_kind", "TEXT"},
    {"connector_usage_events", "caller_id", "TEXT"},
    {"connector_usage_events", "run_id", "TEXT"},
    {"connector_usage_events", "tenant_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_usage_events", "account_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_usage_events", "provider_id", "TEXT"},
    {"connector_usage_events", "connection_profile_id", "TEXT"},
    {"connector_usage_events", "capability_id", "TEXT"},
    {"connector_usage_events", "connection_instance_id", "TEXT"},
    {"connector_usage_events", "status", "TEXT NOT NULL DEFAULT ''"},
    {"connector_usage_events", "duration_ms", "INTEGER"},
    {"connector_usage_events", "attempt_count", "INTEGER NOT NULL DEFAULT 1"},
    {"connector_usage_events", "bytes_sent", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_usage_events", "bytes_received", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_usage_events", "input_item_count", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_usage_events", "output_item_count", "INTEGER NOT NULL DEFAULT 0"},
    {"connector_usage_events", "cache_status", "TEXT NOT NULL DEFAULT 'not_applicable'"},
    {"connector_usage_events", "redaction_class",
     "TEXT NOT NULL DEFAULT 'connector_summary_refs_only'"},
    {"connector_usage_events", "quota_unit_kind", "TEXT NOT NULL DEFAULT 'action_call'"},
    {"connector_usage_events", "quota_unit_quantity", "INTEGER NOT NULL DEFAULT 1"},
    {"connector_quota_policies", "tenant_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_quota_policies", "account_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_quota_policies", "connection_instance_id", "TEXT NOT NULL DEFAULT ''"},
    {"connector_quota_policies", "window_kind", "TEXT NOT NULL DEFAULT 'month'"},
    {"connector_quota_policies", "window_start", "TEXT NOT NULL DEFAULT ''"},
    {"connector_quota_policies", "window_end", "TEXT NOT NULL DEFAULT ''"},
};

// Must run after the columns are added, because the new indexes name them. The wider unique
// indexes take the place of the narrow ones, so the same idempotency key may be used again under
// another instance, tenant or account. COALESCE turns a missing instance into '', since SQLite
// treats NULLs in a unique index as different from each other and would let duplicates in.
constexpr std::string_view kRunnerBatch = R"sql(
UPDATE connector_usage_events SET status = outcome WHERE status = '';
DROP INDEX IF EXISTS idx_connector_action_invocations_idempotency;
CREATE UNIQUE INDEX IF NOT EXISTS idx_connector_action_invocations_idempotency_scope
  ON connector_action_invocations (connector_id, action_id, idempotency_key,
                                   COALESCE(connection_instance_id, ''), tenant_id, account_id);
DROP INDEX IF EXISTS idx_connector_quota_policies_scope_unit;
CREATE UNIQUE INDEX IF NOT EXISTS idx_connector_quota_policies_scope_window
  ON connector_quota_policies (connector_id, action_id, unit_kind, tenant_id, account_id,
                               connection_instance_id, window_kind, window_start, window_end);
CREATE INDEX IF NOT EXISTS idx_connector_quota_policies_match_window
  ON connector_quota_policies (connector_id, action_id, unit_kind, tenant_id, account_id,
                               connection_instance_id, window_start, window_end);
)sql";

// Asks for each column before adding it, because SQLite's ADD COLUMN has no IF NOT EXISTS and
// fails on a column that is there. A table that already has some of the columns thus gets just the
// rest. The index batch comes last and guards its own drops and creates.
Status add_runner_columns(Connection& c) {
  for (const AddedColumn& added : kRunnerColumns) {
    NUVRA_TRY_LET(bool has, storage::has_column(c, added.table, added.column));
    if (has) continue;
    NUVRA_TRY(c.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column,
                                 added.definition)));
  }
  return c.exec(kRunnerBatch);
}

// The order matters: the second step alters tables that the first one creates. The first is plain
// SQL, while the second leaves its SQL empty and gives a function, because it has to look at the
// tables before it changes them.
constexpr std::array kMigrations = {
    Migration{630, "0063_connector_usage_storage_foundation_v1", kFoundationTables},
    Migration{640, "0064_connector_action_runner_foundation_v1", {}, add_runner_columns},
};

// SQLite stores integers as signed 64-bit values, so a quantity above this would turn negative
// when it is cast for binding.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Returns the trimmed copy, which is what callers go on to store and compare. Two idempotency keys
// that differ just in outer blanks are therefore one key, and a text of blanks alone counts as
// missing.
Result<std::string> require_text(std::string_view value, std::string_view label) {
  std::string_view t = trim(value);
  if (t.empty()) return fail("connector usage {} is required", label);
  return std::string(t);
}

// Accepts 1 up to 9223372036854775807. The tables refuse zero through their CHECK constraints as
// well, but testing here gives a readable message and keeps the later cast to a signed integer
// from going negative.
Status require_positive_quantity(std::uint64_t value, std::string_view label) {
  if (value == 0) return fail("connector usage {} must be positive", label);
  if (value > kMaxSigned) return fail("connector usage {} is too large", label);
  return ok();
}

// Turns a blank text into none, so that a caller who passes " " as the tenant and one who passes
// nothing meet the same ledger row.
std::optional<std::string> trimmed_optional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<Connection> open_db(const std::filesystem::path& db) {
  return storage::open_opc_database(db);
}

// The ledger's writers of one process queue here rather than in SQLite's busy handler, whose
// growing sleeps would leave the lock idle while threads wait, and the writes waiting at once
// commit together. Other processes still meet the database lock; single flight stays the
// table's.
storage::GroupCommitQueue& ledger_writes() {
  // The queue is created on first use and is not deleted, so no destructor runs at process exit
  // while another thread may still be waiting in it.
  static storage::GroupCommitQueue* queue = new storage::GroupCommitQueue();
  return *queue;
}

// An immediate transaction takes SQLite's write lock at its start. What is read inside it cannot
// be changed by another writer before the transaction's own writes, and a lock that cannot be had
// shows here rather than halfway through.
Result<storage::Transaction> begin_immediate(Connection& c, std::string_view label) {
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("start {} transaction failed: {}", label, tx.error());
  return tx;
}

// Columns of a SELECT * by name; -1 for a column the row lacks.
class ColumnIndex {
 public:
  explicit ColumnIndex(const Statement& s) : row_(s) {}
  int operator()(std::string_view name) const {
    auto at = row_.index(name);
    return at ? *at : -1;
  }

 private:
  storage::RowReader row_;
};

// A column that the row lacks reads as empty text, so the mapping does not pass a negative index
// on to SQLite.
std::string text_at(const Statement& s, int i) { return i < 0 ? std::string() : s.column_text(i); }
std::optional<std::string> opt_text_at(const Statement& s, int i) {
  if (i < 0) return std::nullopt;
  return storage::optional_text(s, i);
}
// Missing, zero and negative values all give 0. Without the test, a stored -1 would be cast to
// 18446744073709551615.
std::uint64_t quantity_at(const Statement& s, int i) {
  std::int64_t v = i < 0 ? 0 : s.column_int64(i);
  return v < 1 ? 0 : static_cast<std::uint64_t>(v);
}

// Finds columns by name, so the order that SELECT * gives them in, which changes as migrations
// append columns, does not matter. The statement must stand on a row. Of the decoded values just
// an unknown unit kind makes the row fail; the others fall back to a default.
Result<ConnectorActionInvocation> map_connector_action_invocation_row(const Statement& s) {
  ColumnIndex col(s);
  ConnectorActionInvocation out;
  out.schema_version = col("schema_version") < 0 ? 1 : s.column_int64(col("schema_version"));
  out.id = text_at(s, col("id"));
  out.connector_id = text_at(s, col("connector_id"));
  out.action_id = text_at(s, col("action_id"));
  out.connection_instance_id = opt_text_at(s, col("connection_instance_id"));
  out.idempotency_key = text_at(s, col("idempotency_key"));
  out.caller_kind = opt_text_at(s, col("caller_kind"));
  out.caller_id = opt_text_at(s, col("caller_id"));
  out.run_id = opt_text_at(s, col("run_id"));
  out.tenant_id = text_at(s, col("tenant_id"));
  out.account_id = text_at(s, col("account_id"));
  std::string bounded = text_at(s, col("bounded_result_json"));
  auto parsed = json::parse(bounded);
  // A stored result that does not parse becomes an empty object, so one damaged text does not hide
  // the invocation itself.
  out.bounded_result = parsed ? std::move(*parsed) : boost::json::value(boost::json::object());
  // A parsed object holds each key once, so a text that repeats a key cannot be rebuilt from the
  // value. The raw text is kept beside it in that case. `bounded` is moved here because nothing
  // reads it afterwards.
  if (parsed && json::names_a_key_twice(bounded)) out.bounded_result_text = std::move(bounded);
  out.status = text_at(s, col("status"));
  NUVRA_TRY_ASSIGN(out.unit_kind, parse_connector_usage_unit(text_at(s, col("unit_kind"))));
  out.unit_quantity = quantity_at(s, col("unit_quantity"));
  out.terminal_at = opt_text_at(s, col("terminal_at"));
  out.created_at = text_at(s, col("created_at"));
  out.updated_at = text_at(s, col("updated_at"));
  return out;
}

Result<ConnectorQuotaPolicy> decode_connector_quota_policy(const Statement& s) {
  ColumnIndex col(s);
  ConnectorQuotaPolicy out;
  out.id = text_at(s, col("id"));
  out.connector_id = text_at(s, col("connector_id"));
  std::string action = text_at(s, col("action_id"));
  // A policy for the whole connector is stored with an empty action, which becomes none here. The
  // column is NOT NULL so that the unique index can compare it.
  if (!action.empty()) out.action_id = action;
  NUVRA_TRY_ASSIGN(out.unit_kind, parse_connector_usage_unit(text_at(s, col("unit_kind"))));
  std::int64_t limit = s.column_int64(col("limit_units"));
  // The table's CHECK already keeps negative limits out; the clamp makes sure that one read anyway
  // becomes 0, which blocks every request, rather than a huge unsigned limit.
  out.limit_units = limit < 0 ? 0 : static_cast<std::uint64_t>(limit);
  if (auto warn = storage::optional_int64(s, col("warn_at_units")))
    out.warn_at_units = *warn < 0 ? 0 : static_cast<std::uint64_t>(*warn);
  out.status = text_at(s, col("status"));
  out.created_at = text_at(s, col("created_at"));
  out.updated_at = text_at(s, col("updated_at"));
  return out;
}

// One row of a SELECT * by the first parameter, or none.
Result<std::optional<ConnectorActionInvocation>> read_invocation(Connection& c,
                                                                 std::string_view id) {
  NUVRA_TRY_LET(Statement s, c.prepare("SELECT * FROM connector_action_invocations WHERE id = ?1"));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY_LET(StepResult r, s.step());
  // An unknown id is a success that holds none. complete_invocation turns it into its own "not
  // found" message, and record_connector_terminal simply skips the early build.
  if (r != StepResult::kRow) return std::optional<ConnectorActionInvocation>();
  NUVRA_TRY_LET(ConnectorActionInvocation inv, map_connector_action_invocation_row(s));
  return std::optional<ConnectorActionInvocation>(std::move(inv));
}

Status bind_opt(Statement& s, int i, const std::optional<std::string>& v) {
  return storage::bind_optional_text(s, i, v);
}

// Steps a statement whose parameters are already bound until its rows run out. One row that cannot
// be mapped fails the whole list, so a caller does not take a partial list for a full one. The two
// prefixes tell a failing query from a failing row.
Result<std::vector<ConnectorActionInvocation>> collect_invocations(Statement& s,
                                                                   std::string_view query_error,
                                                                   std::string_view read_error) {
  std::vector<ConnectorActionInvocation> out;
  while (true) {
    auto r = s.step();
    if (!r) return fail("{}{}", query_error, r.error());
    if (*r != StepResult::kRow) break;
    auto inv = map_connector_action_invocation_row(s);
    if (!inv) return fail("{}{}", read_error, inv.error());
    out.push_back(std::move(*inv));
  }
  return out;
}

}  // namespace

// These texts are what the unit_kind columns store, and parse_connector_usage_unit reads them back
// by comparing with this function. Changing one would make the rows already stored fail to map.
std::string_view usage_unit_text(ConnectorUsageUnit unit) {
  switch (unit) {
    case ConnectorUsageUnit::kActionCall:
      return "action_call";
    case ConnectorUsageUnit::kItem:
      return "item";
    case ConnectorUsageUnit::kByte:
      return "byte";
  }
  // Reached just by a value outside the enum, such as one made by a cast, because the switch
  // returns for each named unit.
  return "action_call";
}

// Tries each listed unit and compares its stored text exactly, case included. A new unit must be
// added to this list as well as to usage_unit_text, or rows could be written with it and then fail
// to be read.
Result<ConnectorUsageUnit> parse_connector_usage_unit(std::string_view text) {
  for (auto unit :
       {ConnectorUsageUnit::kActionCall, ConnectorUsageUnit::kItem, ConnectorUsageUnit::kByte}) {
    if (usage_unit_text(unit) == text) return unit;
  }
  return fail("unsupported connector usage unit: {}", text);
}

// The same texts appear in the CHECK constraints on the invocation's status and on the event's
// outcome, so a changed or added text needs a matching table change or the terminal write fails.
std::string_view outcome_text(ConnectorInvocationOutcome outcome) {
  switch (outcome) {
    case ConnectorInvocationOutcome::kSucceeded:
      return "succeeded";
    case ConnectorInvocationOutcome::kFailed:
      return "failed";
    case ConnectorInvocationOutcome::kUnknownOutcome:
      return "unknown_outcome";
  }
  return "failed";
}

// Registers the steps and touches no database. They take effect when a database is opened
// afterwards, which is why the test fixture opens its path a second time after this call.
Status register_connector_usage_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// The trimmed texts are dropped here, since the overload that takes a connection repeats the
// checks and keeps its own copies. Bad input thus fails without a database file being opened.
Result<BeginConnectorInvocationResult> begin_connector_invocation(
    const std::filesystem::path& db, const BeginConnectorInvocationInput& input) {
  // The input is checked before the database is opened, as it always was.
  NUVRA_TRY(require_text(input.connector_id, "connector id"));
  NUVRA_TRY(require_text(input.action_id, "action id"));
  NUVRA_TRY(require_text(input.idempotency_key, "idempotency key"));
  NUVRA_TRY(require_positive_quantity(input.unit_quantity, "unit quantity"));
  NUVRA_TRY_LET(Connection c, open_db(db));
  return begin_connector_invocation(c, input);
}

// Starts at most one invocation per scope, which is the connector, action, idempotency key,
// instance, tenant and account together. A new scope gets an in_progress row and
// InvocationStarted. A finished one gets InvocationReplayed with the stored row, and nothing is
// inserted. A running one is an error that names its id. Callers must tell the first two apart,
// because a replay means that the action has already ended under this key.
Result<BeginConnectorInvocationResult> begin_connector_invocation(
    Connection& own, const BeginConnectorInvocationInput& input) {
  NUVRA_TRY_LET(std::string connector_id, require_text(input.connector_id, "connector id"));
  NUVRA_TRY_LET(std::string action_id, require_text(input.action_id, "action id"));
  NUVRA_TRY_LET(std::string key, require_text(input.idempotency_key, "idempotency key"));
  const auto instance_id = trimmed_optional(input.connection_instance_id);
  const auto tenant_id = trimmed_optional(input.tenant_id);
  const auto account_id = trimmed_optional(input.account_id);
  NUVRA_TRY(require_positive_quantity(input.unit_quantity, "unit quantity"));
  // Runs first without the lock and then again inside the write. It compares the same six parts as
  // the unique index, so at most one row can match. COALESCE stands on both sides of the instance
  // test because in SQL NULL = NULL is not true, and a row without an instance would otherwise not
  // be found.
  auto lookup = [&](Connection& c) -> Result<std::optional<ConnectorActionInvocation>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT * FROM connector_action_invocations WHERE connector_id = ?1 "
                            "AND action_id = ?2 AND idempotency_key = ?3 AND "
                            "COALESCE(connection_instance_id, '') = COALESCE(?4, '') AND "
                            "tenant_id = COALESCE(?5, '') AND account_id = COALESCE(?6, '')"));
    NUVRA_TRY(s.bind_text(1, connector_id));
    NUVRA_TRY(s.bind_text(2, action_id));
    NUVRA_TRY(s.bind_text(3, key));
    NUVRA_TRY(bind_opt(s, 4, instance_id));
    NUVRA_TRY(bind_opt(s, 5, tenant_id));
    NUVRA_TRY(bind_opt(s, 6, account_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ConnectorActionInvocation>();
    NUVRA_TRY_LET(ConnectorActionInvocation inv, map_connector_action_invocation_row(s));
    return std::optional<ConnectorActionInvocation>(std::move(inv));
  };
  // A found row is answered from a plain read without taking the write lock: a terminal row
  // never changes again, and a running one is refused. No row is looked up again under it.
  {
    auto seen = lookup(own);
    if (!seen) return fail("read connector invocation idempotency record failed: {}", seen.error());
    if (*seen && (*seen)->status == "in_progress")
      return fail("connector invocation already in progress: {}", (*seen)->id);
    if (*seen) return BeginConnectorInvocationResult(InvocationReplayed{std::move(**seen)});
  }
  auto write = [&](Connection& c) -> Result<BeginConnectorInvocationResult> {
    // Another caller may have inserted the same scope between the plain read and this point.
    // Without the second look the insert would run into the unique index and return a database
    // error, where a replay or the "already in progress" answer is due.
    auto found = lookup(c);
    if (!found)
      return fail("read connector invocation idempotency record failed: {}", found.error());
    if (*found) {
      if ((*found)->status == "in_progress")
        return fail("connector invocation already in progress: {}", (*found)->id);
      return BeginConnectorInvocationResult(InvocationReplayed{std::move(**found)});
    }

    ConnectorActionInvocation inv;
    inv.id = "connector-invocation-" + new_uuid_v4();
    inv.connector_id = connector_id;
    inv.action_id = action_id;
    inv.connection_instance_id = instance_id;
    inv.idempotency_key = key;
    inv.caller_kind = trimmed_optional(input.caller_kind);
    inv.caller_id = trimmed_optional(input.caller_id);
    inv.run_id = trimmed_optional(input.run_id);
    // The tenant and account columns are NOT NULL and hold '' for none, unlike the instance, which
    // is stored as NULL. The lookup follows this: it uses COALESCE on the instance column but
    // compares these two directly.
    inv.tenant_id = tenant_id.value_or("");
    inv.account_id = account_id.value_or("");
    inv.bounded_result = boost::json::object();
    inv.status = "in_progress";
    inv.unit_kind = input.unit_kind;
    inv.unit_quantity = input.unit_quantity;
    // One clock reading serves both fields, and ?13 fills both columns, so a fresh row has equal
    // times and the returned value agrees with what was stored.
    inv.created_at = inv.updated_at = now_rfc3339();
    auto inserted = [&]() -> Status {
      NUVRA_TRY_LET(
          Statement s,
          c.prepare(
              "INSERT INTO connector_action_invocations (id, schema_version, connector_id, "
              "action_id, connection_instance_id, idempotency_key, caller_kind, caller_id, "
              "run_id, tenant_id, account_id, bounded_result_json, status, unit_kind, "
              "unit_quantity, terminal_at, created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, "
              "?5, ?6, ?7, ?8, ?9, ?10, '{}', 'in_progress', ?11, ?12, NULL, ?13, ?13)"));
      NUVRA_TRY(s.bind_text(1, inv.id));
      NUVRA_TRY(s.bind_text(2, inv.connector_id));
      NUVRA_TRY(s.bind_text(3, inv.action_id));
      NUVRA_TRY(bind_opt(s, 4, inv.connection_instance_id));
      NUVRA_TRY(s.bind_text(5, inv.idempotency_key));
      NUVRA_TRY(bind_opt(s, 6, inv.caller_kind));
      NUVRA_TRY(bind_opt(s, 7, inv.caller_id));
      NUVRA_TRY(bind_opt(s, 8, inv.run_id));
      NUVRA_TRY(s.bind_text(9, inv.tenant_id));
      NUVRA_TRY(s.bind_text(10, inv.account_id));
      NUVRA_TRY(s.bind_text(11, usage_unit_text(inv.unit_kind)));
      // The quantity was checked against kMaxSigned at the top of the function, so the cast keeps
      // its value.
      NUVRA_TRY(s.bind_int64(12, static_cast<std::int64_t>(inv.unit_quantity)));
      NUVRA_TRY(s.bind_text(13, inv.created_at));
      return s.run();
    }();
    if (!inserted) return fail("insert connector invocation failed: {}", inserted.error());
    return BeginConnectorInvocationResult(InvocationStarted{std::move(inv)});
  };
  // A row found under the lock is replayed: its commit fails as a replay's.
  return ledger_writes().run_for<BeginConnectorInvocationResult>(
      own, write, "begin connector invocation",
      [](const BeginConnectorInvocationResult& r) -> std::string_view {
        return std::holds_alternative<InvocationReplayed>(r)
                   ? "commit connector invocation replay failed"
                   : "commit connector invocation failed";
      });
}

// Compares a request with a policy and changes nothing. With a limit of 100 and a warning level of
// 80, 70 used and 10 requested make 80, a warning with 20 units left. With 95 used, the same
// request makes 105, which is exceeded with 5 left. Reaching the limit exactly is still allowed.
Result<ConnectorQuotaEvaluation> evaluate_connector_quota(const ConnectorQuotaPolicy& policy,
                                                          std::uint64_t used,
                                                          std::uint64_t requested) {
  // The test subtracts instead of adding, because the sum itself could wrap to a small number and
  // pass as within the limit.
  if (used > std::numeric_limits<std::uint64_t>::max() - requested)
    return fail("connector quota quantity overflow");
  const std::uint64_t total = used + requested;
  ConnectorQuotaEvaluation out{QuotaDecision::kWithinLimit, policy.id, 0};
  if (total > policy.limit_units) {
    out.decision = QuotaDecision::kExceeded;
    // A refused request takes nothing, so this counts what is left without it. The min keeps the
    // subtraction from wrapping when usage is already above the limit: 120 used of 100 gives 0.
    out.remaining_units = policy.limit_units - std::min(used, policy.limit_units);
    return out;
  }
  out.remaining_units = policy.limit_units - total;
  // The level itself already warns. A warning does not block: reserve_connector_quota refuses just
  // the exceeded decision, and without a warning level the answer stays within limit.
  if (policy.warn_at_units && total >= *policy.warn_at_units)
    out.decision = QuotaDecision::kWarning;
  return out;
}

// Counts reserved units as well as committed ones, so an action still in flight holds its share of
// the limit, and releasing it gives the units back. SUM over no rows is NULL, which COALESCE turns
// into 0 for a policy without reservations.
Result<std::uint64_t> sum_connector_quota_reservations(Connection& c, std::string_view policy_id) {
  auto sum = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s, c.prepare("SELECT COALESCE(SUM(unit_quantity), 0) FROM "
                                         "connector_quota_reservations WHERE policy_id = ?1 AND "
                                         "status IN ('reserved', 'committed')"));
    NUVRA_TRY(s.bind_text(1, policy_id));
    // An aggregate without GROUP BY gives one row even for an empty table, so a step that yields
    // no row here is an error and not an empty sum.
    NUVRA_TRY(storage::step_to_row(s));
    return s.column_int64(0);
  }();
  if (!sum) return fail("sum connector quota reservations failed: {}", sum.error());
  return *sum < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*sum);
}

// A disabled policy gives none, just like an unknown id, so reserve_connector_quota answers "not
// found" for both.
Result<std::optional<ConnectorQuotaPolicy>> load_active_quota_policy(Connection& c,
                                                                     std::string_view policy_id) {
  NUVRA_TRY_LET(Statement s, c.prepare("SELECT * FROM connector_quota_policies WHERE id = ?1 AND "
                                       "status = 'active'"));
  NUVRA_TRY(s.bind_text(1, policy_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<ConnectorQuotaPolicy>();
  NUVRA_TRY_LET(ConnectorQuotaPolicy policy, decode_connector_quota_policy(s));
  return std::optional<ConnectorQuotaPolicy>(std::move(policy));
}

// A forecast that reserves nothing: other callers can take units right after it, and
// reserve_connector_quota therefore evaluates again inside its own write. None means that no
// active policy covers the action with this unit, which differs from a policy with room left.
Result<std::optional<ConnectorQuotaEvaluation>> find_matching_quota_policy(
    const std::filesystem::path& db, std::string_view connector_id, std::string_view action_id,
    std::uint64_t quantity, ConnectorUsageUnit unit) {
  NUVRA_TRY_LET(std::string connector, require_text(connector_id, "connector id"));
  NUVRA_TRY_LET(std::string action, require_text(action_id, "action id"));
  NUVRA_TRY(require_positive_quantity(quantity, "quota evaluation quantity"));
  NUVRA_TRY_LET(Connection c, open_db(db));
  auto policy = [&]() -> Result<std::optional<ConnectorQuotaPolicy>> {
    // A policy for the action itself sorts before one for the whole connector, and LIMIT 1 drops
    // the other. With a limit of 5 on the action and 100 on the connector, just the 5 is tested.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT * FROM connector_quota_policies WHERE connector_id = ?1 AND "
                            "unit_kind = ?3 AND status = 'active' AND (action_id = ?2 OR "
                            "action_id = '') ORDER BY CASE WHEN action_id = ?2 THEN 0 ELSE 1 END "
                            "LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, connector));
    NUVRA_TRY(s.bind_text(2, action));
    NUVRA_TRY(s.bind_text(3, usage_unit_text(unit)));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ConnectorQuotaPolicy>();
    NUVRA_TRY_LET(ConnectorQuotaPolicy p, decode_connector_quota_policy(s));
    return std::optional<ConnectorQuotaPolicy>(std::move(p));
  }();
  if (!policy) return fail("read matching connector quota policy failed: {}", policy.error());
  if (!*policy) return std::optional<ConnectorQuotaEvaluation>();
  NUVRA_TRY_LET(std::uint64_t used, sum_connector_quota_reservations(c, (*policy)->id));
  NUVRA_TRY_LET(ConnectorQuotaEvaluation e, evaluate_connector_quota(**policy, used, quantity));
  return std::optional<ConnectorQuotaEvaluation>(std::move(e));
}

// Sums, evaluates and inserts within one queued write, so two callers cannot both take the last
// units. With a limit of 10 and 8 used, the first request for 2 reaches 10 and is granted; a
// second one then sees 10 used and is refused with 0 left. The policy must exist and be active, or
// the call fails.
Result<QuotaReservationOutcome> reserve_connector_quota(const std::filesystem::path& db,
                                                        std::string_view policy_id,
                                                        std::string_view reservation_id,
                                                        std::string_view invocation_id,
                                                        std::uint64_t quantity) {
  NUVRA_TRY_LET(std::string policy_key, require_text(policy_id, "quota policy id"));
  NUVRA_TRY_LET(std::string reservation_key, require_text(reservation_id, "quota reservation id"));
  NUVRA_TRY_LET(std::string invocation_key, require_text(invocation_id, "invocation id"));
  NUVRA_TRY(require_positive_quantity(quantity, "quota reservation quantity"));
  NUVRA_TRY_LET(Connection own, open_db(db));
  auto write = [&](Connection& c) -> Result<QuotaReservationOutcome> {
    auto policy = load_active_quota_policy(c, policy_key);
    if (!policy)
      return fail("read connector quota policy for reservation failed: {}", policy.error());
    if (!*policy) return fail("connector quota policy not found: {}", policy_key);
    NUVRA_TRY_LET(std::uint64_t used, sum_connector_quota_reservations(c, policy_key));
    NUVRA_TRY_LET(ConnectorQuotaEvaluation e, evaluate_connector_quota(**policy, used, quantity));
    // A refusal is a successful result that carries the evaluation and no reservation, so callers
    // have to look at the decision and not just at whether the call succeeded. No row is written
    // for it.
    if (e.decision == QuotaDecision::kExceeded)
      return QuotaReservationOutcome{std::move(e), std::nullopt};
    ConnectorQuotaReservation row;
    row.id = reservation_key;
    row.policy_id = policy_key;
    // A unique index allows one reservation per invocation, so a second one for the same
    // invocation makes the insert fail. complete_invocation later finds the reservation through
    // this id.
    row.invocation_id = invocation_key;
    row.unit_kind = (*policy)->unit_kind;
    row.unit_quantity = quantity;
    row.status = "reserved";
    row.created_at = row.updated_at = now_rfc3339();
    auto insert = [&]() -> Status {
      NUVRA_TRY_LET(Statement s,
                    c.prepare("INSERT INTO connector_quota_reservations (id, policy_id, "
                              "invocation_id, unit_kind, unit_quantity, status, committed_at, "
                              "released_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                              "'reserved', NULL, NULL, ?6, ?7)"));
      NUVRA_TRY(s.bind_text(1, row.id));
      NUVRA_TRY(s.bind_text(2, row.policy_id));
      NUVRA_TRY(s.bind_text(3, *row.invocation_id));
      NUVRA_TRY(s.bind_text(4, usage_unit_text(row.unit_kind)));
      NUVRA_TRY(s.bind_int64(5, static_cast<std::int64_t>(row.unit_quantity)));
      NUVRA_TRY(s.bind_text(6, row.created_at));
      NUVRA_TRY(s.bind_text(7, row.updated_at));
      return s.run();
    }();
    if (!insert) return fail("insert connector quota reservation failed: {}", insert.error());
    return QuotaReservationOutcome{std::move(e), std::move(row)};
  };
  return ledger_writes().run_for<QuotaReservationOutcome>(
      own, write, "reserve connector quota",
      [](const QuotaReservationOutcome& r) -> std::string_view {
        return r.evaluation.decision == QuotaDecision::kExceeded
                   ? "commit blocked connector quota reservation failed"
                   : "commit connector quota reservation failed";
      });
}

// Moves a reservation out of 'reserved', and the WHERE clause makes that final: a second call, or
// a release after a commit, matches nothing and fails as not found. `new_status` is not checked
// here, so a text that the table's CHECK does not list comes back as a database error. Just the
// time column that belongs to the new status is set.
Status transition_quota_reservation(const std::filesystem::path& db,
                                    std::string_view reservation_id, std::string_view new_status) {
  NUVRA_TRY_LET(std::string id, require_text(reservation_id, "quota reservation id"));
  NUVRA_TRY_LET(Connection c, open_db(db));
  auto changed = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE connector_quota_reservations SET status = ?2, committed_at = "
                            "CASE WHEN ?2 = 'committed' THEN ?3 ELSE committed_at END, "
                            "released_at = CASE WHEN ?2 = 'released' THEN ?3 ELSE released_at "
                            "END, updated_at = ?3 WHERE id = ?1 AND status = 'reserved'"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, new_status));
    NUVRA_TRY(s.bind_text(3, now_rfc3339()));
    NUVRA_TRY(s.run());
    // Has to be read on the same connection before another statement changes rows, as SQLite keeps
    // the count of the latest change alone.
    return c.changes();
  }();
  if (!changed) return fail("transition connector quota reservation failed: {}", changed.error());
  // The id is the primary key, so the count is 0 or 1, and 0 covers both an unknown id and a
  // reservation that has already ended.
  if (*changed != 1) return fail("active connector quota reservation not found: {}", id);
  return ok();
}

namespace {

// The ids of the two rows that a completion adds. They are made apart from the completion so that
// record_connector_terminal can use the same pair for the one it foretells and the one that the
// transaction makes.
struct TerminalIds {
  std::string event;
  std::string outbox;
};

TerminalIds new_terminal_ids() {
  return {"connector-usage-event-" + new_uuid_v4(), "connector-usage-outbox-" + new_uuid_v4()};
}

// What completing an in-progress row gives, before anything is written.
InvocationCompleted completion_of(ConnectorActionInvocation inv, ConnectorInvocationOutcome outcome,
                                  std::string_view at, const TerminalIds& ids) {
  const std::string_view outcome_name = outcome_text(outcome);
  // The event is built first because it copies the id and the units out of `inv`, which is moved
  // away in the return. The outbox record in turn needs the event's id. All three parts carry the
  // same `at`.
  ConnectorUsageEvent event{
      ids.event,         inv.id,         std::string(outcome_name), inv.unit_kind,
      inv.unit_quantity, std::string(at)};
  ConnectorUsageOutboxRecord outbox{ids.outbox, event.id, "pending", std::string(at)};
  inv.status = std::string(outcome_name);
  inv.terminal_at = std::string(at);
  inv.updated_at = std::string(at);
  return InvocationCompleted{std::move(inv), std::move(event), std::move(outbox)};
}

// Makes four writes: the invocation's final status, the usage event, the outbox record and the
// commit of the reservation. It opens no transaction of its own, so the caller must hold one, or a
// failure partway would leave a finished invocation without its event. A row that has already
// ended is returned as InvocationAlreadyTerminal before any write, so completing twice does not
// add a second event.
Result<CompleteConnectorInvocationResult> complete_invocation(Connection& c,
                                                              std::string_view invocation_id,
                                                              ConnectorInvocationOutcome outcome,
                                                              std::string_view at,
                                                              const TerminalIds& ids) {
  auto read = read_invocation(c, invocation_id);
  if (!read) return fail("read connector invocation terminal state failed: {}", read.error());
  if (!*read) return fail("connector invocation not found: {}", invocation_id);
  ConnectorActionInvocation inv = std::move(**read);
  if (inv.status != "in_progress")
    return CompleteConnectorInvocationResult(InvocationAlreadyTerminal{std::move(inv)});
  const std::string_view outcome_name = outcome_text(outcome);
  // `inv` is passed as a copy, since the statements below still bind its fields. `event` and
  // `outbox` refer into `done` and are not used after it is moved into the result.
  InvocationCompleted done = completion_of(inv, outcome, at, ids);
  const ConnectorUsageEvent& event = done.event;
  const ConnectorUsageOutboxRecord& outbox = done.outbox;
  auto updated = [&]() -> Status {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE connector_action_invocations SET status = ?2, terminal_at = "
                            "?3, updated_at = ?3 WHERE id = ?1 AND status = 'in_progress'"));
    NUVRA_TRY(bind_parameters(s, {inv.id, outcome_name, at}));
    return s.run();
  }();
  if (!updated) return fail("complete connector invocation failed: {}", updated.error());

  if (event.unit_quantity > kMaxSigned)
    return fail("connector usage usage event quantity is too large");
  auto appended = [&]() -> Status {
    // Several parameters fill two columns: ?4 is both action and capability, ?5 both outcome and
    // status, ?6 and ?7 both the usage units and the quota units, and ?14 both times. A change to
    // one binding therefore reaches both. The event type 'terminal' is unique per invocation by
    // index, so a second terminal event would be refused.
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("INSERT INTO connector_usage_events (id, schema_version, invocation_id, "
                  "connector_id, action_id, event_type, outcome, unit_kind, unit_quantity, "
                  "caller_kind, caller_id, run_id, tenant_id, account_id, capability_id, "
                  "connection_instance_id, status, quota_unit_kind, quota_unit_quantity, "
                  "occurred_at, created_at) VALUES (?1, 1, ?2, ?3, ?4, 'terminal', ?5, ?6, ?7, "
                  "?8, ?9, ?10, ?11, ?12, ?4, ?13, ?5, ?6, ?7, ?14, ?14)"));
    NUVRA_TRY(s.bind_text(1, event.id));
    NUVRA_TRY(s.bind_text(2, inv.id));
    NUVRA_TRY(s.bind_text(3, inv.connector_id));
    NUVRA_TRY(s.bind_text(4, inv.action_id));
    NUVRA_TRY(s.bind_text(5, outcome_name));
    NUVRA_TRY(s.bind_text(6, usage_unit_text(inv.unit_kind)));
    NUVRA_TRY(s.bind_int64(7, static_cast<std::int64_t>(inv.unit_quantity)));
    NUVRA_TRY(bind_opt(s, 8, inv.caller_kind));
    NUVRA_TRY(bind_opt(s, 9, inv.caller_id));
    NUVRA_TRY(bind_opt(s, 10, inv.run_id));
    NUVRA_TRY(s.bind_text(11, inv.tenant_id));
    NUVRA_TRY(s.bind_text(12, inv.account_id));
    NUVRA_TRY(bind_opt(s, 13, inv.connection_instance_id));
    NUVRA_TRY(s.bind_text(14, at));
    return s.run();
  }();
  if (!appended) return fail("append connector usage event failed: {}", appended.error());

  auto enqueued = [&]() -> Status {
    // Comes after the event because usage_event_id refers to that row. The column is also unique,
    // so an event has at most one outbox record. It starts pending, with no lease and no attempts
    // counted.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("INSERT INTO connector_usage_outbox (id, usage_event_id, state, "
                            "lease_owner, lease_expires_at, attempt_count, last_error_summary, "
                            "delivered_at, dead_lettered_at, created_at, updated_at) VALUES (?1, "
                            "?2, 'pending', NULL, NULL, 0, NULL, NULL, NULL, ?3, ?3)"));
    NUVRA_TRY(bind_parameters(s, {outbox.id, outbox.usage_event_id, at}));
    return s.run();
  }();
  if (!enqueued) return fail("enqueue connector usage outbox record failed: {}", enqueued.error());

  auto committed = [&]() -> Status {
    // The units are committed whatever the outcome, so a failed action uses up its quota as a
    // successful one does. The changed count is not looked at, because an invocation without a
    // reservation is a normal case.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE connector_quota_reservations SET status = 'committed', "
                            "committed_at = ?2, updated_at = ?2 WHERE invocation_id = ?1 AND "
                            "status = 'reserved'"));
    NUVRA_TRY(bind_parameters(s, {inv.id, at}));
    return s.run();
  }();
  if (!committed)
    return fail("commit connector quota reservations for invocation failed: {}", committed.error());
  return CompleteConnectorInvocationResult(std::move(done));
}

}  // namespace

// Completes with fresh ids and leaves the transaction to the caller, as
// record_connector_reconciled_terminal shows: begin, complete, store the result, commit.
Result<CompleteConnectorInvocationResult> complete_connector_invocation(
    Connection& c, std::string_view invocation_id, ConnectorInvocationOutcome outcome,
    std::string_view at) {
  return complete_invocation(c, invocation_id, outcome, at, new_terminal_ids());
}

namespace {

// The bounded-result update of one row, whatever its status.
Result<std::int64_t> update_bounded_result(Connection& c, std::string_view id,
                                           const std::string& text,
                                           const std::optional<std::string>& updated_at) {
  // Without a time the stored updated_at is left alone. The reconciled path uses this, because the
  // completion has set it a moment before in the same transaction.
  if (updated_at) {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE connector_action_invocations SET "
                            "bounded_result_json = ?2, updated_at = ?3 WHERE id = ?1"));
    NUVRA_TRY(bind_parameters(s, {id, text, *updated_at}));
    NUVRA_TRY(s.run());
  } else {
    NUVRA_TRY_LET(Statement s, c.prepare("UPDATE connector_action_invocations SET "
                                         "bounded_result_json = ?2 WHERE id = ?1"));
    NUVRA_TRY(bind_parameters(s, {id, text}));
    NUVRA_TRY(s.run());
  }
  // SQLite counts a matched row even if the new text equals the old one, so 0 means that the id is
  // unknown and not that nothing differed. Callers turn it into "not found".
  return c.changes();
}

}  // namespace

Result<CompleteConnectorInvocationResult> record_connector_terminal(
    const std::filesystem::path& db, std::string_view invocation_id,
    ConnectorInvocationOutcome outcome, const TerminalResultBuilder& build,
    const ConnectorActionInvocation* begun) {
  // Tested before the database is opened; the trimmed id is dropped, as the overload below trims
  // again.
  NUVRA_TRY(require_text(invocation_id, "invocation id"));
  NUVRA_TRY_LET(Connection c, open_db(db));
  return record_connector_terminal(c, invocation_id, outcome, build, begun);
}

// Ends an invocation and stores the result that `build` derives from the completion, both in one
// commit. If the row has already ended, it is returned as it is and no result is stored. `build`
// may run twice, before the write and again inside it, so it has to bear being repeated. An empty
// `build` completes the row and leaves its stored result untouched.
Result<CompleteConnectorInvocationResult> record_connector_terminal(
    Connection& own, std::string_view invocation_id, ConnectorInvocationOutcome outcome,
    const TerminalResultBuilder& build, const ConnectorActionInvocation* begun) {
  NUVRA_TRY_LET(std::string id, require_text(invocation_id, "invocation id"));
  // The time and the ids are fixed once, ahead of both completions. Taken anew inside the write,
  // they would differ from the foretold ones, and the result built early would go unused.
  const std::string at = now_rfc3339();
  const TerminalIds ids = new_terminal_ids();
  // The stored result is built before the write lock is taken, from the completion that the
  // row as its caller began it, or else a plain read of it, foretells (an in-progress row is
  // its caller's alone); the transaction builds it again only if the row it completes turns
  // out otherwise.
  std::optional<InvocationCompleted> foretold;
  std::optional<boost::json::value> prebuilt;
  std::string prebuilt_text;
  if (build) {
    // The caller's row saves a read, but just when its id equals the trimmed one; a row of another
    // invocation is ignored and the right one is read instead.
    Result<std::optional<ConnectorActionInvocation>> seen =
        begun != nullptr && begun->id == id
            ? Result<std::optional<ConnectorActionInvocation>>(*begun)
            : read_invocation(own, id);
    // A failed read, an unknown id or an ended row is not reported here. The early build is
    // skipped, and complete_invocation meets the same state inside the write and gives the answer.
    if (seen && *seen && (*seen)->status == "in_progress") {
      foretold = completion_of(std::move(**seen), outcome, at, ids);
      auto built = build(*foretold);
      if (built) {
        prebuilt = std::move(*built);
        // The text is made here too, so that writing out a large result does not happen while the
        // write lock is held.
        if (prebuilt) prebuilt_text = json::write(*prebuilt);
      } else {
        foretold.reset();  // the transaction's own build answers
      }
    }
  }
  bool kept_prebuilt = false;
  auto write = [&](Connection& c) -> Result<CompleteConnectorInvocationResult> {
    // Set back at the start of each run, so that if `write` runs again, a flag from the earlier
    // run cannot claim that the prebuilt result was stored.
    kept_prebuilt = false;
    NUVRA_TRY_LET(CompleteConnectorInvocationResult done,
                  complete_invocation(c, id, outcome, at, ids));
    auto* completed = std::get_if<InvocationCompleted>(&done);
    if (!completed || !build) return done;
    // The prebuilt text is used just when the completed row equals the foretold one. If `build`
    // had succeeded but chosen to store nothing, `prebuilt` is none and the completion goes back
    // unchanged.
    if (foretold && *completed == *foretold) {
      if (prebuilt) {
        auto changed = update_bounded_result(c, id, prebuilt_text, at);
        if (!changed) return fail("store connector bounded result failed: {}", changed.error());
        if (*changed != 1) return fail("connector invocation not found: {}", id);
        kept_prebuilt = true;
      }
      return done;
    }
    // Reached when the early build failed or was skipped, or when the row changed in between, as
    // store_provider_acknowledgement can do by replacing the stored result. The result then comes
    // from the row as completed, and an error from `build` fails this write.
    NUVRA_TRY_LET(std::optional<boost::json::value> stored, build(*completed));
    if (stored) {
      auto changed = update_bounded_result(c, id, json::write(*stored), at);
      if (!changed) return fail("store connector bounded result failed: {}", changed.error());
      if (*changed != 1) return fail("connector invocation not found: {}", id);
      completed->invocation.bounded_result = std::move(*stored);
    }
    return done;
  };
  NUVRA_TRY_LET(CompleteConnectorInvocationResult done,
                ledger_writes().run_for<CompleteConnectorInvocationResult>(
                    own, write, "record connector terminal", "commit connector terminal failed"));
  // The value is moved into the answer after the write has succeeded. Moving it inside `write`
  // would leave an emptied value behind if that function ran a second time.
  if (kept_prebuilt)
    std::get<InvocationCompleted>(done).invocation.bounded_result = std::move(*prebuilt);
  return done;
}

// Replaces the stored result whatever the row's status, so it also works on an ended invocation,
// and sets a new updated_at. It needs no explicit transaction, because SQLite runs a single
// statement as one of its own.
Status store_connector_bounded_result(const std::filesystem::path& db,
                                      std::string_view invocation_id,
                                      const boost::json::value& bounded_result) {
  NUVRA_TRY_LET(std::string id, require_text(invocation_id, "invocation id"));
  const std::string text = json::write(bounded_result);
  NUVRA_TRY_LET(Connection c, open_db(db));
  auto changed = update_bounded_result(c, id, text, now_rfc3339());
  if (!changed) return fail("store connector bounded result failed: {}", changed.error());
  if (*changed != 1) return fail("connector invocation not found: {}", id);
  return ok();
}

// Records a provider's answer while the invocation is still running. It replaces the whole stored
// result and does not merge with it, and a result stored at completion replaces it in turn. Both
// the shape and the size are tested before the database is opened.
Status store_provider_acknowledgement(const std::filesystem::path& db,
                                      std::string_view invocation_id,
                                      const boost::json::value& acknowledgement) {
  NUVRA_TRY_LET(std::string id, require_text(invocation_id, "invocation id"));
  if (!acknowledgement.is_object()) return fail("provider acknowledgement must be an object");
  boost::json::object wrapped;
  // list_connector_reconciliation_candidates looks for the schema version under this key, so the
  // two names must stay the same or no candidate would be found.
  wrapped["providerAcknowledgement"] = acknowledgement;
  const std::string text = json::write(wrapped);
  // The limit counts the bytes of the wrapped text. The key, its quotes, the colon and the outer
  // braces take 28 of them, which leaves 4068 for the acknowledgement itself.
  if (text.size() > 4096) return fail("provider acknowledgement exceeds 4096 byte budget");
  NUVRA_TRY_LET(Connection c, open_db(db));
  auto changed = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE connector_action_invocations SET bounded_result_json = ?2, "
                            "updated_at = ?3 WHERE id = ?1 AND status = 'in_progress'"));
    NUVRA_TRY(bind_parameters(s, {id, text, now_rfc3339()}));
    NUVRA_TRY(s.run());
    return c.changes();
  }();
  if (!changed) return fail("store provider acknowledgement failed: {}", changed.error());
  // The update matches just an in_progress row, so an acknowledgement that arrives late fails here
  // and does not overwrite a final result.
  if (*changed != 1) return fail("in-progress connector invocation not found: {}", id);
  return ok();
}

// Finds the chat invocations of one run that are still in progress although a provider
// acknowledgement with schema version 1 was stored, the longest untouched first. For a row that
// still holds the initial '{}', json_extract gives NULL, so it does not match. The column has to
// hold valid JSON, since json_extract raises an error on malformed text and would fail the query.
Result<std::vector<ConnectorActionInvocation>> list_connector_reconciliation_candidates(
    const std::filesystem::path& db, std::string_view run_id, std::uint32_t limit) {
  NUVRA_TRY_LET(std::string run, require_text(run_id, "run id"));
  // Out-of-range limits are adjusted and not refused: 0 becomes 1 and 50 becomes 20.
  limit = std::clamp<std::uint32_t>(limit, 1, 20);
  NUVRA_TRY_LET(Connection c, open_db(db));
  auto s = c.prepare(
      "SELECT * FROM connector_action_invocations WHERE status = 'in_progress' AND caller_kind = "
      "'chat' AND run_id = ?1 AND json_extract(bounded_result_json, "
      "'$.providerAcknowledgement.schemaVersion') = 1 ORDER BY updated_at ASC LIMIT ?2");
  if (!s) return fail("prepare connector reconciliation candidates failed: {}", s.error());
  if (auto b = s->bind_text(1, run); !b)
    return fail("query connector reconciliation candidates failed: {}", b.error());
  if (auto b = s->bind_int64(2, limit); !b)
    return fail("query connector reconciliation candidates failed: {}", b.error());
  return collect_invocations(*s, "query connector reconciliation candidates failed: ",
                             "read connector reconciliation candidates failed: ");
}

// Ends an invocation with a result that the caller already holds. Unlike record_connector_terminal
// it has nothing to build, and it runs its own immediate transaction rather than joining the
// queue. If the row ended in the meantime, the given result is not stored and the row comes back
// as already terminal.
Result<CompleteConnectorInvocationResult> record_connector_reconciled_terminal(
    const std::filesystem::path& db, std::string_view invocation_id,
    ConnectorInvocationOutcome outcome, const boost::json::value& bounded_result) {
  NUVRA_TRY_LET(std::string id, require_text(invocation_id, "invocation id"));
  const std::string text = json::write(bounded_result);
  NUVRA_TRY_LET(Connection c, open_db(db));
  // complete_connector_invocation opens no transaction, so this one ties its writes to the result
  // stored below. The lock is taken before the status is read, which keeps another writer from
  // ending the row in between.
  NUVRA_TRY_LET(storage::Transaction tx,
                begin_immediate(c, "record connector reconciled terminal"));
  NUVRA_TRY_LET(CompleteConnectorInvocationResult done,
                complete_connector_invocation(c, id, outcome, now_rfc3339()));
  if (auto* completed = std::get_if<InvocationCompleted>(&done)) {
    // No time is passed, so updated_at stays equal to the terminal_at that the completion has just
    // written.
    auto changed = update_bounded_result(c, id, text, std::nullopt);
    if (!changed) return fail("store reconciled connector result failed: {}", changed.error());
    if (*changed != 1) return fail("connector invocation not found: {}", id);
    completed->invocation.bounded_result = bounded_result;
  }
  if (auto s = tx.commit(); !s)
    return fail("commit connector reconciled terminal failed: {}", s.error());
  return done;
}

// Finds the media invocation of a run whatever its status, so the caller has to look at that
// itself. The arguments are used as given, while begin_connector_invocation stores trimmed texts,
// so a value with outer blanks would match nothing.
Result<std::optional<ConnectorActionInvocation>> find_media_connector_invocation(
    const std::filesystem::path& db, std::string_view run_id, std::string_view action_id,
    const std::optional<std::string>& connection_instance_id,
    const std::optional<std::string>& tenant_id, const std::optional<std::string>& account_id) {
  NUVRA_TRY_LET(Connection c, open_db(db));
  // ?1 is compared with both the run id and the idempotency key, so a row matches just if it was
  // begun with the run id as its key. COALESCE lets a missing instance, tenant or account match
  // the way it was stored, as NULL or ''.
  NUVRA_TRY_LET(Statement s,
                c.prepare("SELECT * FROM connector_action_invocations WHERE run_id=?1 AND "
                          "idempotency_key=?1 AND action_id=?2 AND caller_kind='media' AND "
                          "COALESCE(connection_instance_id,'')=COALESCE(?3,'') AND "
                          "tenant_id=COALESCE(?4,'') AND account_id=COALESCE(?5,'') LIMIT 1"));
  NUVRA_TRY(s.bind_text(1, run_id));
  NUVRA_TRY(s.bind_text(2, action_id));
  NUVRA_TRY(bind_opt(s, 3, connection_instance_id));
  NUVRA_TRY(bind_opt(s, 4, tenant_id));
  NUVRA_TRY(bind_opt(s, 5, account_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<ConnectorActionInvocation>();
  NUVRA_TRY_LET(ConnectorActionInvocation inv, map_connector_action_invocation_row(s));
  return std::optional<ConnectorActionInvocation>(std::move(inv));
}

}  // namespace nuvra::domain::connectors::service
