// Tests for app.db diagnostics, the scope audit, the backup record and the event retention
// pass: no row value leaves the database, and only the selected rows are archived and deleted.
#include "storage/app_db_maintenance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

// Planted in note bodies, odd-named tables and event payloads; the tests then search the
// serialized report or the archive for it, so a single hit means a row value got out. It is
// spliced into SQL literals by fmt::format and must stay free of single quotes. Its 21 bytes are
// also the payload size the retention test expects.
constexpr std::string_view kMarker = "ZZ-SECRET-MARKER-7f3a";

// Adds nothing to AppDbTest. RetentionTest derives from it and calls its SetUp, so any set-up put
// here would run for the retention tests too.
class MaintenanceTest : public AppDbTest {
 protected:
};

using testing::read_file;

// ---- diagnostics ----

TEST(RowSizeTerms, QuotesNamesAndCountsOnlyTheFirstColumns) {
  // 100 names against a limit of 80, so c80 to c99 must yield no term. Column 1 holds two double
  // quotes, each of which has to come out doubled inside the quoted identifier.
  std::vector<std::string> columns;
  for (int i = 0; i < 100; ++i) columns.push_back(fmt::format("c{}", i));
  columns[1] = "say \"hi\"";
  const std::vector<std::string> terms = row_size_terms(columns);
  ASSERT_EQ(terms.size(), 80u);
  EXPECT_EQ(terms[0], "COALESCE(length(CAST(\"c0\" AS BLOB)), 0)");
  EXPECT_EQ(terms[1], "COALESCE(length(CAST(\"say \"\"hi\"\"\" AS BLOB)), 0)");
  // Position 79 holding c79 shows that the kept terms are the first 80 in column order, not just
  // some 80 of them.
  EXPECT_EQ(terms[79], "COALESCE(length(CAST(\"c79\" AS BLOB)), 0)");
  EXPECT_TRUE(row_size_terms({}).empty());
}

TEST_F(MaintenanceTest, LargestRowSumsColumnBytesOverTheFirstEightyColumns) {
  // 100 columns: a 50-byte value in column 0 and 1000-byte values from column 80 on, which do
  // not count; a row of NULLs counts 0; an integer counts its text length as a blob.
  std::string create = "CREATE TABLE wide (";
  for (int i = 0; i < 100; ++i) create += fmt::format("{}c{} TEXT", i ? ", " : "", i);
  exec(create + ")");
  std::string insert = "INSERT INTO wide (c0, c1";
  for (int i = 80; i < 100; ++i) insert += fmt::format(", c{}", i);
  // c1 is a TEXT column, so 12345 is stored as five characters. With the 50 bytes of c0 the row
  // counts 55.
  insert += fmt::format(") VALUES ('{}', 12345", std::string(50, 'a'));
  // Twenty values of 1000 bytes lie just past the limit. Counting even one column too many would
  // give 1055 instead of 55.
  for (int i = 80; i < 100; ++i) insert += fmt::format(", '{}'", std::string(1000, 'z'));
  exec(insert + ")");
  exec("INSERT INTO wide (c0) VALUES (NULL)");
  // Both the table name and a column name contain a double quote, so the generated query works
  // only if each of them is escaped.
  exec("CREATE TABLE \"q\"\"t\" (\"a\"\"b\" BLOB, n TEXT)");
  // The blob starts with a zero byte and still has to count as 4 bytes. The NULL beside it adds 0;
  // without the COALESCE in each term it would turn the whole sum into NULL.
  exec("INSERT INTO \"q\"\"t\" VALUES (x'00010203', NULL), (NULL, NULL)");
  exec("CREATE TABLE nulls (a TEXT, b TEXT)");
  exec("INSERT INTO nulls VALUES (NULL, NULL)");

  // Works over a connection of its own, so it sees committed rows only. Inserts left in an open
  // transaction would not show up in the sizes below.
  auto diagnostics = inspect_app_database();
  ASSERT_TRUE(diagnostics) << diagnostics.error().text();
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& table : diagnostics->tables)
    sizes[table.name] = table.largest_row_bytes_estimate;
  EXPECT_EQ(sizes["wide"], 55u);
  EXPECT_EQ(sizes["q\"t"], 4u);
  EXPECT_EQ(sizes["nulls"], 0u);
}

