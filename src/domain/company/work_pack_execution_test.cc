// Work Pack run start and settlement: idempotent starts, refused starts leave nothing, the
// deliverable receipt of a completed run, settlement keeping what it does not change, and
// processes killed or racing mid-start.
#include "domain/company/work_pack_execution.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_db_test_fixture.h"

namespace nuvra::domain::company {
namespace {

namespace el = execution_ledger;

class WorkPackExecutionTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    testing::TestWorkPackInstance w;
    w.tenant_id = tenant_.tenant_id;
    w.workflow_id = "wf-def";
    ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
  }

  Result<WorkPackExecutionStart> start(WorkPackRunStart s) {
    if (s.instance_id.empty()) s.instance_id = "wpi-1";
    if (s.workflow_run_id.empty()) s.workflow_run_id = "wfr-1";
    return start_work_pack_execution(s, tenant_.tenant_id, std::nullopt, std::nullopt,
                                     std::nullopt);
  }
  std::string count(std::string_view from_where) {
    return scalar(fmt::format("SELECT COUNT(*) FROM {}", from_where));
  }
  std::string error_of(const Result<WorkPackExecutionStart>& r) {
    return r ? "<started>" : r.error().text();
  }
  void expect_nothing_written() {
    EXPECT_EQ(count("work_pack_instance_runs"), "0");
    EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "0");
    EXPECT_EQ(count("execution_receipts"), "0");
  }
};

TEST_F(WorkPackExecutionTest, ARepeatedStartReturnsTheSameRowsAndCreatesNothing) {
  auto first = start({.status = "queued", .run_id = "run-a"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->run.status, "queued");
  EXPECT_EQ(first->execution.state, el::ExecutionRunState::kQueued);
  EXPECT_EQ(first->run.execution_run_id, first->execution.id);
  EXPECT_EQ(first->execution.workflow_id, "wf-def");

  // The repeat brings another error summary: the stored row is what comes back.
  auto second = start({.status = "queued", .run_id = "run-a", .error_summary = "later"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->run, first->run);
  EXPECT_EQ(second->execution.id, first->execution.id);
  EXPECT_EQ(count("work_pack_instance_runs"), "1");
  EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "1");

  auto current = get_work_pack_run("run-a");
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().text());
  EXPECT_EQ((*current)->status, "queued");
}

TEST_F(WorkPackExecutionTest, AnIdWithoutOneGetsAFreshWorkPackRunId) {
  auto started = start({.status = "queued"});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->run.id.starts_with("work-pack-run-")) << started->run.id;
  EXPECT_EQ(started->run.id.size(), std::string("work-pack-run-").size() + 36);
}

TEST_F(WorkPackExecutionTest, AStartThatDisagreesWithTheStoredRunIsRefusedAndUndone) {
  ASSERT_TRUE(start({.status = "queued", .run_id = "run-a"}));
  EXPECT_EQ(error_of(start({.workflow_run_id = "wfr-2", .status = "queued", .run_id = "run-a"})),
            "Work Pack run id already belongs to a different execution owner");
  EXPECT_EQ(error_of(start({.status = "running", .run_id = "run-a"})),
            "Work Pack run id already exists with a different lifecycle: requested=running, "
            "actual=queued");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "queued");
  EXPECT_EQ(count("execution_leases"), "0");
  // Another run id on the same workflow run: the unique index ignores the insert.
  EXPECT_EQ(error_of(start({.status = "queued", .run_id = "run-b"})),
            "Failed to read Work Pack run: Query returned no rows");
  EXPECT_EQ(count("work_pack_instance_runs"), "1");
  EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "1");
}

TEST_F(WorkPackExecutionTest, RefusedFirstStartsLeaveNothingBehind) {
  const struct {
    WorkPackRunStart request;
    const char* error;
  } cases[] = {
      {{.status = "finished", .run_id = "r"},
       "unsupported work_pack domain lifecycle state: finished"},
      {{.instance_id = "wpi-none", .status = "queued", .run_id = "r"},
       "Failed to read Work Pack execution scope: Query returned no rows"},
      {{.status = "success", .run_id = "r", .deliverable_id = "  "},
       "completed Work Pack run requires a persisted deliverable"},
      {{.status = "completed", .run_id = "r"},
       "completed Work Pack run requires a persisted deliverable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(start(c.request)), c.error) << c.request.status;
    expect_nothing_written();
  }
}

TEST_F(WorkPackExecutionTest, ACompletedStartLeavesOneDeliverableReceipt) {
  auto started = start({.status = "success", .run_id = "run-c", .deliverable_id = "del-1"});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->run.status, "success");
  EXPECT_EQ(started->execution.state, el::ExecutionRunState::kCompleted);
  const std::string id = started->execution.id;
  EXPECT_EQ(scalar(fmt::format("SELECT effect_kind || '|' || status || '|' || idempotency_key || "
                               "'|' || external_ref || '|' || summary FROM execution_receipts "
                               "WHERE run_id = '{}'",
                               id)),
            fmt::format("project.deliverable.upsert|succeeded|{}:deliverable|del-1|Work Pack "
                        "deliverable persisted",
                        id));
  auto payload = boost::json::parse(
      scalar(fmt::format("SELECT payload_json FROM execution_receipts WHERE run_id = '{}'", id)));
  EXPECT_EQ(payload, (boost::json::object{{"deliverableId", "del-1"},
                                          {"workflowRunId", "wfr-1"},
                                          {"workPackRunId", "run-c"}}));
  // Repeating the completed start records no second receipt.
  ASSERT_TRUE(start({.status = "success", .run_id = "run-c", .deliverable_id = "del-1"}));
  EXPECT_EQ(count("execution_receipts"), "1");
}

