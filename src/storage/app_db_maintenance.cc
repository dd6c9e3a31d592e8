// app.db diagnostics from the schema and page statistics, the table scope audit, the listing of
// the backups, and the event retention pass that archives row metadata before it deletes the
// rows.
#include "storage/app_db_maintenance.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "storage/atomic_file.h"
#include "storage/data_reset.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

namespace fs = std::filesystem;

// The name filter drops SQLite's internal tables such as sqlite_sequence. The fixed order by name
// is what gives the diagnostics and the scope audit the same table order from run to run.
constexpr std::string_view kUserTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY "
    "name";

// The error_code overload keeps a missing or unreadable file from throwing. A caller can't tell
// such a file from an empty one, as both give 0.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// A plain cast would wrap a negative number into a huge one, so -1 becomes 0 here instead of
// 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// SQLite binds signed 64-bit integers. Without the cap the largest uint64 would turn into -1, and
// SQLite reads a negative LIMIT as no limit at all. With it, such a value becomes
// 9223372036854775807.
std::int64_t clamp_to_int64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// Runs sql and reads the first column of its first row; later rows are ignored. No row is an
// error, though an aggregate without GROUP BY yields one row even on an empty table, so COUNT and
// MAX queries don't end there.
Result<std::int64_t> scalar_int(Connection& connection, std::string_view sql) {
  Statement statement;
  NUVRA_TRY_ASSIGN(statement, connection.prepare(sql));
  StepResult step = StepResult::kDone;
  NUVRA_TRY_ASSIGN(step, statement.step());
  if (step != StepResult::kRow) return fail("{} returned no row", sql);
  return statement.column_int64(0);
}

// Errors go up as they are, because inspect_database puts its own wording around them.
Result<std::vector<std::string>> user_tables(Connection& connection) {
  Statement statement;
  NUVRA_TRY_ASSIGN(statement, connection.prepare(kUserTablesSql));
  std::vector<std::string> names;
  for (;;) {
    StepResult step = StepResult::kDone;
    NUVRA_TRY_ASSIGN(step, statement.step());
    if (step == StepResult::kDone) break;
    names.push_back(statement.column_text(0));
  }
  return names;
}
Result<std::vector<std::string>> read_column_names(Connection& connection,
                                                   const std::string& table) {
  Result<Statement> statement =
      connection.prepare(fmt::format("PRAGMA table_info({})", quote_sql_identifier(table)));
  if (!statement) {
    return fail("准备 SQLite column scope 查询失败({}): {}", table, statement.error().text());
  }
  std::vector<std::string> columns;
  for (;;) {
    Result<StepResult> step = statement->step();
    if (!step) return fail("读取 SQLite column scope 失败({}): {}", table, step.error().text());
    if (*step == StepResult::kDone) break;
    // In a table_info row, column 0 is the position and column 1 is the name.
    columns.push_back(statement->column_text(1));
  }
  return columns;
}

}  // namespace

// ---- diagnostics ----

std::vector<std::string> row_size_terms(const std::vector<std::string>& column_names) {
  // Builds one SQL term per column, which the caller joins with " + ". The cast to BLOB makes
  // length() count bytes rather than characters, so in a UTF-8 database "é" counts 2; an integer
  // counts the bytes of its decimal text, so 1234 counts 4. COALESCE is needed because a single
  // NULL would make the whole sum NULL. Columns past kRowSizeColumnLimit are left out, so a wide
  // table gets a lower estimate.
  std::vector<std::string> terms;
  const std::size_t counted = std::min<std::size_t>(column_names.size(), kRowSizeColumnLimit);
  terms.reserve(counted);
  for (std::size_t i = 0; i < counted; ++i)
    terms.push_back(fmt::format("COALESCE(length(CAST({} AS BLOB)), 0)",
                                quote_sql_identifier(column_names[i])));
  return terms;
}