TEST_F(MaintenanceTest, DiagnosticsReportCountsAndSizesButNoValues) {
  // 21 marker bytes and 6000 fillers make 6021, the figure the size bounds further down are built
  // on.
  const std::string big = std::string(kMarker) + std::string(6000, 'x');
  exec("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT)");
  exec(fmt::format("INSERT INTO notes VALUES ('a', '{}'), ('b', 'short {}')", big, kMarker));
  // A name that must be quoted in generated SQL.
  exec("CREATE TABLE \"odd \"\"name\" (v TEXT)");
  exec(fmt::format("INSERT INTO \"odd \"\"name\" VALUES ('{}'), ('{}'), ('{}')", kMarker, kMarker,
                   kMarker));
  exec("CREATE TABLE empty_one (v INTEGER)");

  auto diagnostics = inspect_app_database();
  ASSERT_TRUE(diagnostics) << diagnostics.error().text();
  // Searching the serialized record covers every field at once, including text a later field might
  // add.
  const std::string text = to_json_text(*diagnostics);
  EXPECT_EQ(text.find(kMarker), std::string::npos) << text;

  EXPECT_EQ(diagnostics->database_path, storage_plane::app_db_path().string());
  // schema_migrations is there too, empty: no migration is registered in these tests.
  EXPECT_EQ(diagnostics->table_count, 4u);
  // Two rows in notes, three in the oddly named table, none in empty_one or schema_migrations.
  EXPECT_EQ(diagnostics->total_row_count, 5u);
  EXPECT_GT(diagnostics->page_size, 0u);
  EXPECT_GT(diagnostics->page_count, 0u);
  // The two sizes are added because in WAL mode freshly written pages can still sit in the log,
  // with little in the main file.
  EXPECT_GT(diagnostics->file_size_bytes + diagnostics->wal_size_bytes, 0u);
  std::vector<std::string> names;
  for (const auto& table : diagnostics->tables) names.push_back(table.name);
  // The checks by index below rely on this order: 0 is empty_one, 1 is notes, 2 is the quoted
  // name.
  EXPECT_EQ(names,
            (std::vector<std::string>{"empty_one", "notes", "odd \"name", "schema_migrations"}));
  // An ASSERT, since the lines after it index the vector and would read past its end if tables
  // were absent.
  ASSERT_EQ(diagnostics->tables.size(), 4u);
  // With no rows there is no largest row either, and the estimate must come out as 0 and not as an
  // error.
  EXPECT_EQ(diagnostics->tables[0].row_count, 0u);
  EXPECT_EQ(diagnostics->tables[0].largest_row_bytes_estimate, 0u);
  EXPECT_EQ(diagnostics->tables[1].row_count, 2u);
  // The largest row holds the 6 kB body; the estimate adds up its columns' byte lengths.
  EXPECT_GE(diagnostics->tables[1].largest_row_bytes_estimate, big.size());
  // Row 'a' adds its 1-byte id to the 6021-byte body, 6022 in all, which is inside the range from
  // 6021 up to 6085. Adding up both rows would still fit, so this bounds the magnitude, not the
  // choice of row.
  EXPECT_LT(diagnostics->tables[1].largest_row_bytes_estimate, big.size() + 64);
  EXPECT_EQ(diagnostics->tables[2].row_count, 3u);

  auto value = json::parse(text);
  ASSERT_TRUE(value) << value.error().text();
  // These camelCase keys are what a reader of the JSON depends on; renaming one in NUVRA_RECORD
  // fails here even though the C++ field stays the same.
  for (std::string_view key :
       {"schemaVersion", "generatedAt", "databasePath", "fileSizeBytes", "walSizeBytes",
        "shmSizeBytes", "pageSize", "pageCount", "freelistCount", "tableCount", "totalRowCount",
        "tables", "redaction"}) {
    EXPECT_TRUE(value->as_object().contains(key)) << key;
  }
  EXPECT_EQ(value->at("redaction").as_string(), kDiagnosticsRedaction);
}

