// The dashboard's work queue: the two short lists, the board's lanes, their order and cut,
// and the reads over the desktop's stores.
#include "commands/dashboard/workqueue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/inbox/inbox_store.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::dashboard {
namespace {

namespace co = domain::company;
namespace wf = domain::workflow;
using domain::inbox::InboxTask;

// The board tests rely on the start time for the order of run cards.
wf::WorkflowRunSummary run(std::string id, std::string status, std::string started) {
  wf::WorkflowRunSummary r;
  r.id = std::move(id);
  r.workflow_id = "wf";
  r.status = std::move(status);
  r.started_at = std::move(started);
  return r;
}

// A mission of one space makes the role at risk, which also shows that blank text counts as
// missing. The fixed update time is no later than any run in the first test, so role cards sink
// below the newer runs.
co::CompanyRole role(std::string id, bool at_risk) {
  co::CompanyRole r;
  r.id = std::move(id);
  r.status = "active";
  r.mission_md = at_risk ? " " : "m";
  r.operating_rules_md = "o";
  r.success_metrics_md = "s";
  r.updated_at = "2026-01-01T00:00:00Z";
  return r;
}

// The fixed update time is a day after the runs of the first test, so task cards lead their lanes.
// Tasks tie with one another and keep their input order.
InboxTask task(std::string id, std::string status, std::optional<std::string> project,
               std::optional<std::string> role_id) {
  InboxTask t;
  t.id = std::move(id);
  t.title = "T " + t.id;
  t.status = std::move(status);
  t.project_id = std::move(project);
  t.assignee_role_id = std::move(role_id);
  t.updated_at = "2026-01-02T00:00:00Z";
  return t;
}

std::vector<std::string> ids(const wf::ExecutionBoardLane& lane) {
  std::vector<std::string> out;
  for (const auto& item : lane.items) out.push_back(item.id);
  return out;
}

TEST(DashboardWorkqueueTest, ShortListsAndTheBoardFromEveryRun) {
  std::vector<co::CompanyRole> roles;
  // Eight roles at risk exceed the limit of six, so the cut shows; the ninth, healthy role must
  // never be picked.
  for (int i = 0; i < 8; ++i) roles.push_back(role("r" + std::to_string(i), true));
  roles.push_back(role("ok", false));
  std::vector<wf::WorkflowRunSummary> runs;
  // The seconds are padded to two digits, so the text order of the start times equals their order
  // in time.
  for (int i = 0; i < 10; ++i)
    runs.push_back(run("f" + std::to_string(i), "failed", fmt::format("2026-01-01T00:00:{:02}Z", i)));
  runs.push_back(run("done", "completed", "2026-01-01T01:00:00Z"));
  runs.push_back(run("legacy", "success", "2026-01-01T02:00:00Z"));  // completed once read
  runs.push_back(run("live", "running", "2026-01-01T03:00:00Z"));
  const std::vector<InboxTask> tasks = {task("loose", "open", std::nullopt, std::nullopt),
                                        task("placed", "open", std::nullopt, "role-1"),
                                        task("busy", "in_progress", "p", std::nullopt),
                                        task("stuck", "blocked", "p", std::nullopt)};
  const DashboardWorkqueue queue =
      build_dashboard_workqueue({}, roles, runs, tasks, *parse_rfc3339("2026-01-03T00:00:00Z"));
  EXPECT_EQ(queue.risk_roles.size(), 6u);
  ASSERT_EQ(queue.failed_runs.size(), 6u);
  // The short list keeps read order and starts with the oldest run, whereas the board shows the
  // newest first.
  EXPECT_EQ(queue.failed_runs[0].id, "f0");
  // The blocked task has no card in any lane but is still among these four.
  EXPECT_EQ(queue.inbox_tasks.size(), 4u);

  ASSERT_EQ(queue.execution_board.size(), 5u);
  const auto& clarify = queue.execution_board[0];
  EXPECT_EQ(clarify.stage, "clarify");
  // One loose task, the six roles given to the board, ten failed runs and the "success" run.
  EXPECT_EQ(clarify.total, 1u + 6u + 10u + 1u);
  // The loose task is from the second of January. Then come the runs by start time: "legacy" at
  // 02:00:00, f9 at 00:00:09 and f8 at 00:00:08. The cut after four hides the other fourteen
  // cards.
  EXPECT_EQ(ids(clarify), (std::vector<std::string>{"inbox:loose", "run:legacy", "run:f9",
                                                    "run:f8"}));
  // The lane follows the stored "success", the label the parsed status.
  EXPECT_EQ(clarify.items[1].status_label, "completed");
  EXPECT_EQ(ids(queue.execution_board[1]), (std::vector<std::string>{"inbox:placed"}));
  // Two kinds of record share this lane; the task's update time is later than the run's start.
  EXPECT_EQ(ids(queue.execution_board[2]), (std::vector<std::string>{"inbox:busy", "run:live"}));
  EXPECT_EQ(queue.execution_board[3].total, 0u);
  EXPECT_EQ(ids(queue.execution_board[4]), (std::vector<std::string>{"run:done"}));
}

// Now lies between the two due times. Both tasks have a project and so land in the "ready" lane at
// index 1, and their equal update times keep "late" first.
TEST(DashboardWorkqueueTest, OverdueOnlyForATaskPastItsDueTime) {
  InboxTask late = task("late", "open", "p", std::nullopt);
  late.due_at = "2026-01-01T00:00:00Z";
  InboxTask later = task("later", "open", "p", std::nullopt);
  later.due_at = "2026-02-01T00:00:00Z";
  const auto board = build_execution_board({}, {}, {}, {late, later},
                                           *parse_rfc3339("2026-01-15T00:00:00Z"));
  ASSERT_EQ(board[1].items.size(), 2u);
  EXPECT_TRUE(board[1].items[0].overdue);
  EXPECT_FALSE(board[1].items[1].overdue);
}

class DashboardWorkqueueReadsTest : public testing::TestEnvironment {
 protected:
  // Migrations are registered after the base set-up and before a test body reads the stores. A
  // fatal failure here makes the test body not run.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(DashboardWorkqueueReadsTest, EmptyStoresGiveFiveEmptyLanes) {
  auto queue = run_dashboard_workqueue();
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_TRUE(queue->approvals.empty());
  ASSERT_EQ(queue->execution_board.size(), 5u);
  for (const auto& lane : queue->execution_board) EXPECT_EQ(lane.total, 0u);
  // Pins the order of the first keys, and that an empty list is written as [] instead of being
  // left out.
  EXPECT_TRUE(to_json_text(*queue).starts_with(R"({"schemaVersion":1,"approvals":[],)"));
}

}  // namespace
}  // namespace nuvra::commands::dashboard

