// Work Pack settlement: the lock beside app.db across processes, the recency pages and the
// wrapping cursor, a run's failure listed while the pass goes on, and the scheduled-task
// parent checks.
#include "domain/scheduled_tasks/work_pack_settlement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/roots.h"
#include "testing/files.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace bj = boost::json;
namespace el = domain::execution_ledger;
namespace fs = std::filesystem;

// The Work Pack store's rules as a test double: which runs are due, what settling writes.
class SettlementRules final : public WorkPackSettlementServices {
 public:
  // Ids listed here are reported as not due; while the set is empty, every run is due.
  std::set<std::string> not_due;
  std::set<std::string> failing;
  // Mutable because the interface's methods are const. Ids are added at the due test, before the
  // answer is known, so this shows the scan order and includes runs that turn out not to be due.
  mutable std::vector<std::string> seen;
  mutable std::vector<WorkPackOutcomeHandoff> handed;
  Result<bool> is_due_for_settlement(const WorkPackInstanceRunRow& row) const override {
    seen.push_back(row.id);
    return !not_due.contains(row.id);
  }
  Result<std::optional<bj::value>> load_workflow_run(std::string_view id) const override {
    // An unknown workflow run is a successful result holding nothing, not an error, so the pass
    // itself has to turn it into a failure.
    if (id == "wf-missing") return std::optional<bj::value>();
    return std::optional<bj::value>(bj::object{{"id", id}});
  }
  // The row comes back unchanged and nothing is written to the database, so a second pass in the
  // same test meets the same runs again.
  Result<std::pair<WorkPackInstanceRunRow, bj::value>> settle_work_pack_run(
      const WorkPackInstanceRunRow& row, const bj::value&) const override {
    if (failing.contains(row.id)) return fail("settle failed: " + row.id);
    return std::pair(row, bj::value(bj::object{{"runId", row.id}}));
  }
  Status project_outcome_to_scheduled_task_run(const WorkPackOutcomeHandoff& h) const override {
    handed.push_back(h);
    return ok();
  }
};

class WorkPackSettlementTest : public el::RunFixture {
 protected:
  // The base fixture is set up first because the insert below uses its db_. The instance "inst"
  // must exist before row() adds runs that refer to it.
  void SetUp() override {
    RunFixture::SetUp();
    auto tenant = company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    company::testing::TestWorkPackInstance instance;
    instance.id = "inst";
    instance.tenant_id = tenant->tenant_id;
    ASSERT_TRUE(company::testing::insert_test_work_pack_instance(db_, instance));
  }
  // A failed ASSERT in this void helper ends the helper, not the test that called it.
  void row(const std::string& id, const std::string& status = "running",
           const std::string& updated = "2026-01-01T00:00:00Z",
           std::optional<std::string> workflow_run = std::nullopt) {
    company::testing::TestWorkPackRun r;
    r.id = id;
    r.instance_id = "inst";
    r.status = status;
    r.updated_at = updated;
    r.workflow_run_id = std::move(workflow_run);
    auto made = company::testing::insert_linked_work_pack_run(db_, r);
    ASSERT_TRUE(made) << made.error().text();
  }
  // Zero padding makes the text order of the ids match their numeric order. Timestamps rise with
  // the index (449 gives 00:07:29), so recency order is exactly the reverse of id order. One
  // transaction covers all the inserts.
  void rows(int n) {
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      row(fmt::format("r{:04}", i), "running",
          fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60));
    }
    exec("COMMIT");
  }
  el::ExecutionRunRecord execution(const std::string& id, el::ExecutionRunKind kind,
                                   const std::string& owner_kind, const std::string& owner,
                                   std::optional<std::string> parent = std::nullopt,
                                   std::optional<std::string> root = std::nullopt) {
    el::NewExecutionRun r;
    r.id = id;
    r.kind = kind;
    r.owner_kind = owner_kind;
    r.owner_id = owner;
    r.parent_run_id = parent;
    r.root_run_id = root;
    r.initial_state = el::ExecutionRunState::kQueued;
    auto created = el::create_execution_run(db_, r);
    // EXPECT instead of ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(created) << created.error().text();
    return load(id);
  }
  SettlementRules rules_;
};

TEST_F(WorkPackSettlementTest, TheLockFileLiesBesideAppDb) {
  // Neither "elsewhere" nor "state" is created here, so opening the lock has to create the missing
  // folders.
  const fs::path db = fs::path(data_dir()) / "elsewhere" / "state" / "app.db";
  EXPECT_EQ(settlement_lock_path(db), db.parent_path() / "app.work-pack-settle-write.lock");
  auto lock = open_settlement_lock_file(db);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(fs::is_regular_file(db.parent_path() / "app.work-pack-settle-write.lock"));
}