TEST_F(WorkPackExecutionTest, SettlingOnlyTheDeliverableKeepsEverythingElse) {
  ASSERT_TRUE(start({.status = "running",
                     .run_id = "run-s",
                     .inbox_task_id = std::nullopt,
                     .error_summary = "slow",
                     .artifact_manifest = boost::json::object{{"files", 2}},
                     .review = boost::json::object{{"ok", true}}}));
  const std::string before = scalar("SELECT updated_at FROM work_pack_instance_runs");
  advance(std::chrono::seconds(5));
  auto settled = settle_work_pack_run({.run_id = "run-s", .deliverable_id = "del-9"});
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->status, "running");
  EXPECT_EQ(settled->deliverable_id, "del-9");
  EXPECT_EQ(settled->error_summary, "slow");
  EXPECT_EQ(settled->artifact_manifest, boost::json::value(boost::json::object{{"files", 2}}));
  EXPECT_EQ(settled->review_json, boost::json::value(boost::json::object{{"ok", true}}));
  EXPECT_NE(scalar("SELECT updated_at FROM work_pack_instance_runs"), before);
}

TEST_F(WorkPackExecutionTest, ASettlementWithoutANewManifestKeepsUnreadableStoredEvidence) {
  ASSERT_TRUE(start({.status = "running", .run_id = "run-m"}));
  exec(
      "UPDATE work_pack_instance_runs SET artifact_manifest_json = '{\"files\": [1,', "
      "review_json = 'not json'");
  auto settled = settle_work_pack_run({.run_id = "run-m", .error_summary = "noted"});
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_FALSE(settled->artifact_manifest);  // read leniently as null
  EXPECT_EQ(scalar("SELECT artifact_manifest_json FROM work_pack_instance_runs"),
            "{\"files\": [1,");
  EXPECT_EQ(scalar("SELECT review_json FROM work_pack_instance_runs"), "not json");
  // A new manifest replaces it.
  ASSERT_TRUE(settle_work_pack_run(
      {.run_id = "run-m",
       .artifact_manifest = boost::json::object{{"files", boost::json::array{}}}}));
  EXPECT_EQ(scalar("SELECT artifact_manifest_json FROM work_pack_instance_runs"), "{\"files\":[]}");
}

TEST_F(WorkPackExecutionTest, SettlementMovesTheLedgerOrLeavesTheRowUnchanged) {
  ASSERT_TRUE(start({.status = "queued", .run_id = "run-q"}));
  const std::string row_before = scalar(
      "SELECT status || '|' || updated_at || '|' || IFNULL(deliverable_id, '-') FROM "
      "work_pack_instance_runs");
  const struct {
    WorkPackRunSettlement settlement;
    const char* error;
  } refused[] = {
      {{.run_id = "run-q", .status = "completed"},
       "completed Work Pack run requires a persisted deliverable"},
      {{.run_id = "run-q", .status = "halfway"},
       "unsupported work_pack domain lifecycle state: halfway"},
      {{.run_id = "run-none", .status = "running"},
       "Failed to read Work Pack run: Query returned no rows"},
  };
  advance(std::chrono::seconds(1));
  for (const auto& c : refused) {
    auto settled = settle_work_pack_run(c.settlement);
    EXPECT_EQ(settled ? "<settled>" : settled.error().text(), c.error);
    EXPECT_EQ(scalar("SELECT status || '|' || updated_at || '|' || IFNULL(deliverable_id, '-') "
                     "FROM work_pack_instance_runs"),
              row_before);
    EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "queued");
  }
  auto done = settle_work_pack_run({.run_id = "run-q", .status = "done", .deliverable_id = "d"});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "completed");
  EXPECT_EQ(count("execution_receipts WHERE effect_kind = 'project.deliverable.upsert'"), "1");
}

