// A database from before the ledger, upgraded, ends with the fresh schema; its runs are linked
// or handed to reconciliation and read back through the ledger. A fresh database has the store's
// indexes and no others, and one of the build that indexed the send count loses that index.
#include "domain/scheduled_tasks/task_schema.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

using storage::first_column_text;

// Tests the migrations by stopping a database at an early step, filling it with old rows and then
// opening it through the normal path. Schemas are compared as text read from sqlite_master, so a
// difference in a table, index or trigger shows up as a differing row. The fixture registers the
// migrations of the whole app, since these steps also need tenant, project and ledger tables.
// Other cases check tenant choice, the exact set of indexes, and the removal of an index left by
// an earlier build.
std::vector<std::string> schema_of(storage::Connection& c) {
  std::vector<std::string> rows;
  auto st = c.prepare(
      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '') FROM "
      "sqlite_master WHERE tbl_name IN ('scheduled_tasks', 'scheduled_task_runs', "
      "'execution_legacy_exemptions', 'chat_v2_business_links') ORDER BY type, name");
  EXPECT_TRUE(st);
  while (st) {
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) break;
    rows.push_back(st->column_text(0));
  }
  return rows;
}

// The list of migrations is shared by the process, so each test clears it before registering and
// again at the end; otherwise one test's steps would still be there for the next.
class TaskSchema : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // The steps before `position`, applied to a database of its own.
  static void apply_before(storage::Connection& c, std::uint32_t position) {
    std::vector<storage::Migration> steps;
    for (const auto& m : storage::app_migrations()) {
      // Strictly less: 540 leaves out the step at 540 itself, so the runs table does not accept
      // 'blocked' yet.
      if (m.position < position) steps.push_back(m);
    }
    // A fatal assertion leaves only this function. The calling test goes on and fails at its next
    // use of the database.
    ASSERT_TRUE(storage::apply_migrations(c, steps));
  }
};