// ---- scope audit ----

const TableScopeEntry* find_entry(const ScopeAuditReport& report, std::string_view name) {
  // The result points into the report's own vector, so it is valid only while that report lives
  // unchanged. Null means the table is not listed.
  for (const auto& entry : report.tables) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

TEST_F(MaintenanceTest, ScopeAuditJudgesEachTableFromItsSchema) {
  // Has no scope column at all, yet counts as "direct" because the table is itself the root of
  // tenancy.
  exec("CREATE TABLE tenants (id TEXT)");
  // No table that thread_id could refer to is created, so the column leads nowhere and the status
  // is "missing".
  exec("CREATE TABLE chat_messages (id TEXT, thread_id TEXT)");
  exec("CREATE TABLE explicit_scoped (id TEXT, scope_kind TEXT, scope_id TEXT)");
  exec("INSERT INTO explicit_scoped VALUES ('1', 'project', 'p1')");
  exec("CREATE TABLE dirty_scoped (id TEXT, scope_kind TEXT, scope_id TEXT)");
  // The kind is a single blank, which must be treated as empty. One such row is enough to deny the
  // whole table its explicit scope.
  exec("INSERT INTO dirty_scoped VALUES ('1', ' ', 'p1')");
  exec("CREATE TABLE tenant_rows (tenant_id TEXT, scope_kind TEXT, scope_id TEXT)");
  // Empty scope values do no harm here: the table's own tenant_id settles the status, and no
  // diagnostic about the empty pair is expected.
  exec("INSERT INTO tenant_rows VALUES ('t', '', '')");
  // The spelling has to stay as it is, because the evidence expected for foo_index_items names
  // exactly this table. Its project_id is what gives the child an indirect scope.
  exec("CREATE TABLE foo_indexs (id TEXT, project_id TEXT)");
  exec("CREATE TABLE foo_index_items (id TEXT, index_id TEXT)");
  exec("CREATE TABLE artifacts (id TEXT, workspace_id TEXT)");
  exec("CREATE TABLE \"we\"\"ird t\" (project_id TEXT)");
  exec(fmt::format("INSERT INTO \"we\"\"ird t\" VALUES ('{}'), ('{}')", kMarker, kMarker));

  auto report = audit_table_scopes();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(to_json_text(*report).find(kMarker), std::string::npos);
  EXPECT_EQ(report->database_path, storage_plane::app_db_path().string());
  EXPECT_EQ(report->table_count, 10u);  // with schema_migrations

  struct Case {
    std::string_view table;
    std::string_view status;
    std::vector<std::string> evidence;
    std::vector<std::string> diagnostics;
  };
  // Evidence and diagnostics are compared as whole vectors, so their order matters: for
  // dirty_scoped the line about empty rows comes before the general one. foo_indexs and
  // schema_migrations have no case here but do count in the summary.
  const std::vector<Case> cases = {
      {"tenants", "direct", {"tenant root"}, {}},
      {"chat_messages",
       "missing",
       {},
       {"no local tenant/project/company scope column or supported derivation"}},
      {"explicit_scoped", "indirect", {"scope_kind/scope_id explicit local scope"}, {}},
      {"dirty_scoped",
       "missing",
       {},
       {"one or more rows have empty scope_kind/scope_id",
        "no local tenant/project/company scope column or supported derivation"}},
      {"tenant_rows", "direct", {"tenant_id"}, {}},
      {"foo_index_items", "indirect", {"index_id -> foo_indexs.tenant_id/project_id"}, {}},
      {"artifacts",
       "missing",
       {},
       {"no local tenant/project/company scope column or supported derivation",
        "workspace_id is treated as internal/artifact scope, not cloud workspaceId"}},
      {"we\"ird t", "direct", {"project_id"}, {}},
  };
  for (const Case& c : cases) {
    const TableScopeEntry* entry = find_entry(*report, c.table);
    ASSERT_NE(entry, nullptr) << c.table;
    EXPECT_EQ(entry->scope_status, c.status) << c.table;
    EXPECT_EQ(entry->scope_evidence, c.evidence) << c.table;
    EXPECT_EQ(entry->diagnostics, c.diagnostics) << c.table;
  }
  EXPECT_EQ(find_entry(*report, "we\"ird t")->row_count, 2u);
  EXPECT_TRUE(find_entry(*report, "we\"ird t")->has_project_id);
  // Direct are tenants, tenant_rows, foo_indexs and the quoted table; indirect are explicit_scoped
  // and foo_index_items; missing are chat_messages, dirty_scoped, artifacts and schema_migrations.
  // That is 4 + 2 + 4 for the 10 tables.
  EXPECT_EQ(report->summary.direct_count, 4u);
  EXPECT_EQ(report->summary.indirect_count, 2u);
  EXPECT_EQ(report->summary.missing_count, 4u);
  // Counted apart from the status: artifacts is already among the missing ones and appears here a
  // second time.
  EXPECT_EQ(report->summary.internal_workspace_id_count, 1u);
}

TEST(ScopeHints, WhichReferredTablesCarryScope) {
  // Covers a local_ form alone, half of the kind/id pair, the full pair, and both styles together.
  // Half a pair gives no hint, and where both styles exist the tenant form wins, so one line
  // results and not two.
  const ScopeColumnMap columns = {
      {"local_only", {"id", "local_company_id"}},
      {"kind_only", {"id", "scope_kind"}},
      {"explicit", {"scope_kind", "scope_id"}},
      {"both", {"tenant_id", "scope_kind", "scope_id"}},
      {"plain", {"id"}},
  };
  struct Case {
    std::string_view referred;
    std::vector<std::string> hints;
  };
  const std::vector<Case> cases = {
      {"local_only", {"ref_id -> local_only.tenant_id/project_id"}},
      {"kind_only", {}},
      {"explicit", {"ref_id -> explicit.scope_kind/scope_id"}},
      {"both", {"ref_id -> both.tenant_id/project_id"}},
      {"plain", {}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.referred);
    // Fresh for each case, because add_scope_hint appends to the vector it is given.
    std::vector<std::string> hints;
    add_scope_hint(columns, hints, "ref_id", c.referred);
    EXPECT_EQ(hints, c.hints);
  }
  EXPECT_FALSE(table_has_scope_columns(columns, "unknown"));
  EXPECT_TRUE(table_has_scope_columns(columns, "local_only"));
}

TEST_F(MaintenanceTest, ScopeAuditOfAnEmptyDatabase) {
  // Opened directly and not as app.db, so not even schema_migrations is created and the table
  // count can be 0.
  auto empty = Connection::open(temp_path() / "empty.db");
  ASSERT_TRUE(empty);
  auto report = audit_sqlite_table_scopes(*empty);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->table_count, 0u);
  EXPECT_TRUE(report->tables.empty());
  EXPECT_EQ(report->summary.direct_count + report->summary.indirect_count +
                report->summary.missing_count + report->summary.internal_workspace_id_count,
            0u);
  // Given only a connection, the audit keeps the default path text; audit_table_scopes() is the
  // one that fills in the real path.
  EXPECT_EQ(report->database_path, ":memory-or-connection");
  EXPECT_EQ(report->redaction, kScopeAuditRedaction);
}

