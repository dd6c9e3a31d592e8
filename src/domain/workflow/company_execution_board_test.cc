/*
 * Checks the board and the approval breakdown on records built in memory, with no database. One
 * test sends a mix of run statuses, one role and one approval through the builder and looks at
 * lane membership, totals, the cut to four items and the fallbacks for empty times. The other
 * compares the whole breakdown as JSON, which covers both the counts and the order.
 */
#include "domain/workflow/company_execution_board.h"

#include <gtest/gtest.h>

namespace nuvra::domain::workflow {
namespace {

// The finish time is left unset by default, as for a run still under way.
WorkflowRunSummary board_run(std::string id, std::string status,
                             std::optional<std::string> finished = std::nullopt) {
  WorkflowRunSummary r;
  r.id = std::move(id);
  r.workflow_id = "wf-" + r.id;
  r.status = std::move(status);
  r.started_at = "2026-01-01T00:00:00Z";
  r.finished_at = std::move(finished);
  return r;
}

// Joins id and kind, so one comparison covers which items a lane shows, in what order and under
// which kind.
std::vector<std::string> ids(const ExecutionBoardLane& lane) {
  std::vector<std::string> out;
  for (const auto& item : lane.items) out.push_back(item.id + "/" + item.kind);
  return out;
}

TEST(CompanyExecutionBoard, RunsRolesAndApprovalsLandInTheirLanes) {
  // Empty input must still give all five lanes in order, each with a zero total.
  EXPECT_EQ(to_json_text(build_execution_board({}, {}, {}, {})),
            R"([{"stage":"clarify","total":0,"items":[]},{"stage":"ready","total":0,"items":[]},)"
            R"({"stage":"running","total":0,"items":[]},{"stage":"approval","total":0,"items":[]},)"
            R"({"stage":"delivered","total":0,"items":[]}])");

  std::vector<WorkflowRunSummary> runs;
  // Ten running runs exceed the limit of four, so total and list length must differ.
  for (int i = 0; i < 10; ++i) runs.push_back(board_run("r" + std::to_string(i), "running"));
  runs.push_back(board_run("q", "queued"));
  runs.push_back(board_run("f", "failed", ""));
  runs.push_back(board_run("c", "cancelled"));
  // Should appear in no lane; the clarify total of 4 below is made up of the role, q, f and c.
  runs.push_back(board_run("w", "waiting_approval"));
  runs.push_back(board_run("s", "success", "2026-01-02T00:00:00Z"));
  company::RoleSchedulerRow risky;
  risky.role_id = "role-1";
  risky.role_title = "Writer";
  // Spaces only, to tell a blank summary from a real one.
  risky.role_summary = "   ";
  risky.scheduler_status = "blocked";
  risky.updated_at = "2026-01-03";
  risky.next_wake_at = "";
  company::ApprovalRecord approval;
  approval.id = "ap-1";
  approval.status = "pending";
  approval.business_kind = "budget";
  approval.requested_at = "2026-01-04";
  // The same role is passed in both role lists and must show up in both lanes under different
  // kinds.
  const auto lanes = build_execution_board({risky}, {risky}, {approval}, runs);
  ASSERT_EQ(lanes.size(), 5u);
  EXPECT_EQ(lanes[0].total, 4u);
  EXPECT_EQ(ids(lanes[0]),
            (std::vector<std::string>{"role:role-1/risk_role", "run:q/workflow_run_failed",
                                      "run:f/workflow_run_failed", "run:c/workflow_run_failed"}));
  EXPECT_FALSE(lanes[0].items[0].summary);  // a blank role summary is none
  // The last wake is unset and the next one is empty, so the update time is used.
  EXPECT_EQ(lanes[0].items[0].occurred_at, "2026-01-03");
  EXPECT_EQ(lanes[0].items[2].occurred_at, "2026-01-01T00:00:00Z");  // empty finish time
  EXPECT_EQ(lanes[1].items[0].kind, "role_ready");
  EXPECT_EQ(lanes[2].total, 10u);
  // Numbering starts at r0, so r3 is the fourth and last item kept.
  EXPECT_EQ(ids(lanes[2]).back(), "run:r3/workflow_run");
  // No business title is set, so the title comes from the approval's kind label.
  EXPECT_EQ(lanes[3].items[0].title, "Budget approval");
  EXPECT_EQ(lanes[3].items[0].target_page, "approvals");
  EXPECT_EQ(ids(lanes[4]), (std::vector<std::string>{"run:s/workflow_run"}));
  EXPECT_EQ(lanes[4].items[0].occurred_at, "2026-01-02T00:00:00Z");
}

TEST(CompanyExecutionBoard, TheBreakdownOrdersKindsByPendingUrgentAndCount) {
  auto approval = [](std::string kind, std::string status, std::string urgency) {
    company::ApprovalRecord a;
    a.business_kind = std::move(kind);
    a.status = std::move(status);
    a.business_urgency = std::move(urgency);
    return a;
  };
  // hiring and budget tie at two pending, and the one "high" puts hiring first. The empty kind
  // becomes general and leads the rest through its critical approval. deploy and review then tie
  // on all counts, since "High" is not counted as urgent, and fall back to name order.
  const std::vector<company::ApprovalRecord> list = {
      approval("budget", "pending", "normal"), approval("budget", "pending", "normal"),
      approval("hiring", "pending", "high"),   approval("hiring", "pending", "normal"),
      approval("review", "approved", "High"),  approval("deploy", "approved", "normal"),
      approval("", "approved", "critical")};
  EXPECT_EQ(to_json_text(approval_business_breakdown(list)),
            R"([{"kind":"hiring","count":2,"pendingCount":2,"urgentCount":1},)"
            R"({"kind":"budget","count":2,"pendingCount":2,"urgentCount":0},)"
            R"({"kind":"general","count":1,"pendingCount":0,"urgentCount":1},)"
            R"({"kind":"deploy","count":1,"pendingCount":0,"urgentCount":0},)"
            R"({"kind":"review","count":1,"pendingCount":0,"urgentCount":0}])");
}

}  // namespace
}  // namespace nuvra::domain::workflow