TEST_F(WorkPackSettlementTest, OneOwnerOfBackgroundSettlement) {
  const fs::path db = fs::path(data_dir()) / "own" / "app.db";
  fs::create_directories(db.parent_path());
  // The file exists with content but nobody holds a lock on it; ownership must depend on the lock,
  // not on the file being there.
  std::ofstream(db.parent_path() / "app.work-pack-settle.lock") << "left by a crash";
  auto first = acquire_settlement_ownership(db);
  // Two layers are tested: the Result says whether the attempt worked, the optional inside it
  // whether the lock was obtained.
  ASSERT_TRUE(first && *first) << (first ? "busy" : first.error().text());
  auto second = acquire_settlement_ownership(db);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // busy
  // Emptying the optional destroys the lock it held, which lets the third attempt succeed.
  first->reset();
  auto third = acquire_settlement_ownership(db);
  EXPECT_TRUE(third && *third);
}

TEST_F(WorkPackSettlementTest, RecencyPagesStopAtTheLimit) {
  // With pages of 200, 450 runs take two full pages and a last one of 50, so both page boundaries
  // are crossed.
  rows(450);
  auto all = settle_work_pack_runs_locked(1000, nullptr, rules_);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->processed, 450u);
  EXPECT_EQ(all->settled.size(), 450u);
  EXPECT_EQ(rules_.seen.front(), "r0449");  // newest first
  // 450 distinct ids show that no run was skipped at a page boundary.
  EXPECT_EQ(std::set<std::string>(rules_.seen.begin(), rules_.seen.end()).size(), 450u);

  rules_.seen.clear();
  // The limit falls inside the second page: 200 runs from the first and 50 from the next.
  auto capped = settle_work_pack_runs_locked(250, nullptr, rules_);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->processed, 250u);
  EXPECT_EQ(rules_.seen.size(), 250u);

  rules_.seen.clear();
  auto none = settle_work_pack_runs_locked(0, nullptr, rules_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->processed, 0u);
  EXPECT_TRUE(rules_.seen.empty());
}