TEST_F(TaskSchema, AnUpgradedDatabaseEndsWithTheFreshSchemaAndItsRunsAreLinked) {
  {
    auto old = storage::open_configured_database(storage_plane::app_db_path());
    ASSERT_TRUE(old) << old.error().text();
    // At this point the runs table has no execution_run_id and no guards, so the rows below can be
    // inserted without a ledger run.
    apply_before(*old, 540);
    // One run for each path: 'running' goes through the paused link to reconciliation, while
    // 'skipped' and 'failed' get finished ledger runs.
    ASSERT_TRUE(old->exec(
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('t1', "
        "'local-default', 'Local', 'local_single_user', 'x', 'x');"
        "INSERT INTO scheduled_tasks (id, title, prompt, schedule_type, schedule_value, "
        "next_run_at, status, target_kind, target_ref, created_at, updated_at) VALUES ('sched_a', "
        "'A', 'p', 'interval', '10', '2026-03-02T10:10:00+00:00', 'active', 'workflow', 'wf-1', "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
        "INSERT INTO scheduled_task_runs (id, task_id, status, backend, started_at, finished_at, "
        "created_at) VALUES "
        "('sched_run_live', 'sched_a', 'running', 'nuvra_local', '2026-01-02T00:00:00+00:00', "
        "NULL, "
        "'2026-01-02T00:00:00+00:00'),"
        "('sched_run_ok', 'sched_a', 'skipped', 'nuvra_local', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:01:00+00:00', '2026-01-01T00:00:00+00:00'),"
        "('sched_run_bad', 'sched_a', 'failed', 'nuvra_local', '2026-01-01T01:00:00+00:00', "
        "'2026-01-01T01:01:00+00:00', '2026-01-01T01:00:00+00:00');"));
  }
  storage::close_idle_connections();
  auto upgraded = storage::open_app_database();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  auto fresh = storage::open_configured_database(temp_path() / "fresh.db");
  ASSERT_TRUE(fresh);
  // Far above the last position of this store, 1343, so all of its steps are applied.
  apply_before(*fresh, 1'000'000);
  EXPECT_EQ(schema_of(*upgraded), schema_of(*fresh));
  // schema_of gives an empty list when its query finds nothing, and two empty lists would pass the
  // comparison above.
  EXPECT_FALSE(schema_of(*fresh).empty());

  // The run caught running waits for a decision; the finished ones are linked as they ended.
  EXPECT_EQ(first_column_text(*upgraded,
                              "SELECT state || '|' || error_code || '|' || workflow_id || '|' || "
                              "tenant_id FROM execution_runs WHERE id = 'sched_run_live'"),
            "reconcile_required|legacy_running_reconcile_required|wf-1|t1");
  EXPECT_EQ(first_column_text(*upgraded,
                              "SELECT status || '|' || error FROM scheduled_task_runs WHERE id = "
                              "'sched_run_live'"),
            "blocked|legacy_running_reconcile_required");
  // A finished run gets a ledger id built from a prefix and its own id, while the run caught in
  // progress shares its id with its ledger run.
  EXPECT_EQ(first_column_text(*upgraded,
                              "SELECT execution_run_id FROM scheduled_task_runs WHERE id = "
                              "'sched_run_ok'"),
            "scheduled-execution-legacy-complete-sched_run_ok");
  auto runs = list_scheduled_task_runs(std::string("sched_a"), 10);
  ASSERT_TRUE(runs) << runs.error().text();
  // Newest start first: the live run of the second day, then the failed one at 01:00, then the one
  // at 00:00.
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].status, "blocked");
  EXPECT_EQ((*runs)[1].status, "failed");
  // Stored as 'skipped', but the back-fill maps that to a completed ledger run, and the list reads
  // it back as success.
  EXPECT_EQ((*runs)[2].status, "success");
  EXPECT_EQ((*runs)[2].finished_at, "2026-01-01T00:01:00+00:00");
  // The rebuilt task table takes the Work Pack target.
  EXPECT_TRUE(upgraded->exec("UPDATE scheduled_tasks SET target_kind = 'work_pack_instance'"));
}

// A run caught running in a project of its own tenant keeps that tenant through the
// reconciliation, and no local tenant is made for it.
TEST_F(TaskSchema, ARunningRunInATenantsProjectMakesNoLocalTenant) {
  {
    auto old = storage::open_configured_database(storage_plane::app_db_path());
    ASSERT_TRUE(old) << old.error().text();
    apply_before(*old, 540);
    // There is no 'local-default' tenant here, so the steps could only get one by creating it.
    // Rows go in parents first, from tenant to run.
    ASSERT_TRUE(old->exec(
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('acme', "
        "'acme', 'Acme', 'team', 'x', 'x');"
        "INSERT INTO users (id, tenant_id, email, display_name, role_kind, created_at, "
        "updated_at) VALUES ('u1', 'acme', 'u@example.test', 'U', 'owner', 'x', 'x');"
        "INSERT INTO companies (id, tenant_id, name, slug, status, created_by, updated_by, "
        "created_at, updated_at) VALUES ('c1', 'acme', 'C', 'c', 'active', 'u1', 'u1', 'x', "
        "'x');"
        "INSERT INTO projects (id, tenant_id, company_id, name, slug, status, created_by, "
        "updated_by, created_at, updated_at) VALUES ('p1', 'acme', 'c1', 'P', 'p', 'active', "
        "'u1', 'u1', 'x', 'x');"
        "INSERT INTO scheduled_tasks (id, title, prompt, schedule_type, schedule_value, status, "
        "target_kind, project_id, company_id, created_at, updated_at) VALUES ('sched_a', 'A', "
        "'p', 'interval', '10', 'active', 'chat', 'p1', 'c1', 'x', 'x');"
        "INSERT INTO scheduled_task_runs (id, task_id, status, backend, started_at, created_at) "
        "VALUES ('sched_run_live', 'sched_a', 'running', 'nuvra_local', "
        "'2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00');"));
  }
  storage::close_idle_connections();
  auto upgraded = storage::open_app_database();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(first_column_text(*upgraded,
                              "SELECT state || '|' || tenant_id || '|' || company_id || '|' || "
                              "project_id FROM execution_runs WHERE id = 'sched_run_live'"),
            "reconcile_required|acme|c1|p1");
  // group_concat would list a second tenant as well, so equality with one id shows that none was
  // added.
  EXPECT_EQ(first_column_text(*upgraded, "SELECT group_concat(id) FROM tenants"), "acme");
}

// The indexes of the two tables other than those of their constraints, sorted by name.
std::vector<std::string> index_names(storage::Connection& c) {
  std::vector<std::string> names;
  // SQLite stores no SQL text for the indexes it makes for PRIMARY KEY and UNIQUE constraints, so
  // the NULL test leaves them out.
  auto st = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name IN "
      "('scheduled_tasks', 'scheduled_task_runs') ORDER BY name");
  EXPECT_TRUE(st);
  while (st) {
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) break;
    names.push_back(st->column_text(0));
  }
  return names;
}