TEST_F(WorkPackExecutionTest, ARunAwaitingReconciliationIsNotSettledByHand) {
  ASSERT_TRUE(start({.status = "running", .run_id = "run-r"}));
  exec("UPDATE execution_runs SET state = 'reconcile_required' WHERE kind = 'work_pack'");
  exec("UPDATE work_pack_instance_runs SET status = 'reconcile_required'");
  auto settled = settle_work_pack_run({.run_id = "run-r", .status = "cancelled"});
  EXPECT_EQ(settled ? "<settled>" : settled.error().text(),
            "Work Pack execution requires manual effect reconciliation");
  EXPECT_EQ(scalar("SELECT status FROM work_pack_instance_runs"), "reconcile_required");
}

// Children that start runs; each answers on a pipe and then exits.
pid_t start_in_child(const std::function<bool()>& body, int* ready_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const char answer = body() ? 'y' : 'n';
    if (::write(fds[1], &answer, 1) != 1) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  *ready_fd = fds[0];
  return pid;
}

// Rounds of a child that runs `body` for its round and is killed after 5 to 35 ms.
void kill_rounds(int rounds, unsigned seed, const std::function<bool(int round)>& body) {
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    int answer_fd = -1;
    const pid_t pid = start_in_child([&] { return body(round); }, &answer_fd);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 30));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(answer_fd);
  }
}

TEST_F(WorkPackExecutionTest, TwoProcessesStartingTheSameRunMakeOneRunAndOneExecution) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto body = [&] {
    char ignored;
    if (::read(go[0], &ignored, 1) != 1) return false;
    return static_cast<bool>(
        start({.status = "success", .run_id = "run-x", .deliverable_id = "d"}));
  };
  int answers[2];
  const pid_t a = start_in_child(body, &answers[0]);
  const pid_t b = start_in_child(body, &answers[1]);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (int fd : answers) {
    char answer = 0;
    EXPECT_EQ(::read(fd, &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(fd);
  }
  ::waitpid(a, nullptr, 0);
  ::waitpid(b, nullptr, 0);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(count("work_pack_instance_runs"), "1");
  EXPECT_EQ(count("execution_runs WHERE kind = 'work_pack'"), "1");
  EXPECT_EQ(count("execution_receipts"), "1");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE kind = 'work_pack'"), "completed");
}

TEST_F(WorkPackExecutionTest, AKilledStarterLeavesWholeRunsOrNone) {
  kill_rounds(12, 7, [&](int round) {
    for (int i = 0; i < 400; ++i) {
      WorkPackRunStart s;
      s.instance_id = "wpi-1";
      s.workflow_run_id = fmt::format("wfr-{}-{}", round, i);
      s.status = "success";
      s.run_id = fmt::format("k-{}-{}", round, i);
      s.deliverable_id = "d";
      if (!start_work_pack_execution(s, tenant_.tenant_id, std::nullopt, std::nullopt,
                                     std::nullopt)) {
        return false;
      }
    }
    return true;
  });
  ASSERT_NE(count("work_pack_instance_runs"), "0");
  // Every run has its completed execution run and exactly one receipt; no execution run or
  // receipt is without its run.
  EXPECT_EQ(count("work_pack_instance_runs r LEFT JOIN execution_runs e ON e.id = "
                  "r.execution_run_id WHERE e.id IS NULL OR e.state != 'completed'"),
            "0");
  EXPECT_EQ(count("execution_runs e WHERE kind = 'work_pack' AND NOT EXISTS (SELECT 1 FROM "
                  "work_pack_instance_runs r WHERE r.execution_run_id = e.id)"),
            "0");
  EXPECT_EQ(count("execution_runs e WHERE kind = 'work_pack' AND (SELECT COUNT(*) FROM "
                  "execution_receipts x WHERE x.run_id = e.id) != 1"),
            "0");
  // The database is whole.
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(WorkPackExecutionTest, AKilledSettlerLeavesEveryRunAgreeingWithItsLedger) {
  kill_rounds(10, 11, [&](int round) {
    for (int i = 0; i < 400; ++i) {
      const std::string id = fmt::format("s-{}-{}", round, i);
      WorkPackRunStart s;
      s.instance_id = "wpi-1";
      s.workflow_run_id = "wfr-" + id;
      s.status = "running";
      s.run_id = id;
      if (!start_work_pack_execution(s, tenant_.tenant_id, std::nullopt, std::nullopt,
                                     std::nullopt)) {
        return false;
      }
      if (!settle_work_pack_run({.run_id = id, .status = "done", .deliverable_id = "d"})) {
        return false;
      }
    }
    return true;
  });
  auto runs = list_work_pack_instance_runs("wpi-1");  // fails on the first run out of step
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_FALSE(runs->empty());
  for (const WorkPackInstanceRun& run : *runs) {
    ASSERT_TRUE(run.status == "running" || run.status == "completed") << run.status;
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM execution_receipts WHERE run_id = '{}'",
                                 *run.execution_run_id)),
              run.status == "completed" ? "1" : "0")
        << run.id;
  }
}

}  // namespace
}  // namespace nuvra::domain::company