namespace nuvra::commands::dashboard {
namespace {

// Nine completed runs fill the delivered lane: four cards, newest first, counted as nine; the
// other lanes are there, empty, in their fixed order, and the lane writes its own keys.
TEST(WorkBoardLanes, FiveLanesCutToFourCardsCountingAll) {
  std::vector<domain::workflow::WorkflowRunSummary> runs;
  for (int i = 0; i < 9; ++i) {
    domain::workflow::WorkflowRunSummary r;
    r.id = "d" + std::to_string(i);
    r.workflow_id = "wf";
    r.status = "completed";
    // The index is a single digit, 0 to 8, so one leading zero gives valid seconds.
    r.started_at = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
    runs.push_back(std::move(r));
  }
  const auto lanes =
      build_work_board_lanes({}, {}, runs, {}, *parse_rfc3339("2026-01-03T00:00:00Z"));
  std::vector<std::string> keys;
  for (const auto& lane : lanes) keys.push_back(lane.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"clarify", "ready", "running", "approval",
                                            "delivered"}));
  // The first four lanes get no input; "delivered" is at index 4.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lanes[i].count, 0u) << keys[i];
    EXPECT_TRUE(lanes[i].cards.empty()) << keys[i];
  }
  EXPECT_EQ(lanes[4].count, 9u);
  ASSERT_EQ(lanes[4].cards.size(), 4u);
  // Newest first means d8, d7, d6, d5, and the five older runs are only counted.
  EXPECT_EQ(lanes[4].cards[0].id, "run:d8");
  EXPECT_EQ(lanes[4].cards[3].id, "run:d5");
  EXPECT_EQ(to_json_text(lanes[0]), R"({"key":"clarify","cards":[],"count":0})");
}

}  // namespace
}  // namespace nuvra::commands::dashboard
