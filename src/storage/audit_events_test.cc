// Tests for the audit event writer: the stored row, both connection forms, the table's
// migrations and the error texts.
#include "storage/audit_events.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

// Runs the audit event writer against real SQLite files and checks what lands in `audit_events`.
// One event with every member filled is the base; the tests blank or replace some of its members,
// write it through one of the two overloads and read a row back as a map from column name to
// value. Migrations are registered before app.db is first opened, because the open is what brings
// the table into being. The fixture clears the migration list around each test, so a registration
// made in one test cannot satisfy another.
AuditEventInput sample_event() {
  AuditEventInput e;
  e.tenant_id = "tenant-1";
  e.company_id = "company-1";
  e.project_id = "project-1";
  e.actor_type = "system";
  e.actor_id = "context_memory";
  e.event_type = "context_memory.store.cleaned";
  e.scope_kind = "context_memory";
  e.scope_id = "records";
  e.related_scope_kind = "chat_run";
  e.related_scope_id = "run-1";
  e.workflow_run_id = "wf-1";
  e.workflow_node_run_id = "node-1";
  e.severity = "info";
  e.message = "cleaned 3 records";
  e.details = boost::json::parse(R"({"z":1,"a":{"y":[1,2],"b":"x"}})");
  e.occurred_at = "2025-03-07T09:41:05.120+00:00";
  return e;
}

// The columns in table order by name, NULL as absent.
std::map<std::string, std::optional<std::string>> row_of(Connection& c, std::string_view where) {
  std::map<std::string, std::optional<std::string>> row;
  // `where` is appended as it stands, so it can be any tail of the SELECT: "" or "LIMIT 1" here.
  // Only the first row is read.
  Result<Statement> s = c.prepare("SELECT * FROM audit_events " + std::string(where));
  EXPECT_TRUE(s);
  if (!s) return row;
  Result<StepResult> step = s->step();
  // ASSERT_* needs a function that returns void, so the check is an EXPECT followed by an explicit
  // return. The caller then gets an empty map, which fails its own comparisons.
  EXPECT_TRUE(step && *step == StepResult::kRow);
  if (!step || *step != StepResult::kRow) return row;
  for (int i = 0; i < s->column_count(); ++i) {
    // The null test comes first so that an SQL NULL stays distinct from an empty text.
    row[s->column_name(i)] =
        s->column_is_null(i) ? std::nullopt : std::optional<std::string>(s->column_text(i));
  }
  return row;
}

class AuditEventsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Starts from an empty migration list, so each test registers exactly what it needs.
    reset_app_migrations_for_testing();
  }
  void TearDown() override { reset_app_migrations_for_testing(); }
};

TEST_F(AuditEventsTest, OwnConnectionStoresEveryColumn) {
  ASSERT_TRUE(register_audit_event_migrations());
  // Fixes the writer's clock a day after the event's own `occurred_at`, so the expected row shows
  // that `created_at` comes from the clock and not from the event.
  ManualClock clock(*parse_rfc3339("2025-03-08T01:02:03Z"));
  ScopedClockForTesting scoped(clock);
  ASSERT_TRUE(record_audit_event(sample_event()));

  Result<Connection> c = open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  auto row = row_of(*c, "");
  // The 16 members of the event plus the writer's `id` and `created_at`.
  ASSERT_EQ(row.size(), 18u);
  EXPECT_TRUE(is_uuid(row["id"].value_or("")));
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version.
  EXPECT_EQ(row["id"]->at(14), '4');
  // The id is random, so it is copied from the row after its form was checked above. The details
  // were given as z before a and y before b; the stored text has the keys sorted at both levels,
  // while the array keeps its order.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"id", row["id"]},
      {"tenant_id", "tenant-1"},
      {"company_id", "company-1"},
      {"project_id", "project-1"},
      {"actor_type", "system"},
      {"actor_id", "context_memory"},
      {"event_type", "context_memory.store.cleaned"},
      {"scope_kind", "context_memory"},
      {"scope_id", "records"},
      {"related_scope_kind", "chat_run"},
      {"related_scope_id", "run-1"},
      {"workflow_run_id", "wf-1"},
      {"workflow_node_run_id", "node-1"},
      {"severity", "info"},
      {"message", "cleaned 3 records"},
      {"details_json", R"({"a":{"b":"x","y":[1,2]},"z":1})"},
      {"occurred_at", "2025-03-07T09:41:05.120+00:00"},
      {"created_at", "2025-03-08T01:02:03+00:00"},
  };
  EXPECT_EQ(row, expected);
}

