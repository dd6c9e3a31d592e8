// Tests for the local data reset: category names and tables, the table test, and the reset
// transaction with its execution-ledger pruning and all-or-nothing failure.
#include "storage/data_reset.h"

#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

TEST(DataResetCategoryTest, Normalisation) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"skills", "capability_runtime"},
      {"workflows", "capability_runtime"},
      {"role_templates", "capability_runtime"},
      {"org_data", "workspace_data"},
      {"audit_logs", "ops_audit"},
      {"chat_runtime", "chat_runtime"},
      {"Skills", "Skills"},
      {" skills", " skills"},
      {"", ""},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(normalize_data_reset_category(given), expected) << given;
  }
}

TEST(DataResetCategoryTest, TablesPerCategory) {
  using List = std::vector<std::string_view>;
  EXPECT_EQ(data_reset_category_tables("ops_audit"), List{"audit_events"});
  EXPECT_EQ(data_reset_category_tables("audit_logs"), List{"audit_events"});
  EXPECT_EQ(data_reset_category_tables("artifact_delivery"),
            (List{"deliverable_source_refs", "deliverables", "live_artifact_versions",
                  "live_artifact_refresh_runs", "live_artifacts"}));
  const List capability = {"capability_run_events", "capability_runs", "media_jobs",
                           "scheduled_task_runs",   "scheduled_tasks", "template_import_jobs",
                           "role_templates"};
  EXPECT_EQ(data_reset_category_tables("capability_runtime"), capability);
  EXPECT_EQ(data_reset_category_tables("skills"), capability);

  List chat = data_reset_category_tables("chat_runtime");
  ASSERT_EQ(chat.size(), 11u);
  EXPECT_EQ(chat.front(), "chat_messages");
  EXPECT_EQ(chat[9], "chat_runs");
  EXPECT_EQ(chat[10], "chat_threads");
  List workspace = data_reset_category_tables("org_data");
  ASSERT_EQ(workspace.size(), 20u);
  EXPECT_EQ(workspace.front(), "work_pack_assignment_operations");
  EXPECT_EQ(workspace.back(), "companies");

  EXPECT_TRUE(data_reset_category_tables("unknown").empty());
  EXPECT_TRUE(data_reset_category_tables("").empty());
}

class DataResetTest : public AppDbTest {
 protected:
  std::string text(std::string_view sql) {
    auto s = db_.prepare(sql);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return {};
    auto r = s->step();
    EXPECT_TRUE(r && *r == StepResult::kRow) << sql;
    return s->column_is_null(0) ? "NULL" : s->column_text(0);
  }

  // A small ledger: runs, two child tables, legacy exemptions and two owner tables.
  void create_ledger() {
    exec(
        "CREATE TABLE execution_runs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
        "root_run_id TEXT NOT NULL, parent_run_id TEXT REFERENCES execution_runs(id));"
        "CREATE TABLE execution_events (id TEXT PRIMARY KEY, run_id TEXT REFERENCES "
        "execution_runs(id));"
        "CREATE TABLE execution_steps (id TEXT PRIMARY KEY, run_id TEXT REFERENCES "
        "execution_runs(id));"
        "CREATE TABLE execution_legacy_exemptions (id TEXT PRIMARY KEY, domain_kind TEXT);"
        "CREATE TABLE chat_threads (id TEXT PRIMARY KEY);"
        "CREATE TABLE chat_runs (run_id TEXT PRIMARY KEY, thread_id TEXT REFERENCES "
        "chat_threads(id), execution_run_id TEXT);"
        "CREATE TABLE chat_messages (id TEXT PRIMARY KEY, run_id TEXT REFERENCES "
        "chat_runs(run_id));"
        "CREATE TABLE capability_runs (id TEXT PRIMARY KEY, execution_run_id TEXT);");
  }
};

TEST_F(DataResetTest, TableExistsOnlyForTables) {
  exec("CREATE TABLE present (v TEXT); CREATE VIEW a_view AS SELECT 1;");
  EXPECT_TRUE(data_reset_table_exists(db_, "present"));
  EXPECT_FALSE(data_reset_table_exists(db_, "absent"));
  EXPECT_FALSE(data_reset_table_exists(db_, "a_view"));
  EXPECT_FALSE(data_reset_table_exists(db_, "present' OR '1'='1"));
  Connection closed;
  EXPECT_FALSE(data_reset_table_exists(closed, "present"));
}

TEST_F(DataResetTest, EmptiesListedTablesThatExistAndSkipsTheRest) {
  exec(
      "CREATE TABLE audit_events (id TEXT); INSERT INTO audit_events VALUES ('1'), ('2');"
      "CREATE TABLE \"odd\"\"table\" (id TEXT); INSERT INTO \"odd\"\"table\" VALUES ('x');"
      "CREATE TABLE untouched (id TEXT); INSERT INTO untouched VALUES ('y');");
  const std::vector<std::string_view> tables = {"audit_events", "missing_table", "odd\"table"};
  auto deleted = reset_local_data("ops_audit", tables);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM \"odd\"\"table\""), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM untouched"), 1);
}

TEST_F(DataResetTest, EmptyListDoesNotOpenTheDatabase) {
  // A data directory that cannot exist: opening would fail.
  testing::ScopedEnv env;
  env.set("NUVRA_DATA_DIR", "/proc/no-such-place/data");
  auto deleted = reset_local_data("chat_runtime", std::span<const std::string_view>{});
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 0);
}