Result<AppDatabaseDiagnostics> inspect_database(Connection& connection) {
  AppDatabaseDiagnostics out;
  out.generated_at = now_rfc3339();
  out.database_path = connection.path().string();
  out.file_size_bytes = file_size_or_zero(connection.path());
  // SQLite names these two files by appending to the full database name, so the suffix is joined
  // as text and not as a path component. They exist only in WAL mode, and otherwise their sizes
  // are 0.
  out.wal_size_bytes = file_size_or_zero(fs::path(connection.path().string() + "-wal"));
  out.shm_size_bytes = file_size_or_zero(fs::path(connection.path().string() + "-shm"));
  auto pragma = [&](std::string_view sql) -> Result<std::uint64_t> {
    std::int64_t value = 0;
    NUVRA_TRY_ASSIGN(value, scalar_int(connection, sql));
    return non_negative(value);
  };
  if (auto v = pragma("PRAGMA page_size"); v) {
    out.page_size = *v;
  } else {
    return fail("read SQLite page_size failed: {}", v.error().text());
  }
  if (auto v = pragma("PRAGMA page_count"); v) {
    out.page_count = *v;
  } else {
    return fail("read SQLite page_count failed: {}", v.error().text());
  }
  if (auto v = pragma("PRAGMA freelist_count"); v) {
    out.freelist_count = *v;
  } else {
    return fail("read SQLite freelist_count failed: {}", v.error().text());
  }

  std::vector<std::string> names;
  if (auto listed = user_tables(connection); listed) {
    names = std::move(*listed);
  } else {
    return fail("read SQLite table list failed: {}", listed.error().text());
  }

  for (const std::string& name : names) {
    TableDiagnostics table;
    table.name = name;
    Result<std::int64_t> rows =
        scalar_int(connection, fmt::format("SELECT COUNT(*) FROM {}", quote_sql_identifier(name)));
    if (!rows)
      return fail("read SQLite table row count failed ({}): {}", name, rows.error().text());
    table.row_count = non_negative(*rows);

    NUVRA_TRY_LET(std::vector<std::string> columns, read_column_names(connection, name));
    const std::vector<std::string> terms = row_size_terms(columns);
    // A table without listed columns would give "MAX()" with no argument, which SQLite rejects, so
    // the estimate keeps its default.
    if (!terms.empty()) {
      // For columns a and b the query is MAX(size of a + size of b), evaluated per row, so it
      // finds the largest single row and not the sum of the largest values of each column.
      Result<std::int64_t> size =
          scalar_int(connection, fmt::format("SELECT MAX({}) FROM {}", fmt::join(terms, " + "),
                                             quote_sql_identifier(name)));
      if (!size) return fail("read SQLite table size failed ({}): {}", name, size.error().text());
      table.largest_row_bytes_estimate = non_negative(*size);
    }

    // The count is read before table is moved into the list.
    out.total_row_count += table.row_count;
    out.tables.push_back(std::move(table));
  }
  out.table_count = out.tables.size();
  return out;
}

// Opens the app database just for this call and leaves all the work to inspect_database.
Result<AppDatabaseDiagnostics> inspect_app_database() {
  Connection connection;
  NUVRA_TRY_ASSIGN(connection, open_app_database());
  return inspect_database(connection);
}

// ---- scope audit ----

