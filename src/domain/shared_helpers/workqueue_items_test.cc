// Which sources become lane items, in which order, and what each item shows.
#include "domain/shared_helpers/workqueue_items.h"

#include <gtest/gtest.h>

#include "domain/inbox/inbox_text.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {
namespace {

// The task has neither project, assignee role nor due date, so with status "open" it qualifies for
// the clarify lane until a test sets one of the first two.
inbox::InboxTask lane_task(std::string id, std::string status) {
  inbox::InboxTask t;
  t.id = std::move(id);
  // Reads t.id rather than the parameter, which has already been moved from.
  t.title = "Task " + t.id;
  t.body = "body";
  t.status = std::move(status);
  t.updated_at = "2026-03-01T00:00:00Z";
  t.company_id = "co";
  return t;
}

// later_time stays unset, so an item takes its time from `time` unless a test sets the later one.
WorkflowRunSummary lane_run(std::string id, std::string status) {
  WorkflowRunSummary r;
  r.id = std::move(id);
  r.title = "Run " + r.id;
  r.status = std::move(status);
  r.time = "2026-03-02T00:00:00Z";
  r.summary = "went wrong";
  return r;
}

// Reduces items to "id/kind" so that one comparison checks selection, order and kind together.
std::vector<std::string> ids(const std::vector<WorkqueueItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id + "/" + i.kind);
  return out;
}

TEST(WorkqueueItemsTest, CompanionLanesFilterTheirSourcesInOrder) {
  // One task per filter rule: "proj" and "role" are open but get routed below, "busy" belongs to
  // the running lane, and "Open" differs from "open" only in case, which is enough to keep it out
  // of both lanes.
  std::vector<inbox::InboxTask> tasks = {
      lane_task("open", "open"),        lane_task("proj", "open"), lane_task("role", "open"),
      lane_task("busy", "in_progress"), lane_task("Open", "Open"), lane_task("done", "done")};
  tasks[1].project_id = "p1";
  tasks[2].assignee_role_id = "r1";
  company::CompanyRole role;
  role.id = "r9";
  role.company_id = "co";
  role.title = "Editor";
  role.summary = "checks";
  role.status = "paused";
  role.updated_at = "2026-03-03T00:00:00Z";
  const std::vector<company::CompanyRole> roles = {role};
  // "waiting_approval" is included because the companion lane treats it as needing clarification,
  // unlike the operations lane.
  const std::vector<WorkflowRunSummary> runs = {
      lane_run("a", "failed"), lane_run("b", "completed"), lane_run("c", "running"),
      lane_run("d", "cancelled"), lane_run("e", "waiting_approval")};

  auto clarify = companion_clarify_items(tasks, roles, runs);
  // The groups follow each other as tasks, roles, runs, and inside each group the source order
  // holds: runs a, d, e stay in sequence although b and c between them drop out.
  EXPECT_EQ(ids(clarify),
            (std::vector<std::string>{"inbox:open/inbox_task", "role:r9/risk_role",
                                      "run:a/workflow_run_failed", "run:d/workflow_run_failed",
                                      "run:e/workflow_run_failed"}));
  // Pins the whole serialised form: camel-case names, the declared field order, and null rather
  // than a missing key for an unset optional.
  EXPECT_EQ(
      to_json_text(clarify[1]),
      R"({"id":"role:r9","stage":"clarify","kind":"risk_role","title":"Editor","summary":"checks","statusLabel":"paused","assigneeDisplayName":null,"occurredAt":"2026-03-03T00:00:00Z","projectId":null,"companyId":"co","targetPage":"companies","overdue":false})");
  // The clarify lane keeps a run's summary; the running lane below expects none for the same kind
  // of source.
  EXPECT_EQ(clarify[2].summary, "went wrong");
  EXPECT_EQ(clarify[2].status_label, "failed");
  EXPECT_EQ(clarify[2].target_page, "runs");

  auto running = companion_running_items(tasks, runs);
  EXPECT_EQ(ids(running),
            (std::vector<std::string>{"inbox:busy/inbox_task", "run:c/workflow_run"}));
  EXPECT_EQ(running[0].stage, "running");
  EXPECT_EQ(running[1].stage, "running");
  EXPECT_FALSE(running[1].summary);
}

TEST(WorkqueueItemsTest, TaskItemsShowStatusAndOverdue) {
  std::vector<inbox::InboxTask> tasks = {lane_task("late", "open"), lane_task("later", "open"),
                                         lane_task("none", "open")};
  // Dates far in the past and far in the future keep the result independent of the day the test
  // runs.
  tasks[0].due_at = "2000-01-01";
  tasks[1].due_at = "2999-01-01";
  tasks[0].assignee_display_name = "Ana";
  auto items = companion_clarify_items(tasks, {}, {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].overdue);
  EXPECT_FALSE(items[1].overdue);
  // A task without a due date must not count as overdue.
  EXPECT_FALSE(items[2].overdue);
  EXPECT_EQ(items[0].assignee_display_name, "Ana");
  EXPECT_EQ(items[0].summary, "body");
  EXPECT_EQ(items[0].occurred_at, "2026-03-01T00:00:00Z");
  EXPECT_EQ(items[0].target_page, "inbox");
  // Compares with the result of the normalising function itself, so the test does not fix which
  // label "open" gets.
  EXPECT_EQ(items[0].status_label, inbox::normalize_run_status_label("open"));
}