TEST_F(WorkPackSettlementTest, TheCursorAdvancesAndWraps) {
  // Passing the address of an empty optional is not the same as passing nullptr: it selects the
  // scan by id, here from the smallest one. With no runs stored, the cursor stays empty.
  std::optional<std::string> cursor;
  auto empty = settle_work_pack_runs_locked(50, &cursor, rules_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(cursor);
  rows(120);
  auto first = settle_work_pack_runs_locked(50, &cursor, rules_);
  ASSERT_TRUE(first);
  // The cursor holds the last id of the page: fifty runs from r0000 end at r0049.
  EXPECT_EQ(cursor, "r0049");
  EXPECT_EQ(rules_.seen.front(), "r0000");
  rules_.seen.clear();
  // r0119 is the largest id, so nothing follows it and the whole page comes from the wrap to the
  // start.
  cursor = "r0119";
  auto wrapped = settle_work_pack_runs_locked(50, &cursor, rules_);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(rules_.seen.front(), "r0000");
  EXPECT_EQ(rules_.seen.size(), 50u);
  EXPECT_EQ(cursor, "r0049");
  rules_.seen.clear();
  // Twenty runs, r0100 to r0119, follow the cursor. The other thirty come from the start, so r0000
  // is at index 20 and the page ends at r0029.
  cursor = "r0099";
  ASSERT_TRUE(settle_work_pack_runs_locked(50, &cursor, rules_));
  EXPECT_EQ(rules_.seen.front(), "r0100");
  EXPECT_EQ(rules_.seen[20], "r0000");
  EXPECT_EQ(cursor, "r0029");
}

TEST_F(WorkPackSettlementTest, FailuresAreListedAndThePassGoesOn) {
  // Descending timestamps fix the order of the pass as a, b, c, d, which the exact comparison of
  // the failure list relies on.
  row("a", "completed", "2026-01-01T00:00:03Z");
  row("b", "running", "2026-01-01T00:00:02Z", "wf-missing");
  row("c", "running", "2026-01-01T00:00:01Z");
  row("d", "running", "2026-01-01T00:00:00Z");
  rules_.failing = {"a"};
  rules_.not_due = {"d"};
  auto r = settle_work_pack_runs_locked(10, nullptr, rules_);
  ASSERT_TRUE(r) << r.error().text();
  // The two failures arise at different steps: a is refused while being settled, b earlier, when
  // its workflow run is not found. Run c, which comes after both, is still settled.
  EXPECT_EQ(r->failures,
            (std::vector<std::string>{"settle failed: a", "workflow run 不存在: wf-missing"}));
  ASSERT_EQ(r->settled.size(), 1u);
  EXPECT_EQ(r->settled[0].at("runId"), "c");
  EXPECT_EQ(r->processed, 3u);  // a run that is not due counts only when its check fails

  // Without the Work Pack store every due test is refused, run by run.
  auto unwired = settle_work_pack_runs_locked(10, nullptr);
  // Here rules_ is not consulted, so d fails its due test too and the list has four entries
  // instead of two.
  ASSERT_TRUE(unwired);
  EXPECT_EQ(unwired->failures.size(), 4u);
  EXPECT_EQ(unwired->failures[0], "work_pack_settlement_unavailable");
}

TEST_F(WorkPackSettlementTest, ScheduledTaskParentChecks) {
  // Three shapes of execution are built: wp-exec under a scheduled-task parent, lone without a
  // parent, and wp-chat under a parent of another kind. Parents are created before their children.
  execution("st-exec", el::ExecutionRunKind::kScheduledTask, "scheduled_task_run", "st-run-1");
  execution("wp-exec", el::ExecutionRunKind::kWorkPack, "work_pack_instance_run", "w1", "st-exec",
            "st-exec");
  execution("lone", el::ExecutionRunKind::kWorkPack, "work_pack_instance_run", "w2");
  execution("chat-parent", el::ExecutionRunKind::kChat, "chat_run", "c1");
  execution("wp-chat", el::ExecutionRunKind::kWorkPack, "work_pack_instance_run", "w3",
            "chat-parent", "chat-parent");
  // The row is built in memory and passed straight to the projection, so each case varies just the
  // id, status and execution.
  auto projected = [&](std::string id, std::string status, std::optional<std::string> exec_id) {
    WorkPackInstanceRunRow r;
    r.id = id;
    r.status = status;
    r.execution_run_id = exec_id;
    r.deliverable_id = "deliverable-1";
    return project_work_pack_settlement_to_scheduled_task(db_, r, rules_);
  };
  // These three succeed without a handoff: the run has not settled, it has no execution, or its
  // execution has no parent. The empty check on handed further down covers them as well.
  EXPECT_TRUE(projected("w1", "running", "wp-exec"));
  EXPECT_TRUE(projected("w1", "completed", std::nullopt));
  EXPECT_TRUE(projected("w2", "completed", "lone"));
  EXPECT_EQ(projected("w1", "completed", "gone").error().text(),
            "Work Pack execution run missing: gone");
  // The execution exists but belongs to w1, so a row with another id is refused before anything is
  // handed on.
  EXPECT_EQ(projected("other", "completed", "wp-exec").error().text(),
            "Work Pack execution ownership is invalid during settlement");
  EXPECT_EQ(projected("w3", "failed", "wp-chat").error().text(),
            "Scheduled Task execution parent is invalid during settlement");
  // The parent still runs: nothing is handed on.
  EXPECT_TRUE(projected("w1", "completed", "wp-exec"));
  EXPECT_TRUE(rules_.handed.empty());
  // The state is set directly in the table, so the parent counts as completed without going
  // through the ledger's own functions.
  exec("UPDATE execution_runs SET state = 'completed' WHERE id = 'st-exec'");
  // A blocked run is handed on as well, with its status passed through unchanged.
  ASSERT_TRUE(projected("w1", "blocked", "wp-exec"));
  ASSERT_EQ(rules_.handed.size(), 1u);
  // The scheduled run's id is the owner id of the parent execution, not a field of the Work Pack
  // row.
  EXPECT_EQ(rules_.handed[0].scheduled_task_run_id, "st-run-1");
  EXPECT_EQ(rules_.handed[0].parent_execution_run_id, "st-exec");
  EXPECT_EQ(rules_.handed[0].status, "blocked");
  EXPECT_EQ(rules_.handed[0].deliverable_id, "deliverable-1");
}

TEST_F(WorkPackSettlementTest, ASecondProcessWaitsForTheLock) {
  const fs::path db = storage_plane::app_db_path();
  const fs::path marker = fs::path(data_dir()) / "child-locked";
  // The lock is taken before the fork, so the child cannot get in first.
  auto held = open_settlement_lock_file(db);
  ASSERT_TRUE(held);
  // The pipe lets the child report that it has closed its inherited handle and is about to ask for
  // the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The inherited handle shares the parent's lock; this process must not hold it.
    held->close();
    (void)!::write(ready[1], "x", 1);
    // This call blocks until the parent closes its handle.
    auto lock = open_settlement_lock_file(db);
    // The marker is written once the lock is held. The temporary stream is closed at the end of
    // the statement, so the file is complete before _exit, which flushes no streams.
    if (lock) std::ofstream(marker) << "locked";
    ::_exit(lock ? 0 : 1);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::usleep(200 * 1000);
  // However slow the child is, it cannot hold the lock while this process does.
  EXPECT_FALSE(fs::exists(marker));
  // This must come before waitpid; otherwise the child would wait for the lock and the parent for
  // the child, forever.
  held->close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