// Compared as a whole list, so the order counts. It follows ORDER BY name, where '_' sorts before
// 's' and puts the runs' indexes ahead of the tasks'.
const std::vector<std::string> kStoreIndexes = {
    "idx_scheduled_task_runs_execution_run_id",
    "idx_scheduled_task_runs_status",
    "idx_scheduled_task_runs_task_schedule_slot",
    "idx_scheduled_task_runs_task_started",
    "idx_scheduled_tasks_scheduler_lock",
    "idx_scheduled_tasks_status_next",
    "idx_scheduled_tasks_target",
};

TEST_F(TaskSchema, AFreshDatabaseHasTheStoresIndexesAndNoOthers) {
  auto fresh = storage::open_configured_database(temp_path() / "fresh.db");
  ASSERT_TRUE(fresh);
  apply_before(*fresh, 1'000'000);
  EXPECT_EQ(index_names(*fresh), kStoreIndexes);
}

// A database of the build that indexed the runs by a key of their output for the daily send
// count: the index goes, the tasks stay.
TEST_F(TaskSchema, TheEarlierSendCountIndexIsDroppedOnUpgrade) {
  // The lambda uses EXPECT because ASSERT cannot be used in a function that returns a value. On
  // failure it hands back an empty record.
  const ScheduledTask task = [] {
    ScheduledTaskCreateInput in;
    in.title = "Daily";
    in.prompt = "Report";
    in.schedule_type = "interval";
    in.schedule_value = "600";
    auto made = create_scheduled_task(in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : ScheduledTask{};
  }();
  storage::close_idle_connections();
  {
    auto old = storage::open_configured_database(storage_plane::app_db_path());
    ASSERT_TRUE(old) << old.error().text();
    // Puts the database back to the earlier state: the drop step is no longer recorded, the old
    // step is, and its index exists.
    ASSERT_TRUE(
        old->exec("DELETE FROM schema_migrations WHERE version = "
                  "'0134_scheduled_task_run_send_count_index_drop';"
                  "INSERT INTO schema_migrations (version) VALUES "
                  "('0133_scheduled_task_run_send_count_index');"
                  "CREATE INDEX idx_scheduled_task_runs_send_count ON scheduled_task_runs(task_id, "
                  "json_extract(output_json, '$.loopContractV1.delivery.status'));"));
    // Shows that the index is really there, eight names in place of seven, so its absence later is
    // the work of the drop step.
    ASSERT_EQ(index_names(*old).size(), kStoreIndexes.size() + 1);
  }
  storage::close_idle_connections();
  storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto upgraded = storage::open_app_database();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(index_names(*upgraded), kStoreIndexes);
  // Loading the task made before the upgrade shows that its row survived.
  EXPECT_TRUE(load_scheduled_task(task.id));
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