TEST_F(DataResetTest, ChatResetRemovesOwnerlessChatRunsWithTheirLedgerRows) {
  create_ledger();
  exec(
      "INSERT INTO chat_threads VALUES ('t1');"
      "INSERT INTO chat_runs VALUES ('c1', 't1', 'run-chat');"
      "INSERT INTO chat_messages VALUES ('m1', 'c1'), ('m2', 'c1');"
      "INSERT INTO execution_runs VALUES ('run-chat', 'chat', 'run-chat', NULL), "
      "('run-cap', 'capability', 'run-cap', NULL);"
      "INSERT INTO capability_runs VALUES ('k1', 'run-cap');"
      "INSERT INTO execution_events VALUES ('e1', 'run-chat'), ('e2', 'run-chat'), "
      "('e3', 'run-cap');"
      "INSERT INTO execution_steps VALUES ('s1', 'run-chat');"
      "INSERT INTO execution_legacy_exemptions VALUES ('x1', 'chat'), ('x2', 'capability');");
  const std::vector<std::string_view> tables = {"chat_messages", "chat_runs", "chat_threads"};
  auto deleted = reset_local_data(db_, "chat_runtime", tables);
  ASSERT_TRUE(deleted) << deleted.error().text();
  // exemption 1 + chat_runs 1 + events 2 + steps 1 + runs 1 + messages 2 + threads 1.
  EXPECT_EQ(*deleted, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs"), 1);
  EXPECT_EQ(text("SELECT id FROM execution_runs"), "run-cap");
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events"), 1);
  EXPECT_EQ(text("SELECT domain_kind FROM execution_legacy_exemptions"), "capability");
  EXPECT_EQ(count("SELECT COUNT(*) FROM capability_runs"), 1);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(data_reset_table_exists(db_, "execution_reset_doomed"));
}

TEST_F(DataResetTest, SurvivingChildOfADoomedWorkflowBecomesItsOwnRoot) {
  create_ledger();
  // wf (workflow, no parent) -> cap (owner removed) and chat (owner kept) -> sub (chat, kept)
  // -> wf2 (workflow under a surviving run). other-wf has a surviving chat parent.
  exec(
      "INSERT INTO chat_threads VALUES ('t1');"
      "INSERT INTO chat_runs VALUES ('c1', 't1', 'chat'), ('c2', 't1', 'sub'), "
      "('c3', 't1', 'keeper');"
      "INSERT INTO capability_runs VALUES ('k1', 'cap');"
      "INSERT INTO execution_runs VALUES "
      "('wf', 'workflow', 'wf', NULL), "
      "('cap', 'capability', 'wf', 'wf'), "
      "('chat', 'chat', 'wf', 'wf'), "
      "('sub', 'chat', 'wf', 'chat'), "
      "('wf2', 'workflow', 'wf', 'sub'), "
      "('keeper', 'chat', 'keeper', NULL), "
      "('other-wf', 'workflow', 'keeper', 'keeper');");
  const std::vector<std::string_view> tables = {"capability_runs"};
  auto deleted = reset_local_data(db_, "workflows", tables);
  ASSERT_TRUE(deleted) << deleted.error().text();
  // capability_runs 1 + runs wf and cap.
  EXPECT_EQ(*deleted, 3);

  struct Case {
    std::string_view id;
    std::string_view root;
    std::string_view parent;
  };
  const std::vector<Case> cases = {
      {"chat", "chat", "NULL"},     {"sub", "chat", "chat"},          {"wf2", "chat", "sub"},
      {"keeper", "keeper", "NULL"}, {"other-wf", "keeper", "keeper"},
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs"), static_cast<std::int64_t>(cases.size()));
  for (const Case& c : cases) {
    EXPECT_EQ(text(fmt::format("SELECT root_run_id FROM execution_runs WHERE id = '{}'", c.id)),
              c.root)
        << c.id;
    EXPECT_EQ(text(fmt::format("SELECT parent_run_id FROM execution_runs WHERE id = '{}'", c.id)),
              c.parent)
        << c.id;
  }
}

TEST_F(DataResetTest, AFailingTableLeavesEverythingAsItWas) {
  create_ledger();
  exec(
      "INSERT INTO chat_threads VALUES ('t1');"
      "INSERT INTO chat_runs VALUES ('c1', 't1', 'run-chat');"
      "INSERT INTO chat_messages VALUES ('m1', 'c1');"
      "INSERT INTO execution_runs VALUES ('run-chat', 'chat', 'run-chat', NULL);"
      "INSERT INTO execution_events VALUES ('e1', 'run-chat');"
      "CREATE TRIGGER refuse_thread_delete BEFORE DELETE ON chat_threads "
      "BEGIN SELECT RAISE(ABORT, 'threads are pinned'); END;");
  const std::vector<std::string_view> tables = {"chat_messages", "chat_runs", "chat_threads"};
  auto deleted = reset_local_data(db_, "chat_runtime", tables);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "清除表 chat_threads 失败: threads are pinned");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events"), 1);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(data_reset_table_exists(db_, "execution_reset_doomed"));
}

}  // namespace
}  // namespace nuvra::storage