namespace {

// One of these columns is enough to make a table "direct" in the audit. The order here is the
// order in which the columns appear in the reported evidence.
constexpr std::array<std::string_view, 6> kScopeColumns = {"tenant_id",        "project_id",
                                                           "company_id",       "local_tenant_id",
                                                           "local_project_id", "local_company_id"};

using Schema = ScopeColumnMap;

// An unknown table counts as having no column, so callers may ask about parents that don't exist
// in this database. The comparison is exact and case sensitive.
bool has_column(const Schema& schema, std::string_view table, std::string_view column) {
  auto it = schema.find(table);
  if (it == schema.end()) return false;
  return std::find(it->second.begin(), it->second.end(), column) != it->second.end();
}

bool exists(const Schema& schema, std::string_view table) { return schema.contains(table); }

// Lists the ways in which a row of table could reach a scope through a parent. It looks only at
// the schema and never at rows, so a note says that a path exists, not that each row has a
// matching parent. An empty result means that no path is known, and the audit may then report the
// table as missing a scope.
std::vector<std::string> derivations(const Schema& schema, std::string_view table) {
  std::vector<std::string> notes;
  // Adds a ready-made note when the condition holds; the text itself is not derived from the
  // schema.
  auto fixed = [&](bool condition, std::string_view note) {
    if (condition) notes.emplace_back(note);
  };
  // Unlike fixed, this words the note after the kind of scope columns the parent has, and adds
  // nothing if it has none.
  auto link = [&](std::string_view column, std::string_view parent) {
    add_scope_hint(schema, notes, column, parent);
  };
  const bool threads = exists(schema, "chat_threads");
  // The path from a run to its project takes two hops, so both tables must be present before it is
  // offered.
  const bool runs_and_threads = threads && exists(schema, "chat_runs");
  constexpr std::array<std::string_view, 6> kChatV2Session = {
      "chat_v2_context_compilations", "chat_v2_ledger_memory_stage1", "chat_v2_loop_ledger_entries",
      "chat_v2_context_facts",        "chat_v2_stream_events",        "chat_v2_business_links"};
  constexpr std::array<std::string_view, 5> kExecutionChildren = {
      "execution_events", "execution_leases", "execution_receipts", "execution_steps",
      "execution_checkpoints"};
  constexpr std::array<std::string_view, 4> kConnectionChildren = {
      "app_connection_resources", "app_connection_route_health", "app_connection_sync_states",
      "app_connection_grants"};
  constexpr std::array<std::string_view, 3> kIndexChildren = {
      "knowledge_index_sources", "knowledge_index_chunks", "knowledge_refresh_runs"};
  // Generic because the arrays differ in length and so in type.
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), table) != list.end();
  };

  if (table == "chat_runs") {
    fixed(threads, "thread_id -> chat_threads.project_id");
  } else if (table == "chat_messages") {
    fixed(threads, "thread_id -> chat_threads.project_id");
    fixed(runs_and_threads, "run_id -> chat_runs.thread_id -> chat_threads.project_id");
  } else if (table == "chat_run_events") {
    fixed(runs_and_threads, "run_id -> chat_runs.thread_id -> chat_threads.project_id");
  } else if (in(kChatV2Session)) {
    fixed(has_column(schema, "chat_v2_session_ledgers", "project_id"),
          "session_id -> chat_v2_session_ledgers.project_id");
  } else if (in(kExecutionChildren)) {
    fixed(table_has_scope_columns(schema, "execution_runs"),
          "run_id -> execution_runs.tenant_id/project_id/company_id");
  } else if (table == "scheduled_task_runs") {
    fixed(exists(schema, "scheduled_tasks"), "task_id -> scheduled_tasks.project_id");
  } else if (table == "nuvra_note_collection_items") {
    fixed(exists(schema, "nuvra_note_collections"),
          "collection_id -> nuvra_note_collections.project_id");
    fixed(exists(schema, "nuvra_notes"), "note_id -> nuvra_notes.project_id");
  } else if (table == "live_artifact_refresh_runs") {
    fixed(exists(schema, "live_artifacts"), "artifact_id -> live_artifacts.project_id");
    fixed(exists(schema, "capability_runs"), "run_id -> capability_runs.project_id");
  } else if (table == "capability_run_events") {
    fixed(exists(schema, "capability_runs"), "run_id -> capability_runs.project_id");
    fixed(exists(schema, "live_artifacts"), "artifact_id -> live_artifacts.project_id");
  } else if (table == "live_artifact_versions") {
    fixed(exists(schema, "live_artifacts"), "artifact_id -> live_artifacts.project_id");
  } else if (in(kConnectionChildren)) {
    link("instance_id", "app_connection_instances");
  } else if (table == "audio_voices") {
    link("connection_id", "app_connection_instances");
  } else if (table == "work_pack_instance_runs") {
    link("instance_id", "work_pack_instances");
  } else if (table == "work_pack_reusable_revisions") {
    link("source_instance_id", "work_pack_instances");
    link("source_run_id", "work_pack_instance_runs");
  } else if (table == "knowledge_test_runs") {
    link("knowledge_base_id", "knowledge_bases");
    link("index_id", "knowledge_indexes");
  } else if (table == "knowledge_base_bindings") {
    link("knowledge_base_id", "knowledge_bases");
  } else if (in(kIndexChildren)) {
    link("index_id", "knowledge_indexes");
  } else if (table == "deliverable_source_refs") {
    link("deliverable_id", "deliverables");
  } else if (table == "connector_usage_outbox") {
    link("usage_event_id", "connector_usage_events");
  } else if (table == "connector_quota_reservations") {
    link("policy_id", "connector_quota_policies");
    link("invocation_id", "connector_action_invocations");
  } else if (table == "image_material_set_revisions") {
    link("set_id", "image_material_sets");
  }

  // Fallback for tables the chain above gave no note. The parent's name is guessed from the
  // table's own: "catalog_items" with an index_id column gives the base "catalog", and then both
  // "catalog" and "catalogs" are tried. A candidate that exists still needs scope columns before
  // link adds a note.
  if (notes.empty() && has_column(schema, table, "index_id")) {
    for (std::string_view suffix : {"_sources", "_chunks", "_items"}) {
      if (!table.ends_with(suffix)) continue;
      std::string base(table.substr(0, table.size() - suffix.size()));
      for (const std::string& candidate : {base, base + "s"}) {
        if (exists(schema, candidate)) link("index_id", candidate);
      }
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also makes
  // the order of the notes independent of the order of the checks.
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  return notes;
}

// Counts the checkpoints whose scope can't be proved. A sync_key must be the connector id, a colon
// and the instance id: for connector "abc" and key "abc:42", the first 4 characters must be "abc:"
// and the instance id starts at position 5, since substr counts from 1. The LEFT JOINs keep rows
// whose instance or tenant doesn't exist, so that the IS NULL tests can count them; inner joins
// would silently drop exactly those rows.
constexpr std::string_view kContentCheckpointSql =
    "SELECT COUNT(*) FROM app_connection_content_sync_checkpoints c LEFT JOIN "
    "app_connection_instances i ON i.id = substr(c.sync_key, length(c.connector_id) + 2) LEFT "
    "JOIN tenants t ON t.id = c.tenant_id WHERE c.tenant_id IS NULL OR trim(c.tenant_id) = '' OR "
    "substr(c.sync_key, 1, length(c.connector_id) + 1) != c.connector_id || ':' OR i.id IS NULL "
    "OR i.connector_id != c.connector_id OR i.tenant_id IS NULL OR i.tenant_id != c.tenant_id OR "
    "t.id IS NULL";

Result<std::vector<std::string>> read_table_names(Connection& connection) {
  Result<Statement> statement = connection.prepare(kUserTablesSql);
  if (!statement) return fail("准备 SQLite table scope 查询失败: {}", statement.error().text());
  std::vector<std::string> names;
  for (;;) {
    Result<StepResult> step = statement->step();
    if (!step) return fail("读取 SQLite table scope 清单失败: {}", step.error().text());
    if (*step == StepResult::kDone) break;
    names.push_back(statement->column_text(0));
  }
  return names;
}

}  // namespace

