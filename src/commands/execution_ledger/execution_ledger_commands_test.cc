// The ledger diagnostics and run detail over a real app.db, and the two commands through the
// invoke table.
#include "commands/execution_ledger/execution_ledger_commands.h"

#include <gtest/gtest.h>

#include "domain/execution_ledger/execution_runs.h"
#include "storage/app_database.h"
#include "testing/commands/command_harness.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::execution_ledger {
namespace {

namespace ledger = domain::execution_ledger;

// Checks the diagnostics and the run detail against rows in app.db, first by calling the readers
// and then through the command harness. The fixture opens one connection, db_; place creates runs
// through the ledger, and exec changes rows by plain SQL to set up the states and times a test
// needs. The commands open app.db themselves, so the harness test also shows that rows written
// through db_ are visible to another connection.
class LedgerDiagnosticsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    db_ = std::move(*c);
  }

  // Creates a queued run and then overwrites its state by SQL, so a state can be set up without
  // walking through the ledger's transitions. A failed ASSERT here leaves only this helper, and
  // the test goes on.
  void place(const std::string& id, ledger::ExecutionRunKind kind, std::string_view state,
             std::optional<std::string> parent = std::nullopt) {
    ledger::NewExecutionRun r;
    r.id = id;
    r.kind = kind;
    r.owner_kind = std::string(ledger::owner_kind_of(kind));
    r.owner_id = "owner-" + id;
    r.parent_run_id = parent;
    // The parent is taken as the root too, which fits only trees of one level, the kind used here.
    if (parent) r.root_run_id = parent;
    r.initial_state = ledger::ExecutionRunState::kQueued;
    // A marker the detail test later searches for, to show that the context stays out of the view.
    r.context = boost::json::object{{"note", "context payload"}};
    auto created = ledger::create_execution_run(db_, r);
    ASSERT_TRUE(created) << created.error().text();
    exec(fmt::format("UPDATE execution_runs SET state = '{}' WHERE id = '{}'", state, id));
  }

  void exec(const std::string& sql) {
    Status s = db_.exec(sql);
    ASSERT_TRUE(s) << s.error().text() << "\n" << sql;
  }

  storage::Connection db_;
};

TEST_F(LedgerDiagnosticsTest, EmptyLedger) {
  auto d = read_execution_diagnostics(db_, now_rfc3339());
  ASSERT_TRUE(d) << d.error().text();
  // The whole text is compared, so this also fixes the field names, their order and null for the
  // absent times.
  EXPECT_EQ(to_json_text(*d),
            R"({"schemaVersion":1,"counts":[],"activeCount":0,"staleLeaseCount":0,)"
            R"("waitingApprovalCount":0,"waitingRetryCount":0,"reconcileRequiredCount":0,)"
            R"("oldestActiveAt":null,"lastRecoveryAt":null,)"
            R"("redaction":"counts_ids_and_states_only"})");
}