TEST_F(AuditEventsTest, GivenConnectionStoresAbsentValuesAsNullAndDetailsDefault) {
  ASSERT_TRUE(register_audit_event_migrations());
  Result<Connection> c = open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  AuditEventInput e = sample_event();
  e.company_id.reset();
  e.project_id.reset();
  e.related_scope_kind.reset();
  e.related_scope_id.reset();
  e.workflow_run_id.reset();
  e.workflow_node_run_id.reset();
  e.details = nullptr;
  // The quote and the SQL in this value come back unchanged only if the writer binds it as a
  // parameter instead of splicing it into the statement.
  e.scope_id = "it's; DROP TABLE audit_events; --";
  // The same input is written twice; two distinct ids below show that every call makes a new one.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(record_audit_event(*c, e));

  Result<Statement> count = c->prepare("SELECT count(DISTINCT id) FROM audit_events");
  // The statement must be stepped onto its row before a column is read.
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 2);
  // Both rows came from the same input, so either one serves for the columns checked here.
  auto row = row_of(*c, "LIMIT 1");
  for (const char* column : {"company_id", "project_id", "related_scope_kind", "related_scope_id",
                             "workflow_run_id", "workflow_node_run_id"}) {
    EXPECT_EQ(row[column], std::nullopt) << column;
  }
  EXPECT_EQ(row["details_json"], "{}");
  EXPECT_EQ(row["scope_id"], e.scope_id);
}

TEST_F(AuditEventsTest, MigrationsCreateTheIndexesAndAddTheProjectColumnOnce) {
  ASSERT_TRUE(register_audit_event_migrations());
  // The second call must succeed and add nothing: the applied list below holds each id once.
  ASSERT_TRUE(register_audit_event_migrations());
  Result<Connection> c = open_app_database();
  ASSERT_TRUE(c);
  Result<std::vector<std::string>> applied = applied_migration_ids(*c);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, (std::vector<std::string>{"0005_audit_events",
                                                "0017_project_id_on_governance_objects"}));
  // SQLite names the indexes it creates by itself "sqlite_autoindex_...", so the prefix filter
  // leaves only the ones the migrations create.
  Result<Statement> indexes = c->prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'audit_events' "
      "AND name LIKE 'idx_%' ORDER BY name");
  ASSERT_TRUE(indexes);
  std::vector<std::string> names;
  while (*indexes->step() == StepResult::kRow) names.push_back(indexes->column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "idx_audit_events_company_project_occurred", "idx_audit_events_event_type",
                       "idx_audit_events_scope", "idx_audit_events_tenant_occurred_at"}));

  // A database whose table already has the column passes the project step unchanged.
  const fs::path other = temp_path() / "other.db";
  Result<Connection> o = open_configured_database(other);
  ASSERT_TRUE(o);
  // The table is made by hand before any migration runs and already holds all 18 columns. SQLite
  // refuses to add a column whose name exists, so the project step has to notice `project_id` and
  // leave it alone.
  ASSERT_TRUE(o->exec(
      "CREATE TABLE audit_events (id TEXT PRIMARY KEY, tenant_id TEXT, company_id TEXT, "
      "project_id TEXT, actor_type TEXT, actor_id TEXT, event_type TEXT, scope_kind TEXT, "
      "scope_id TEXT, related_scope_kind TEXT, related_scope_id TEXT, workflow_run_id TEXT, "
      "workflow_node_run_id TEXT, severity TEXT, message TEXT, details_json TEXT, "
      "occurred_at TEXT, created_at TEXT)"));
  ASSERT_TRUE(apply_app_db_migrations(*o));
  // Still 18: the migrations neither added a second project column nor rebuilt the table with
  // fewer.
  Result<Statement> columns = o->prepare("SELECT count(*) FROM pragma_table_info('audit_events')");
  ASSERT_TRUE(columns && columns->step());
  EXPECT_EQ(columns->column_int64(0), 18);
  EXPECT_TRUE(record_audit_event(*o, sample_event()));
}

TEST_F(AuditEventsTest, FailuresNameTheCause) {
  // A table without the writer's columns.
  const fs::path db = temp_path() / "broken.db";
  Result<Connection> c = Connection::open(db);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE audit_events (id TEXT PRIMARY KEY)"));
  // `id` exists in this table, so `tenant_id` is the first column SQLite misses.
  Status s = record_audit_event(*c, sample_event());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Failed to write audit event: table audit_events has no column "
            "named tenant_id");

  // A read-only database.
  ASSERT_TRUE(register_audit_event_migrations());
  { ASSERT_TRUE(open_app_database()); }
  // The open just above has already created the file and its table; the write therefore gets as
  // far as SQLite's read-only error instead of failing on a missing table.
  Result<Connection> read_only = Connection::open(storage_plane::app_db_path(), true);
  ASSERT_TRUE(read_only);
  s = record_audit_event(*read_only, sample_event());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Failed to write audit event: attempt to write a readonly database");

  // No app.db can be opened: the open's own text comes back.
  fs::remove_all(data_dir());
  // The data folder is emptied and then given a regular file named "state", so no folder of that
  // name can be made there.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "state") << "a file where the folder belongs";
  // The expected text is taken from a direct open instead of being spelled out. Equality shows
  // that the overload with its own connection adds no "Failed to write audit event: " prefix to an
  // open error.
  Result<Connection> open_error = open_app_database();
  ASSERT_FALSE(open_error);
  s = record_audit_event(sample_event());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), open_error.error().text());
}

}  // namespace
}  // namespace nuvra::storage