// One matching column is enough, and a table not in the map gives false.
bool table_has_scope_columns(const ScopeColumnMap& columns, std::string_view table) {
  return std::any_of(kScopeColumns.begin(), kScopeColumns.end(),
                     [&](std::string_view c) { return has_column(columns, table, c); });
}

// Scope columns win over a scope_kind/scope_id pair, and the pair counts only when both halves are
// there. If the referred table has neither, or is not in the map, hints stays unchanged. The first
// text is the same whichever scope column matched.
void add_scope_hint(const ScopeColumnMap& columns, std::vector<std::string>& hints,
                    std::string_view column, std::string_view referred) {
  if (table_has_scope_columns(columns, referred)) {
    hints.push_back(fmt::format("{} -> {}.tenant_id/project_id", column, referred));
  } else if (has_column(columns, referred, "scope_kind") &&
             has_column(columns, referred, "scope_id")) {
    hints.push_back(fmt::format("{} -> {}.scope_kind/scope_id", column, referred));
  }
}

// Gives each table one status: "direct" if it carries a scope column itself, "indirect" if a
// parent or an explicit scope pair supplies it, and "missing" otherwise. The first query that
// fails ends the audit without a report. database_path is not set here; audit_table_scopes fills
// it in.
Result<ScopeAuditReport> audit_sqlite_table_scopes(Connection& connection) {
  ScopeAuditReport report;
  report.generated_at = now_rfc3339();
  std::vector<std::string> names;
  NUVRA_TRY_ASSIGN(names, read_table_names(connection));
  // Derivations look at other tables, so every column set is known before any table is judged.
  Schema schema;
  for (const std::string& name : names) {
    NUVRA_TRY_ASSIGN(schema[name], read_column_names(connection, name));
  }

  for (const std::string& name : names) {
    const std::vector<std::string>& columns = schema[name];
    TableScopeEntry entry;
    entry.name = name;
    entry.columns = columns;
    auto has = [&](std::string_view c) { return has_column(schema, name, c); };
    // The local_ variants count as the same dimension as the plain names.
    entry.has_tenant_id = has("tenant_id") || has("local_tenant_id");
    entry.has_project_id = has("project_id") || has("local_project_id");
    entry.has_company_id = has("company_id") || has("local_company_id");
    // A table that also has cloud_workspace_id is not flagged. The flag adds a diagnostic and a
    // summary count but has no influence on the scope status.
    entry.has_internal_workspace_id = has("workspace_id") && !has("cloud_workspace_id");
    const std::string quoted = quote_sql_identifier(name);

    // Three states: no value means the table lacks the scope_kind/scope_id pair, true means no row
    // was counted as empty, and false means at least one was. A table without rows gives true.
    std::optional<bool> explicit_clean;
    if (has("scope_kind") && has("scope_id")) {
      Result<std::int64_t> empty = scalar_int(
          connection,
          fmt::format("SELECT COUNT(*) FROM {} WHERE trim(scope_kind) = '' OR trim(scope_id) = ''",
                      quoted));
      if (!empty)
        return fail("读取 SQLite explicit scope 失败({}): {}", name, empty.error().text());
      explicit_clean = *empty == 0;
    }

    for (std::string_view column : kScopeColumns) {
      if (has(column)) entry.scope_evidence.emplace_back(column);
    }
    // The tenants table is where tenant scope starts, so it counts as direct even without any of
    // the scope columns.
    if (name == "tenants") entry.scope_evidence.emplace_back("tenant root");
    if (!entry.scope_evidence.empty()) {
      entry.scope_status = "direct";
    } else {
      // Derivations are looked up only when the table has no scope column of its own. Empty scope
      // values add a diagnostic but don't decide the status alone: a table with such rows is still
      // "indirect" if a parent supplies a scope.
      entry.scope_evidence = derivations(schema, name);
      if (explicit_clean.has_value()) {
        if (*explicit_clean) {
          entry.scope_evidence.emplace_back("scope_kind/scope_id explicit local scope");
        } else {
          entry.diagnostics.emplace_back("one or more rows have empty scope_kind/scope_id");
        }
      }
      if (!entry.scope_evidence.empty()) {
        entry.scope_status = "indirect";
      } else {
        entry.scope_status = "missing";
        entry.diagnostics.emplace_back(
            "no local tenant/project/company scope column or supported derivation");
      }
    }

    // Having tenant_id has already made this table "direct", but here the rows must prove it. One
    // unverified row is enough to turn the status into "missing" and drop the evidence. This must
    // stay ahead of the summary counters below, which read the final status. The query also reads
    // app_connection_instances and tenants, so if either table is absent it can't be prepared and
    // the audit fails.
    if (name == "app_connection_content_sync_checkpoints" && has("tenant_id")) {
      Result<std::int64_t> unverified = scalar_int(connection, kContentCheckpointSql);
      if (!unverified) {
        return fail("audit content checkpoint scope failed: {}", unverified.error().text());
      }
      if (*unverified > 0) {
        entry.scope_status = "missing";
        entry.scope_evidence.clear();
        entry.diagnostics.push_back(fmt::format(
            "{}; content checkpoints have no verified tenant/instance scope", *unverified));
      }
    }
    if (entry.has_internal_workspace_id) {
      entry.diagnostics.emplace_back(
          "workspace_id is treated as internal/artifact scope, not cloud workspaceId");
    }

    Result<std::int64_t> rows =
        scalar_int(connection, fmt::format("SELECT COUNT(1) FROM {}", quoted));
    if (!rows) return fail("读取 SQLite table row count 失败({}): {}", name, rows.error().text());
    entry.row_count = non_negative(*rows);

    // Each table raises exactly one of these three counters, so together they add up to
    // table_count.
    if (entry.scope_status == "direct") {
      ++report.summary.direct_count;
    } else if (entry.scope_status == "indirect") {
      ++report.summary.indirect_count;
    } else {
      ++report.summary.missing_count;
    }
    if (entry.has_internal_workspace_id) ++report.summary.internal_workspace_id_count;
    report.tables.push_back(std::move(entry));
  }
  report.table_count = report.tables.size();
  return report;
}