TEST(WorkqueueItemsTest, OperationsClarifyLane) {
  RoleOperationsEntry base;
  base.role_id = "r";
  base.company_id = "co";
  base.role_title = "Writer";
  // The surrounding spaces show later that the summary is copied untrimmed.
  base.role_summary = "  drafts  ";
  base.scheduler_status = "idle";
  // Times here are short marks such as "U", "N" and "L". The producer copies them without parsing,
  // so a mark tells which source field was chosen.
  base.updated_at = "U";
  struct Case {
    std::optional<std::string> skip, next, last, summary;
    std::string role_summary, occurred;
  };
  // Columns are skip reason, next wake, last wake, expected summary, role summary and expected
  // time. The second row shows that an empty skip reason still hides the role summary; the third
  // that an empty last wake yields to next wake "N"; the fourth that last wake "L" beats "N" and
  // that a summary of spaces gives none; the fifth that two empty wake times fall back to "U".
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "  drafts  ", "  drafts  ", "U"},
      {"", std::nullopt, std::nullopt, "", "  drafts  ", "U"},
      {"quota", "N", "", "quota", "  drafts  ", "N"},
      {std::nullopt, "N", "L", std::nullopt, "   ", "L"},
      {std::nullopt, "", "", std::nullopt, "", "U"},
  };
  for (const Case& c : cases) {
    RoleOperationsEntry e = base;
    e.last_skip_reason = c.skip;
    e.next_wake_at = c.next;
    e.last_wake_at = c.last;
    e.role_summary = c.role_summary;
    const std::vector<RoleOperationsEntry> roles = {e};
    auto items = operations_clarify_items(roles, {});
    ASSERT_EQ(items.size(), 1u);
    // Every case shares the same id and title, so the role summary is printed to tell which row
    // failed.
    EXPECT_EQ(items[0].summary, c.summary) << c.role_summary;
    EXPECT_EQ(items[0].occurred_at, c.occurred);
    EXPECT_EQ(items[0].status_label, "idle");
    EXPECT_FALSE(items[0].assignee_display_name);
  }

  // The first four statuses are exactly those the operations lane leaves out; "Running" passes the
  // filter because the comparison is case-sensitive.
  std::vector<WorkflowRunSummary> runs = {
      lane_run("a", "completed"), lane_run("b", "success"), lane_run("c", "waiting_approval"),
      lane_run("d", "running"),   lane_run("e", "Running"), lane_run("f", "claimed")};
  // Runs 4 and 5 are the two that survive the filter. One gets a filled later time and the other
  // an empty one, to test both sides of the time choice.
  runs[5].later_time = "LATER";
  runs[4].later_time = "";
  auto items = operations_clarify_items({}, runs);
  EXPECT_EQ(ids(items),
            (std::vector<std::string>{"run:e/workflow_run_failed", "run:f/workflow_run_failed"}));
  // The stored status, not the normalised one.
  EXPECT_EQ(items[0].status_label, "Running");
  // The empty later_time is ignored and the run's own time is used.
  EXPECT_EQ(items[0].occurred_at, "2026-03-02T00:00:00Z");
  EXPECT_EQ(items[1].status_label, "claimed");
  EXPECT_EQ(items[1].occurred_at, "LATER");
  EXPECT_EQ(items[1].summary, "went wrong");
}

TEST(WorkqueueClarifyTest, OnlyOpenUnroutedInboxTasksNeedClarifying) {
  // Only the first row meets all three conditions. The others break one each: wrong case, a
  // trailing space, an assignee role, a project, or another status.
  const struct {
    const char* status;
    std::optional<std::string> project;
    std::optional<std::string> role;
    bool expected;
  } cases[] = {
      {"open", std::nullopt, std::nullopt, true},
      {"Open", std::nullopt, std::nullopt, false},
      {"open ", std::nullopt, std::nullopt, false},
      {"open", std::nullopt, "role-1", false},
      {"open", "project-1", std::nullopt, false},
      {"done", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    inbox::InboxTask task;
    task.status = c.status;
    task.project_id = c.project;
    task.assignee_role_id = c.role;
    EXPECT_EQ(inbox_task_needs_clarify(task), c.expected) << c.status;
  }
}


TEST(WorkqueueClarifyTest, WorkflowRunsOtherThanCompletedOrRunningNeedClarifying) {
  // An empty status counts as needing clarification, since the predicate lists the exceptions and
  // lets everything else through.
  const struct {
    const char* status;
    bool expected;
  } cases[] = {{"failed", true},     {"cancelled", true}, {"Running", true},
               {"", true},           {"completed", false}, {"running", false}};
  for (const auto& c : cases) {
    WorkflowRunSummary run;
    run.status = c.status;
    EXPECT_EQ(workflow_run_needs_clarify(run), c.expected) << c.status;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
