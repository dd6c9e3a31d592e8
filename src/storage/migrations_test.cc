// Tests for the migration registry and runner: list order, recording, failed steps leaving the
// database as it was, registration clashes, and steps run with foreign keys off.
#include "storage/migrations.h"

#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

// Runs small migrations on real SQLite files in temporary folders and checks what they leave: the
// schema, the recorded ids, the rows and the error texts. Some tests hand a list straight to the
// runner; others go through the process-wide registry, which is why it is emptied before and after
// each test. The helpers read whatever database db_ holds, so a test that needs a fresh one per
// case moves it into db_ first. Failures are judged by comparing the state before and after the
// run.
class MigrationsTest : public ::testing::Test {
 protected:
  // The registry outlives a test, so steps left by another test or added by a linked static
  // registrar would join this test's list. A failed assertion here also keeps the test body from
  // running on a database that did not open.
  void SetUp() override {
    reset_app_migrations_for_testing();
    auto opened = open_configured_database(dir_.path() / "app.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
  }
  void TearDown() override { reset_app_migrations_for_testing(); }

  // The whole schema as text, to compare before and after.
  std::string schema() {
    // SQLite stores a NULL sql for the indexes it makes itself for a PRIMARY KEY, and NULL would
    // turn the whole concatenated line into NULL; coalesce keeps such entries visible by type and
    // name. Sorting by name makes the texts comparable whatever the creation order.
    auto s = db_.prepare(
        "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
        "ORDER BY name");
    std::string out;
    while (*s->step() == StepResult::kRow) out += s->column_text(0) + "\n";
    return out;
  }

  // Uses EXPECT because ASSERT returns without a value, which a function with a result cannot do.
  // A failed read is reported and then yields an empty list.
  std::vector<std::string> applied() {
    auto ids = applied_migration_ids(db_);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::string>{};
  }

  // Declared before db_ so that it is destroyed after it: the connection goes first, then the
  // folder holding its file.
  testing::TempDir dir_;
  Connection db_;
};

// Needs the notes table to exist already, and fails if it runs twice because the column would be a
// duplicate.
Status add_note_column(Connection& c) { return c.exec("ALTER TABLE notes ADD COLUMN body TEXT"); }

// Changes the schema before failing, so there is something to roll back. The text carries no step
// id, which lets the test see that the runner adds none.
Status create_then_fail(Connection& c) {
  NUVRA_TRY(c.exec("CREATE TABLE half_done (x)"));
  return fail("创建 inbox_tasks kind 索引失败: disk on fire");
}

// Each step needs the one before it: the second alters the table the first creates, and the third
// fills the column the second adds. Any other order would fail.
TEST_F(MigrationsTest, AppliesInListOrderOnceAndRecordsEachId) {
  const Migration steps[] = {
      {10, "0001_notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY)", nullptr},
      {20, "0002_note_body", "", add_note_column},
      {30, "0003_note_row", "INSERT INTO notes (body) VALUES ('first')", nullptr},
  };
  ASSERT_TRUE(apply_migrations(db_, steps));
  EXPECT_EQ(applied(), (std::vector<std::string>{"0001_notes", "0002_note_body", "0003_note_row"}));
  // A second run must touch nothing: re-running any of these steps would fail or add a row.
  ASSERT_TRUE(apply_migrations(db_, steps));
  // The count tells one run from two: the insert gives no id, so a repeated third step would
  // succeed quietly and leave 2 rows.
  auto rows = db_.prepare("SELECT count(*) FROM notes");
  ASSERT_EQ(*rows->step(), StepResult::kRow);
  EXPECT_EQ(rows->column_int64(0), 1);
}

TEST_F(MigrationsTest, SkipsRecordedIdsEvenWhenTheirStepWouldFail) {
  // The table is made by hand before any run, so the runner has to work with an existing one and
  // honour a row it did not write.
  ASSERT_TRUE(
      db_.exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY NOT NULL, "
               "applied_at TEXT NOT NULL DEFAULT '');"
               "INSERT INTO schema_migrations (version) VALUES ('0001_old')"));
  // The first batch cannot even be parsed, so success proves that it was skipped by its id alone,
  // while the unrecorded second step still ran.
  const Migration steps[] = {
      {10, "0001_old", "THIS IS NOT SQL", nullptr},
      {20, "0002_new", "CREATE TABLE fresh (x)", nullptr},
  };
  ASSERT_TRUE(apply_migrations(db_, steps));
  EXPECT_EQ(applied(), (std::vector<std::string>{"0001_old", "0002_new"}));
}