// ---- backup ----

TEST_F(MaintenanceTest, BackupRefusesAnExistingFileAndItsCopyPassesTheCheck) {
  exec("CREATE TABLE notes (id TEXT)");
  exec("INSERT INTO notes VALUES ('one'), ('two')");

  const fs::path taken = temp_path() / "backups" / "taken.db";
  fs::create_directories(taken.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // backup is tried.
  std::ofstream(taken) << "keep me";
  auto refused = backup_app_database(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SQLite backup destination already exists: " + taken.string());
  EXPECT_EQ(read_file(taken), "keep me");

  // The "nested" folder does not exist yet, so the backup has to create it.
  const fs::path destination = temp_path() / "backups" / "nested" / "copy.db";
  auto backup = backup_app_database(destination);
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(backup->integrity_check, "ok");
  EXPECT_EQ(backup->size_bytes, fs::file_size(destination));

  // The copy is opened and checked again on its own, so the result does not rest on what the
  // backup record says about itself.
  auto copy = Connection::open(destination, /*read_only=*/true);
  ASSERT_TRUE(copy);
  auto check = integrity_check(*copy);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");
  auto rows = copy->prepare("SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(rows && rows->step());
  EXPECT_EQ(rows->column_int64(0), 2);

  auto value = json::parse(to_json_text(*backup));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("method").as_string(), "wal_checkpoint+vacuum_into");
  EXPECT_EQ(value->at("backupPath").as_string(), destination.string());
  EXPECT_EQ(value->at("integrityCheck").as_string(), "ok");
  EXPECT_EQ(value->at("schemaVersion").to_number<std::int64_t>(), 1);
  for (std::string_view key : {"generatedAt", "databasePath", "sizeBytes"}) {
    EXPECT_TRUE(value->as_object().contains(key)) << key;
  }
}

// ---- retention ----

class RetentionTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    // The fixed time makes file names predictable: 12:00:00.250 on 1 June 2025 becomes
    // 20250601120000250. Row ages and archive ages are measured from it as well.
    clock_.set(*parse_rfc3339("2025-06-01T12:00:00.250Z"));
    exec(
        "CREATE TABLE execution_runs (id TEXT PRIMARY KEY, terminal_verdict TEXT);"
        "CREATE TABLE execution_events (id TEXT PRIMARY KEY, run_id TEXT, sequence INTEGER, "
        "event_type TEXT, payload_json TEXT, occurred_at TEXT);"
        "CREATE TABLE audit_events (id TEXT PRIMARY KEY, tenant_id TEXT, event_type TEXT, "
        "details_json TEXT, occurred_at TEXT);");
  }

  void add_execution_event(std::string_view run, int sequence, std::string_view occurred_at) {
    // The id is built from run and sequence, as in "done-3", so a pair may be added only once per
    // test or the primary key rejects it.
    exec(fmt::format(
        "INSERT INTO execution_events VALUES ('{0}-{1}', '{0}', {1}, 'step', '{2}', '{3}')", run,
        sequence, kMarker, occurred_at));
  }

  fs::path archive() const { return temp_path() / "archives" / "events"; }

  // Must stay declared before scoped_clock_, which is constructed from it: members are built in
  // this order and destroyed in reverse, so the clock outlives its user.
  ManualClock clock_;
  ScopedClockForTesting scoped_clock_{clock_};
};