TEST_F(LedgerDiagnosticsTest, CountsByKindAndState) {
  place("c1", ledger::ExecutionRunKind::kChat, "running");
  place("c2", ledger::ExecutionRunKind::kChat, "running");
  place("w1", ledger::ExecutionRunKind::kWorkflow, "completed");
  place("w2", ledger::ExecutionRunKind::kWorkflow, "waiting_retry");
  // w2 gets no start time and a creation time older than that of the other runs, so it can only
  // win through the fallback to created_at.
  exec(
      "UPDATE execution_runs SET created_at = '2020-01-01T00:00:00+00:00', started_at = NULL "
      "WHERE id = 'w2'");
  // One value serves both the lease and the query, since two readings of the clock could miss the
  // exact boundary.
  const std::string now = now_rfc3339();
  // A lease that expires exactly now is stale.
  exec(fmt::format("INSERT INTO execution_leases VALUES ('c1', 'w', 1, 'x', 'x', '{}')", now));
  exec(fmt::format("INSERT INTO execution_leases VALUES ('c2', 'w', 1, 'x', 'x', '{}')",
                   format_rfc3339(nuvra::now() + std::chrono::hours(1))));
  auto d = read_execution_diagnostics(db_, now);
  ASSERT_TRUE(d) << d.error().text();
  // Four runs fall into three groups, ordered by kind and then state: chat running 2, workflow
  // completed 1, workflow waiting_retry 1.
  ASSERT_EQ(d->counts.size(), 3u);
  EXPECT_EQ(d->counts[0].kind, "chat");
  EXPECT_EQ(d->counts[0].state, "running");
  EXPECT_EQ(d->counts[0].count, 2);
  EXPECT_EQ(d->counts[1].state, "completed");
  EXPECT_EQ(d->counts[2].state, "waiting_retry");
  EXPECT_EQ(d->active_count, 3);
  EXPECT_EQ(d->waiting_retry_count, 1);
  EXPECT_EQ(d->stale_lease_count, 1);
  // The active run that never started brings its creation time.
  EXPECT_EQ(d->oldest_active_at, "2020-01-01T00:00:00+00:00");
}

TEST_F(LedgerDiagnosticsTest, RunDetailWithParentAndChildren) {
  place("root", ledger::ExecutionRunKind::kWorkflow, "running");
  place("kid-a", ledger::ExecutionRunKind::kWorkflow, "queued", "root");
  place("kid-b", ledger::ExecutionRunKind::kWorkflow, "completed", "root");
  // Moves kid-a behind kid-b although it was created first, which shows that the children come by
  // creation time and not by insertion or id.
  exec("UPDATE execution_runs SET created_at = '2030-01-01T00:00:00+00:00' WHERE id = 'kid-a'");

  auto detail = read_execution_run_detail(db_, "root");
  ASSERT_TRUE(detail && *detail) << (detail ? "" : detail.error().text());
  EXPECT_FALSE((*detail)->parent);
  ASSERT_EQ((*detail)->children.size(), 2u);
  EXPECT_EQ((*detail)->children[0].id, "kid-b");
  EXPECT_EQ((*detail)->children[1].id, "kid-a");
  const std::string text = to_json_text(**detail);
  EXPECT_EQ(text.find("context payload"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("redaction":"identity_scope_state_only"})")) << text;

  auto child = read_execution_run_detail(db_, "kid-a");
  ASSERT_TRUE(child && *child);
  ASSERT_TRUE((*child)->parent);
  EXPECT_EQ((*child)->parent->id, "root");
  EXPECT_EQ((*child)->run.state, "queued");
  EXPECT_EQ((*child)->run.parent_run_id, "root");

  // An unknown run is a success without a value, which the command turns into null.
  auto missing = read_execution_run_detail(db_, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(LedgerDiagnosticsTest, CommandsThroughTheHarness) {
  place("r1", ledger::ExecutionRunKind::kChat, "running");
  testing::CommandHarness harness;
  auto got = harness.call("durable_execution_ledger_run_get", R"({"runId":"r1"})");
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_TRUE(got.json.starts_with(R"({"run":{"id":"r1","kind":"chat",)")) << got.json;
  auto none = harness.call("durable_execution_ledger_run_get", R"({"runId":"x"})");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
  // An absent key fails the reading of the arguments, unlike an unknown id, which succeeds.
  auto bad = harness.call("durable_execution_ledger_run_get", "{}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(),
            "invalid args `runId` for command `durable_execution_ledger_run_get`: command "
            "durable_execution_ledger_run_get missing required key runId");
  auto diagnostics = harness.call("durable_execution_ledger_diagnostics");
  EXPECT_TRUE(diagnostics.ok) << diagnostics.json;
  EXPECT_NE(diagnostics.json.find(R"("counts":[{"kind":"chat","state":"running","count":1}])"),
            std::string::npos)
      << diagnostics.json;
}

}  // namespace
}  // namespace nuvra::commands::execution_ledger