TEST_F(MigrationsTest, FailedStepLeavesTableAndSchemaAsTheyWere) {
  struct Case {
    const char* name;
    Migration failing;
    std::string expected_error;
  };
  // Both failing steps create half_done successfully before they fail, so a missing rollback would
  // show up in the schema.
  const std::vector<Case> cases = {
      {"SQL batch failing after a first statement",
       {20, "0002_broken", "CREATE TABLE half_done (x); INSERT INTO nope VALUES (1);", nullptr},
       "app.db migration 0002_broken failed: no such table: nope"},
      {"programmatic step keeps its own text",
       {20, "0002_code", "", create_then_fail},
       "创建 inbox_tasks kind 索引失败: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = open_configured_database(dir.path() / "app.db");
    ASSERT_TRUE(opened);
    // schema() and applied() read db_, so the case's own database has to be moved there before
    // they are called.
    db_ = std::move(*opened);
    // A first successful run puts the base table and its recorded id in place, so the later
    // comparison starts from a database that has already been migrated.
    const Migration first[] = {{10, "0001_base", "CREATE TABLE base (x)", nullptr}};
    ASSERT_TRUE(apply_migrations(db_, first));
    const std::string before = schema();
    const std::vector<std::string> ids_before = applied();

    // The list holds a recorded step, the failing one and a valid one behind it. If the run went
    // on after the failure, after_ would appear in the schema and 0003_after among the ids.
    const Migration steps[] = {first[0], c.failing, {30, "0003_after", "CREATE TABLE after_ (x)"}};
    Status status = apply_migrations(db_, steps);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.expected_error);
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(applied(), ids_before);
    // The connection is left outside any transaction and usable.
    EXPECT_TRUE(db_.exec("INSERT INTO base VALUES (1)"));
  }
}

// The higher positions are registered first. Sorted, the list is 10, 950, 951, 1140; in
// registration order the insert at 951 would run before the log table exists and fail.
TEST_F(MigrationsTest, RegisteredStepsRunByPositionNotRegistrationOrder) {
  const Migration later[] = {
      {951, "media_job_recovery_ownership_v1", "INSERT INTO log VALUES ('recovery')", nullptr},
      {1140, "0114_board", "INSERT INTO log VALUES ('0114')", nullptr},
  };
  const Migration earlier[] = {
      {10, "0001_log", "CREATE TABLE log (what TEXT)", nullptr},
      {950, "0095_sync_scope", "INSERT INTO log VALUES ('0095')", nullptr},
  };
  ASSERT_TRUE(register_app_migrations(later));
  ASSERT_TRUE(register_app_migrations(earlier));
  ASSERT_TRUE(register_app_migrations(earlier)) << "registering the same steps again is a no-op";
  ASSERT_TRUE(apply_app_db_migrations(db_));
  EXPECT_EQ(applied(), (std::vector<std::string>{"0001_log", "0095_sync_scope",
                                                 "media_job_recovery_ownership_v1", "0114_board"}));
  // group_concat promises no order by itself, so the inner query feeds it the rows by rowid, which
  // is the order they were inserted in. The step at 10 only creates the table, hence three entries
  // for four ids.
  auto rows =
      db_.prepare("SELECT group_concat(what, ',') FROM (SELECT what FROM log ORDER BY rowid)");
  ASSERT_EQ(*rows->step(), StepResult::kRow);
  EXPECT_EQ(rows->column_text(0), "0095,recovery,0114");
}