Result<ScopeAuditReport> audit_table_scopes() {
  Connection connection;
  NUVRA_TRY_ASSIGN(connection, open_app_database());
  ScopeAuditReport report;
  NUVRA_TRY_ASSIGN(report, audit_sqlite_table_scopes(connection));
  report.database_path = connection.path().string();
  return report;
}

// ---- event retention ----

namespace {

// Ties a rule to a second table that its extra condition reads.
struct RuleGuard {
  std::string_view table;
  // The table the extra condition reads; without it no row may be pruned.
  std::string_view needs;
};

// Keep this in step with event_retention_rules: a rule whose extra_condition has a subquery on
// another table needs an entry. Without one, a database lacking that table would fail the select
// with an SQL error and stop the whole pass, instead of skipping the rule.
constexpr std::array<RuleGuard, 2> kRuleGuards = {{
    {"execution_events", "execution_runs"},
    {"connector_usage_events", "connector_usage_outbox"},
}};

// "%Y%m%d%H%M%S%3f": the digits of the millisecond RFC 3339 text.
std::string compact_stamp(Timestamp t) {
  // For example "2024-05-06T07:08:09.123Z" becomes "20240506070809123", 17 digits. The length is
  // fixed and the largest unit comes first, so sorting stamps as text sorts them by time.
  std::string text = format_rfc3339_millis(t);
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

// Keeps the SQL type in the JSON, so an integer key stays a number and isn't turned into a string.
// A blob is written as null, just like a real NULL, so its content doesn't reach the archive.
void write_column(json::Writer& writer, const Statement& statement, int index) {
  switch (statement.column_type(index)) {
    case ColumnType::kInteger:
      writer.int64(statement.column_int64(index));
      break;
    case ColumnType::kFloat:
      writer.float64(statement.column_double(index));
      break;
    case ColumnType::kText:
      writer.string(statement.column_text(index));
      break;
    case ColumnType::kBlob:
    case ColumnType::kNull:
      writer.null();
      break;
  }
}

// Selects the rows to prune, writes their metadata to a file, deletes them by id and commits, in
// that order. If something fails after the file is written, the deletes are not committed: the
// archive then describes rows that are still in the table, never the other way round. At most
// limit rows go per call, so a large backlog takes several passes.
Result<RetentionTableResult> retain_table(Connection& connection, const RetentionTableRule& rule,
                                          const fs::path& archive_dir, const std::string& stamp,
                                          Timestamp now, std::int64_t keep, std::int64_t limit) {
  RetentionTableResult result;
  result.table = std::string(rule.table);
  result.archive_group = std::string(rule.archive_group);

  const std::string table = quote_sql_identifier(rule.table);
  const std::string group = quote_sql_identifier(rule.group_column);
  const std::string order = quote_sql_identifier(rule.order_column);
  const std::string payload = quote_sql_identifier(rule.payload_column);
  // A rule without a condition gets the constant 1, which makes each row eligible. A condition is
  // pasted into the query below and must refer to the row through the alias e.
  const std::string eligible =
      rule.extra_condition.empty() ? std::string("1") : std::string(rule.extra_condition);
  // Ranks run over the whole group; the extra condition only narrows what may be pruned.
  const std::string select = fmt::format(
      "SELECT id, group_key, order_key, occurred_at, event_type, payload_bytes FROM ("
      "SELECT e.id AS id, e.{group} AS group_key, e.{order} AS order_key, "
      "e.occurred_at AS occurred_at, e.event_type AS event_type, "
      "length(CAST(e.{payload} AS BLOB)) AS payload_bytes, "
      "row_number() OVER (PARTITION BY e.{group} ORDER BY e.{order} DESC, e.id DESC) AS "
      "group_rank, "
      "({eligible}) AS eligible FROM {table} e) "
      "WHERE eligible AND (group_rank > ?1 OR julianday(occurred_at) < julianday(?2)) "
      "ORDER BY group_key, order_key, id LIMIT ?3",
      fmt::arg("group", group), fmt::arg("order", order), fmt::arg("payload", payload),
      fmt::arg("eligible", eligible), fmt::arg("table", table));
  // A row goes if it ranks beyond keep or if it is older than this cutoff. With keep 2 and
  // sequences 1 to 5 in a group, 5 and 4 rank first and second, so 3, 2 and 1 go; 5 and 4 go as
  // well once they are too old, so keep doesn't protect against age. julianday compares instants
  // rather than text, so differing offsets or fraction digits don't matter, and a time it can't
  // parse gives NULL and is never taken as too old.
  const Timestamp cutoff = now - std::chrono::hours(24) * rule.max_age_days;

  // The write lock is held from the selection to the deletion, so exactly the archived rows go.
  Transaction transaction;
  if (auto begun = Transaction::immediate(connection); begun) {
    transaction = std::move(*begun);
  } else {
    return fail("begin retention of {} failed: {}", rule.table, begun.error().text());
  }

  std::string lines;
  // These ids are the sole key of the later DELETE, so id has to be unique in the table for the
  // archive and the deletion to cover the same rows.
  std::vector<std::string> ids;
  {
    // The inner block ends the life of the select before the deletes and the commit run on the
    // same connection.
    Statement statement;
    if (auto prepared = connection.prepare(select); prepared) {
      statement = std::move(*prepared);
    } else {
      return fail("select {} retention rows failed: {}", rule.table, prepared.error().text());
    }
    // Parameters are numbered from 1, while the columns read below are numbered from 0.
    NUVRA_TRY(statement.bind_int64(1, keep));
    NUVRA_TRY(statement.bind_text(2, format_rfc3339_millis(cutoff)));
    NUVRA_TRY(statement.bind_int64(3, limit));
    for (;;) {
      Result<StepResult> step = statement.step();
      if (!step) return fail("read {} retention rows failed: {}", rule.table, step.error().text());
      if (*step == StepResult::kDone) break;
      ids.push_back(statement.column_text(0));
      // A new writer per row appends to the same string, which gives one complete JSON object per
      // line. The text of all selected rows is held in memory until the file is written, and limit
      // is what bounds it.
      json::Writer writer(lines);
      writer.begin_object();
      writer.key("table");
      writer.string(rule.table);
      writer.key("id");
      writer.string(ids.back());
      writer.key("groupKey");
      // The group and order columns differ from rule to rule, so their type is taken from the row
      // and not assumed.
      write_column(writer, statement, 1);
      writer.key("orderKey");
      write_column(writer, statement, 2);
      writer.key("occurredAt");
      write_column(writer, statement, 3);
      writer.key("eventType");
      write_column(writer, statement, 4);
      // Only the size of the payload is archived. Its content is gone for good once the row is
      // deleted.
      writer.key("payloadBytes");
      writer.uint64(non_negative(statement.column_int64(5)));
      writer.end_object();
      lines.push_back('\n');
    }
  }
  // Nothing to prune: no folder or file is created, and the open transaction has no change to
  // commit.
  if (ids.empty()) return result;

  const fs::path folder = archive_dir / std::string(rule.archive_group);
  const fs::path file = folder / fmt::format("{}-{}.jsonl", rule.table, stamp);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail("create retention archive folder {} failed: {}", folder.string(), ec.message());
  // Replacing an archive of an earlier pass would lose the only record of rows it deleted.
  if (fs::exists(fs::symlink_status(file, ec))) {
    // symlink_status doesn't follow links, so even a link whose target is gone counts as an
    // existing archive.
    return fail("retention archive already exists: {}", file.string());
  }
  // The file must be complete before the first DELETE, as it becomes the only record of these
  // rows.
  if (Status s = write_file_atomic(file, lines); !s) {
    return fail("write retention archive {} failed: {}", file.string(), s.error().text());
  }
  result.archived_rows = ids.size();
  result.archive_file = file.string();

  Statement remove;
  if (auto prepared = connection.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", table));
      prepared) {
    remove = std::move(*prepared);
  } else {
    return fail("delete {} retention rows failed: {}", rule.table, prepared.error().text());
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset comes
  // before the bind in each round. Preparing the DELETE once avoids parsing it again for each id.
  for (const std::string& id : ids) {
    NUVRA_TRY(remove.reset());
    NUVRA_TRY(remove.bind_text(1, id));
    if (Status s = remove.run(); !s) {
      return fail("delete {} retention rows failed: {}", rule.table, s.error().text());
    }
    // changes() covers only the latest statement, so the total is summed up row by row. It counts
    // the rows really removed, separately from archived_rows.
    result.deleted_rows += non_negative(connection.changes());
  }
  if (Status s = transaction.commit(); !s) {
    return fail("commit retention of {} failed: {}", rule.table, s.error().text());
  }
  return result;
}

// A manifest must match both ends of its name, for example "retention-run-20240506070809123.json".
// A ".jsonl" name doesn't end with ".json", so row archives never pass as manifests. In the other
// mode the extension alone decides.
bool is_own_archive(const fs::path& file, bool manifest) {
  std::string name = file.filename().string();
  if (manifest) return name.starts_with("retention-run-") && name.ends_with(".json");
  return name.ends_with(".jsonl");
}

// Only files this pass names are removed: the archive folder may be one the user chose.
void remove_old_archives(const fs::path& folder, int max_age_days, bool manifests, Timestamp now) {
  std::error_code ec;
  // A group folder that was never created, because nothing has been archived there yet, ends up
  // here as an error and simply means there is nothing to remove.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto cutoff = now - std::chrono::hours(24) * max_age_days;
  for (const fs::directory_entry& entry : it) {
    std::error_code entry_ec;
    // is_regular_file looks through links, so links need a test of their own to be left alone.
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    if (!is_own_archive(entry.path(), manifests)) continue;
    fs::file_time_type written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    // Age comes from the last write time and not from the stamp in the name. The file clock has
    // its own epoch, so the value is converted to system time before it is compared with the
    // cutoff.
    auto written_sys = std::chrono::file_clock::to_sys(written);
    // A failed removal is ignored; the file stays old enough to be tried again by the next pass.
    if (written_sys < cutoff) fs::remove(entry.path(), entry_ec);
  }
}

}  // namespace

namespace {

// The prefix, suffix and digit count are shared by the code that builds backup names and the code
// that recognises them, so a change here also decides which existing backups are still listed.
constexpr std::string_view kBackupPrefix = "app-db-";
constexpr std::string_view kBackupSuffix = ".db";
// 4 digits for the year, 2 each for month, day, hour, minute and second, and 3 for the
// milliseconds.
constexpr std::size_t kStampDigits = 17;

}  // namespace

// Gives for example "app-db-20240506070809123.db". Two calls within the same millisecond give the
// same name.
std::string app_database_backup_file_name(Timestamp time) {
  return fmt::format("{}{}{}", kBackupPrefix, compact_stamp(time), kBackupSuffix);
}

namespace {

// The 17 digits of a backup's name, or nothing when the name is not one the backup writes.
std::optional<std::string_view> backup_stamp(std::string_view name) {
  // The exact length is 7 + 17 + 3 = 27 characters, so a name with anything appended, such as
  // "-wal", is turned away, and the substr below is sure to find 17 characters.
  if (name.size() != kBackupPrefix.size() + kStampDigits + kBackupSuffix.size() ||
      !name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kBackupPrefix.size(), kStampDigits);
  // Only digits are checked, not whether they form a real date.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The result is a view into name, so the caller must keep that string alive while using it.
  return digits;
}

// "YYYYMMDDhhmmssSSS" as "YYYY-MM-DDThh:mm:ss.SSSZ".
std::string stamp_rfc3339(std::string_view d) {
  // "20240506070809123" becomes "2024-05-06T07:08:09.123Z". The input must hold all 17 digits,
  // which backup_stamp has made sure of; a much shorter one would make substr throw.
  return fmt::format("{}-{}-{}T{}:{}:{}.{}Z", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2),
                     d.substr(8, 2), d.substr(10, 2), d.substr(12, 2), d.substr(14, 3));
}

}  // namespace

// A missing folder gives an empty list, since no backup may have been made yet, while a folder
// that can't be read is an error. The creation time is taken from the file name, so copying or
// touching a backup doesn't change it.
Result<std::vector<AppDatabaseBackupFile>> list_app_database_backups(const fs::path& folder) {
  std::vector<AppDatabaseBackupFile> backups;
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  // Must come before the test of ec, which can be set for a missing folder too.
  if (status.type() == fs::file_type::not_found) return backups;
  if (ec) return fail("读取数据库备份目录失败: {}", ec.message());
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("读取数据库备份目录失败: {}", ec.message());
  // increment(ec) reports through ec instead of throwing. On an error the iterator becomes the end
  // iterator and the loop stops, which is why ec is tested once more after the loop; without that,
  // a partial list would look complete.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取数据库备份目录项失败: {}", ec.message());
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    const auto stamp = backup_stamp(name);
    if (!stamp) continue;
    const std::uint64_t size = it->file_size(entry_ec);
    if (entry_ec) continue;  // gone since it was listed
    backups.push_back({name, it->path().string(), size, stamp_rfc3339(*stamp)});
  }
  if (ec) return fail("读取数据库备份目录项失败: {}", ec.message());
  // The stamps have a fixed width, so descending order by name puts the newest backup first.
  std::sort(backups.begin(), backups.end(),
            [](const AppDatabaseBackupFile& a, const AppDatabaseBackupFile& b) {
              return a.file_name > b.file_name;
            });
  return backups;
}