std::vector<boost::json::value> read_lines(const fs::path& path) {
  std::vector<boost::json::value> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse is reported and left out, so the callers' line counts fail too.
    auto value = json::parse(line);
    EXPECT_TRUE(value) << line;
    if (value) out.push_back(*value);
  }
  return out;
}

TEST_F(RetentionTest, ArchivesAndDeletesRowsBeyondTheKeepCountOrTooOld) {
  // The verdict is what separates the two runs. The events of 'live' exceed both the keep count
  // and the age, and only its NULL verdict saves them.
  exec("INSERT INTO execution_runs VALUES ('done', 'succeeded'), ('live', NULL)");
  // Five recent events of a finished run with keep 2: sequences 1-3 go.
  for (int i = 1; i <= 5; ++i) add_execution_event("done", i, "2025-05-30T00:00:00Z");
  // A run without a verdict keeps everything, however old.
  for (int i = 1; i <= 4; ++i) add_execution_event("live", i, "2020-01-01T00:00:00Z");
  // Two audit rows of one tenant, one older than 180 days (kept by rank alone, pruned by age).
  exec(fmt::format(
      "INSERT INTO audit_events VALUES ('old', 't1', 'login', '{0}', '2024-11-01T00:00:00Z'), "
      "('new', 't1', 'login', '{0}', '2025-05-01T00:00:00Z')",
      kMarker));

  // Keeps two per group, with a cap of 100 that never bites. The old audit row is 212 days old and
  // goes although it ranks second; the new one is 31 days old and stays.
  auto result = run_event_retention(db_, archive(), 2, 100);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->tables.size(), 2u);  // the chat and connector tables do not exist

  const RetentionTableResult& execution = result->tables[0];
  EXPECT_EQ(execution.table, "execution_events");
  EXPECT_EQ(execution.archived_rows, 3u);
  EXPECT_EQ(execution.deleted_rows, 3u);
  const RetentionTableResult& audit = result->tables[1];
  EXPECT_EQ(audit.table, "audit_events");
  EXPECT_EQ(audit.archived_rows, 1u);
  EXPECT_EQ(audit.deleted_rows, 1u);

  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE run_id = 'done'"), 2);
  // Sequence 4 as the lowest survivor shows that ranking starts from the newest event: 5 and 4
  // stay, 1 to 3 go.
  EXPECT_EQ(count("SELECT MIN(sequence) FROM execution_events WHERE run_id = 'done'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE run_id = 'live'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE id = 'new'"), 1);

  const fs::path execution_file =
      archive() / "execution-audit" / "execution_events-20250601120000250.jsonl";
  ASSERT_EQ(execution.archive_file, execution_file.string());
  const std::string archived = read_file(execution_file);
  EXPECT_EQ(archived.find(kMarker), std::string::npos);
  auto lines = read_lines(execution_file);
  ASSERT_EQ(lines.size(), 3u);
  // Compared as a complete set, so a key added to the archive lines fails as surely as a lost one.
  // This guards the promise that only metadata is archived.
  const std::set<std::string> expected_keys = {"table",      "id",        "groupKey",    "orderKey",
                                               "occurredAt", "eventType", "payloadBytes"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::set<std::string> keys;
    for (const auto& member : lines[i].as_object()) keys.insert(std::string(member.key()));
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(lines[i].at("groupKey").as_string(), "done");
    EXPECT_EQ(lines[i].at("orderKey").to_number<std::int64_t>(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(lines[i].at("payloadBytes").to_number<std::int64_t>(),
              static_cast<std::int64_t>(kMarker.size()));
  }
  auto audit_lines = read_lines(archive() / "audit" / "audit_events-20250601120000250.jsonl");
  ASSERT_EQ(audit_lines.size(), 1u);
  EXPECT_EQ(audit_lines[0].at("id").as_string(), "old");

  const fs::path manifest = archive() / "retention-run-20250601120000250.json";
  auto manifest_value = json::parse(read_file(manifest));
  ASSERT_TRUE(manifest_value) << manifest_value.error().text();
  EXPECT_EQ(manifest_value->at("redaction").as_string(), kRetentionRedaction);
  EXPECT_EQ(manifest_value->at("tables").as_array().size(), 2u);
  EXPECT_EQ(manifest_value->at("archivePath").as_string(), archive().string());
}

TEST_F(RetentionTest, CountsOfZeroMeanOne) {
  exec("INSERT INTO execution_runs VALUES ('done', 'failed')");
  for (int i = 1; i <= 4; ++i) add_execution_event("done", i, "2025-05-30T00:00:00Z");
  // With keep and cap both read as 1, the first pass finds three surplus rows but takes only
  // sequence 1. The second is capped at 100 and takes 2 and 3. The third finds just sequence 4,
  // which the keep count protects.
  struct Case {
    std::uint64_t keep;
    std::uint64_t max;
    std::uint64_t archived;
  };
  // Each pass runs on what the previous one left: 4 rows, then 3, then 2.
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {0, 100, 2}, {1, 0, 0}}) {
    // File names carry the time to the millisecond. Without this step the second pass would aim at
    // the archive the first one wrote, and an existing archive makes the pass fail.
    clock_.advance(std::chrono::milliseconds(1));
    auto result = run_event_retention(db_, archive(), c.keep, c.max);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(result->tables.size(), 2u);
    EXPECT_EQ(result->tables[0].archived_rows, c.archived) << c.keep << " " << c.max;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events"), 1);
  EXPECT_EQ(count("SELECT sequence FROM execution_events"), 4);
}