TEST_F(MigrationsTest, RegistrationClashesAreRefusedAndStopEveryApply) {
  struct Case {
    const char* name;
    Migration clash;
    const char* error;
  };
  const Migration base[] = {{10, "0001_a", "CREATE TABLE a (x)", nullptr}};
  // Each clash breaks one rule: the first reuses an id at the free position 20, the second a
  // position under a new id, and the rest use the free position 30, so that only their own content
  // can be refused.
  const std::vector<Case> cases = {
      {"same id, other step",
       {20, "0001_a", "CREATE TABLE b (x)", nullptr},
       "app.db migration 0001_a is registered twice with different steps"},
      {"same position",
       {10, "0001_b", "CREATE TABLE b (x)", nullptr},
       "app.db migrations 0001_a and 0001_b share position 10"},
      {"neither SQL nor function",
       {30, "0003_c", "", nullptr},
       "app.db migration 0003_c needs exactly one of an SQL batch and a function"},
      {"both SQL and function",
       {30, "0003_c", "SELECT 1", add_note_column},
       "app.db migration 0003_c needs exactly one of an SQL batch and a function"},
      {"no id", {30, "", "SELECT 1", nullptr}, "app.db migration at position 30 has no id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal sticks to the registry, so without this reset the first case's error would carry
    // over into the next ones.
    reset_app_migrations_for_testing();
    ASSERT_TRUE(register_app_migrations(base));
    const Migration clash[] = {c.clash};
    Status status = register_app_migrations(clash);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
    // The base step is valid and registered, yet applying must fail with the same text as the
    // refused registration.
    Status apply = apply_app_db_migrations(db_);
    ASSERT_FALSE(apply);
    EXPECT_EQ(apply.error().text(), c.error);
  }
}

// A parent table rebuilt under its children: with foreign keys off the children keep their
// rows and references; with them on, dropping the old table deletes its rows first and the
// children's ON DELETE actions fire. Either way the connection has its keys on afterwards.
TEST_F(MigrationsTest, AStepWithForeignKeysOffRebuildsAParentUnderItsChildren) {
  // The old table is dropped before the rename because the name has to be free. The children's
  // REFERENCES clauses name parent throughout, so they fit the new table once it takes that name.
  static constexpr std::string_view kRebuild =
      "CREATE TABLE parent_new (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
      "INSERT INTO parent_new (id) SELECT id FROM parent;"
      "DROP TABLE parent;"
      "ALTER TABLE parent_new RENAME TO parent;";
  // Fails only after the drop and the rename, so the rollback has to bring back the original
  // parent along with its row.
  static constexpr std::string_view kRebuildThenFail =
      "CREATE TABLE parent_new (id TEXT PRIMARY KEY);"
      "INSERT INTO parent_new (id) SELECT id FROM parent;"
      "DROP TABLE parent;"
      "ALTER TABLE parent_new RENAME TO parent;"
      "INSERT INTO nope VALUES (1);";
  struct Case {
    const char* name;
    Migration step;
    const char* error;     // nullptr when the step applies
    const char* children;  // "cascade rows|set-null references" afterwards
  };
  // With keys on, DROP TABLE first deletes p1, which removes o1 by cascade and clears l1's
  // reference: "0|<null>". With keys off both children stay as they were: "1|p1". The failing case
  // expects the same, since its rollback restores the parent.
  const Case kCases[] = {
      {"keys off", {20, "0002_rebuild", kRebuild, nullptr, true}, nullptr, "1|p1"},
      {"keys on", {20, "0002_rebuild", kRebuild}, nullptr, "0|<null>"},
      {"keys off, failing",
       {20, "0002_rebuild", kRebuildThenFail, nullptr, true},
       "app.db migration 0002_rebuild failed: no such table: nope",
       "1|p1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = open_configured_database(dir.path() / "app.db");
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    const Migration first[] = {
        {10, "0001_tables",
         "CREATE TABLE parent (id TEXT PRIMARY KEY);"
         "CREATE TABLE owned (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id) ON DELETE "
         "CASCADE);"
         "CREATE TABLE linked (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id) ON "
         "DELETE SET NULL);"
         "INSERT INTO parent VALUES ('p1');"
         "INSERT INTO owned VALUES ('o1', 'p1');"
         "INSERT INTO linked VALUES ('l1', 'p1');"}};
    // Both steps run in one call, but each in its own transaction, so the tables and rows of the
    // first remain when the second fails.
    const Migration steps[] = {first[0], c.step};
    Status status = apply_migrations(db_, steps);
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
    }
    // A cleared reference is NULL and would make the whole joined text NULL, so it is spelled out
    // as a marker.
    auto rows = db_.prepare(
        "SELECT (SELECT count(*) FROM owned) || '|' || coalesce((SELECT parent_id FROM linked), "
        "'<null>')");
    ASSERT_TRUE(rows);
    ASSERT_EQ(*rows->step(), StepResult::kRow);
    EXPECT_EQ(rows->column_text(0), c.children);
    ASSERT_TRUE(rows->reset());
    // The setting belongs to the connection and is not stored in the file, so it must be asked on
    // the very connection that ran the steps.
    auto keys = db_.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(keys);
    ASSERT_EQ(*keys->step(), StepResult::kRow);
    EXPECT_EQ(keys->column_int64(0), 1);
  }
}

// Compares with a value read beforehand, so nothing depends on the number an emptied list has.
// Registering the same step again must leave the generation alone, since a change would make
// opened paths migrate again for nothing.
TEST_F(MigrationsTest, GenerationGrowsWithEachNewStep) {
  const std::uint64_t start = app_migrations_generation();
  const Migration one[] = {{10, "0001_a", "SELECT 1", nullptr}};
  ASSERT_TRUE(register_app_migrations(one));
  const std::uint64_t after_one = app_migrations_generation();
  EXPECT_GT(after_one, start);
  ASSERT_TRUE(register_app_migrations(one));
  EXPECT_EQ(app_migrations_generation(), after_one);
  EXPECT_EQ(app_migrations().size(), 1u);
}

}  // namespace
}  // namespace nuvra::storage