// The values are, in order: table, group column, order column, payload column, archive folder,
// maximum age in days and extra condition. The two conditions hold back rows still in use: events
// of a run without a terminal_verdict, and usage events with no delivered outbox row. audit_events
// is grouped by tenant, so the number of recent rows to keep applies per tenant there.
// connector_usage_events names action_id as its payload, so its payloadBytes is the size of that
// id.
const std::vector<RetentionTableRule>& event_retention_rules() {
  static const std::vector<RetentionTableRule> rules = {
      {"execution_events", "run_id", "sequence", "payload_json", "execution-audit", 180,
       "e.run_id IN (SELECT id FROM execution_runs WHERE terminal_verdict IS NOT NULL)"},
      {"chat_v2_stream_events", "session_id", "sequence", "payload_json", "chat-runtime", 30, ""},
      {"chat_run_events", "run_id", "sequence", "payload_json", "chat-runtime", 30, ""},
      {"audit_events", "tenant_id", "occurred_at", "details_json", "audit", 180, ""},
      {"connector_usage_events", "invocation_id", "occurred_at", "action_id", "audit", 180,
       "EXISTS (SELECT 1 FROM connector_usage_outbox o WHERE o.usage_event_id = e.id AND "
       "o.state = 'delivered')"},
  };
  return rules;
}