TEST_F(RetentionTest, ConnectorEventsGoOnlyOnceDelivered) {
  exec(
      "CREATE TABLE connector_usage_events (id TEXT PRIMARY KEY, invocation_id TEXT, "
      "action_id TEXT, event_type TEXT, occurred_at TEXT);"
      "CREATE TABLE connector_usage_outbox (id TEXT PRIMARY KEY, usage_event_id TEXT, "
      "state TEXT);"
      "INSERT INTO connector_usage_events VALUES "
      "('e1', 'i1', 'send', 'terminal', '2024-01-01T00:00:00Z'), "
      "('e2', 'i2', 'send', 'terminal', '2024-01-01T00:00:00Z');"
      "INSERT INTO connector_usage_outbox VALUES ('o1', 'e1', 'delivered'), "
      "('o2', 'e2', 'pending');");
  // Two rows never reach the keep count of 10, so age alone selects them. Both are equally old,
  // and only the outbox state tells them apart.
  auto result = run_event_retention(db_, archive(), 10, 100);
  ASSERT_TRUE(result) << result.error().text();
  // Connector events come last in the rule order, so their result is at the back whichever other
  // tables exist.
  ASSERT_EQ(result->tables.back().table, "connector_usage_events");
  EXPECT_EQ(result->tables.back().deleted_rows, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_usage_events WHERE id = 'e2'"), 1);
}

TEST_F(RetentionTest, RemovesOnlyItsOwnOldArchives) {
  struct Case {
    fs::path path;
    int age_days;
    bool removed;
  };
  // Ages sit on both sides of the limits, 90 days for chat and 365 for audit and manifests. At 200
  // days the audit file would already be gone under the chat limit.
  const std::vector<Case> cases = {
      {archive() / "chat-runtime" / "chat_run_events-1.jsonl", 91, true},
      {archive() / "chat-runtime" / "chat_run_events-2.jsonl", 89, false},
      {archive() / "audit" / "audit_events-1.jsonl", 366, true},
      {archive() / "audit" / "audit_events-2.jsonl", 200, false},
      {archive() / "retention-run-1.json", 366, true},
      {archive() / "retention-run-2.json", 300, false},
      // Not of this pass's naming, or in a group without clean-up: left alone.
      {archive() / "notes.txt", 1000, false},
      {archive() / "audit" / "user.json", 1000, false},
      {archive() / "execution-audit" / "execution_events-1.jsonl", 1000, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "x";
    // The age is set through the file's write time, counted back from the test clock, since the
    // digits in these names are no dates. last_write_time takes file_clock time, hence the
    // conversion.
    auto written =
        std::chrono::file_clock::from_sys(clock_.now() - std::chrono::hours(24) * c.age_days);
    fs::last_write_time(c.path, written);
  }
  // The event tables are empty here, so the clean-up has to run even when a pass archives nothing.
  auto result = run_event_retention(db_, archive(), 10, 100);
  ASSERT_TRUE(result) << result.error().text();
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
}

TEST_F(RetentionTest, ExistingArchiveIsNotOverwrittenAndRowsStay) {
  exec("INSERT INTO execution_runs VALUES ('done', 'succeeded')");
  for (int i = 1; i <= 3; ++i) add_execution_event("done", i, "2025-05-30T00:00:00Z");
  // Exactly the name the pass will choose under the fixed clock, which is what brings about the
  // collision.
  const fs::path file = archive() / "execution-audit" / "execution_events-20250601120000250.jsonl";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "earlier pass\n";
  // Keeping one would select sequences 1 and 2, so there is real work to refuse.
  auto result = run_event_retention(db_, archive(), 1, 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(file), "earlier pass\n");
  // Deleting depends on the archive having been written, so a failed write must leave all three
  // rows in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events"), 3);
}

}  // namespace
}  // namespace nuvra::storage