// Each table is pruned in its own transaction. If one fails, the pass stops there: the tables
// before it stay pruned and keep their archives, but no manifest is written for the run.
Result<EventRetentionResult> run_event_retention(Connection& connection,
                                                 const fs::path& archive_dir,
                                                 std::uint64_t keep_recent_per_group,
                                                 std::uint64_t max_rows_per_table) {
  const Timestamp now = nuvra::now();
  // One time and one stamp serve the whole pass, so its archives and its manifest share the same
  // digits and the same moment decides the age of all rows.
  const std::string stamp = compact_stamp(now);
  // Zero is raised to 1 in both settings: at least the newest row of a group is exempt from
  // pruning by rank, and each table can lose at least one row per pass.
  const std::int64_t keep = clamp_to_int64(std::max<std::uint64_t>(keep_recent_per_group, 1));
  const std::int64_t limit = clamp_to_int64(std::max<std::uint64_t>(max_rows_per_table, 1));

  EventRetentionResult out;
  out.generated_at = now_rfc3339();
  out.archive_path = archive_dir.string();
  std::error_code ec;
  fs::create_directories(archive_dir, ec);
  if (ec) {
    return fail("create retention archive folder {} failed: {}", archive_dir.string(),
                ec.message());
  }

  for (const RetentionTableRule& rule : event_retention_rules()) {
    // A table this database doesn't have is passed over without an entry in the result, unlike a
    // table that exists but has nothing to prune.
    if (!data_reset_table_exists(connection, rule.table)) continue;
    auto guard = std::find_if(kRuleGuards.begin(), kRuleGuards.end(),
                              [&](const RuleGuard& g) { return g.table == rule.table; });
    if (guard != kRuleGuards.end() && !data_reset_table_exists(connection, guard->needs)) continue;
    RetentionTableResult result;
    NUVRA_TRY_ASSIGN(result, retain_table(connection, rule, archive_dir, stamp, now, keep, limit));
    out.tables.push_back(std::move(result));
  }

  // Written after all tables are done, so a manifest stands for a pass that went through every
  // rule.
  const fs::path manifest = archive_dir / fmt::format("retention-run-{}.json", stamp);
  if (Status s = write_file_atomic(manifest, to_json_text(out, json::Style::kPretty)); !s) {
    return fail("write retention manifest {} failed: {}", manifest.string(), s.error().text());
  }

  // Old files are cleared only after the manifest is written, so a pass that failed earlier
  // removes none. The execution-audit folder is not in this list, so its archives are kept.
  remove_old_archives(archive_dir / "chat-runtime", 90, /*manifests=*/false, now);
  remove_old_archives(archive_dir / "audit", 365, /*manifests=*/false, now);
  // Looks only at the top of archive_dir, where the manifests lie, and doesn't descend into the
  // group folders.
  remove_old_archives(archive_dir, 365, /*manifests=*/true, now);
  return out;
}

// Runs the same pass on the app database, with a connection opened just for this call.
Result<EventRetentionResult> run_event_retention(const fs::path& archive_dir,
                                                 std::uint64_t keep_recent_per_group,
                                                 std::uint64_t max_rows_per_table) {
  Connection connection;
  NUVRA_TRY_ASSIGN(connection, open_app_database());
  return run_event_retention(connection, archive_dir, keep_recent_per_group, max_rows_per_table);
}

}  // namespace nuvra::storage
