/*
 * Turns approvals, company roles, workflow runs and Inbox tasks into the dashboard's short lists
 * and a five-lane board. run_dashboard_workqueue reads the stores and hands the results to
 * build_dashboard_workqueue, which picks the roles at risk and the failed runs and then calls
 * build_execution_board. That function makes one card per record, drops it into a lane's vector,
 * and leaves sorting, counting and cutting to lane(). build_work_board_lanes reuses the same board
 * under other field names. Apart from the reads, the builders depend only on their arguments, the
 * clock included.
 */
#include "commands/dashboard/workqueue.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/dashboard/dashboard.h"
#include "domain/company/company_service.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/run_records.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::commands::dashboard {
namespace {

namespace co = domain::company;
namespace wf = domain::workflow;
using domain::inbox::InboxTask;

constexpr std::size_t kShownCards = 4;
// Caps the role list and the failed-run list separately. The board gets the capped roles but every
// run, so at most six role cards reach it from the work queue.
constexpr std::size_t kListed = 6;

wf::ExecutionBoardItem task_card(const InboxTask& task, std::string stage, Timestamp now) {
  wf::ExecutionBoardItem card;
  // The prefix keeps ids apart where one lane mixes tasks, roles and runs.
  card.id = "inbox:" + task.id;
  card.stage = std::move(stage);
  card.kind = "inbox_task";
  card.title = task.title;
  if (!is_blank(task.body)) card.summary = task.body;
  card.status_label = task.status;
  card.assignee_display_name = task.assignee_display_name ? task.assignee_display_name
                                                          : task.assignee;
  card.occurred_at = task.updated_at;
  card.project_id = task.project_id;
  card.company_id = task.company_id;
  card.target_page = "inbox";
  // A due time that does not parse leaves the card not overdue, and so does one exactly equal to
  // now.
  if (task.due_at) {
    auto due = parse_rfc3339(*task.due_at);
    card.overdue = due && *due < now;
  }
  return card;
}

wf::ExecutionBoardItem role_card(const co::CompanyRole& role) {
  wf::ExecutionBoardItem card;
  card.id = "role:" + role.id;
  card.stage = "clarify";
  card.kind = "risk_role";
  card.title = role.title;
  if (!is_blank(role.summary)) card.summary = role.summary;
  card.status_label = role.status;
  card.occurred_at = role.updated_at;
  card.company_id = role.company_id;
  card.target_page = "companies";
  return card;
}

wf::ExecutionBoardLane lane(std::string stage, std::vector<wf::ExecutionBoardItem> cards) {
  // Times are compared as stored, without parsing. Cards with equal times keep the order in which
  // they were added, which in "clarify" is tasks, then roles, then runs.
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) {
    return a.occurred_at > b.occurred_at;
  });
  wf::ExecutionBoardLane out;
  out.stage = std::move(stage);
  // Must be taken before the cut: 18 cards give a total of 18 with four items.
  out.total = static_cast<std::uint32_t>(cards.size());
  if (cards.size() > kShownCards) cards.resize(kShownCards);
  out.items = std::move(cards);
  return out;
}

}  // namespace

std::vector<wf::ExecutionBoardLane> build_execution_board(
    const std::vector<co::ApprovalRecord>& approvals, const std::vector<co::CompanyRole>& risk_roles,
    const std::vector<wf::WorkflowRunSummary>& runs, const std::vector<InboxTask>& tasks,
    Timestamp now) {
  std::vector<wf::ExecutionBoardItem> clarify, ready, running, approval, delivered;
  // Tasks with a status other than "open" or "in_progress" get no card, though they stay in the
  // queue's own task list.
  for (const InboxTask& task : tasks) {
    if (task.status == "open") {
      // Either a project or an assigned role is enough to make an open task "ready"; with neither
      // it still needs clarifying.
      const bool placed = task.project_id.has_value() || task.assignee_role_id.has_value();
      (placed ? ready : clarify).push_back(task_card(task, placed ? "ready" : "clarify", now));
    } else if (task.status == "in_progress") {
      running.push_back(task_card(task, "running", now));
    }
  }
  // No risk test is made here, so the caller decides which roles become cards.
  for (const co::CompanyRole& role : risk_roles) clarify.push_back(role_card(role));
  for (const wf::WorkflowRunSummary& run : runs) {
    if (run.status == "running") {
      running.push_back(wf::run_board_item(run, "running", "workflow_run"));
    } else if (run.status == "completed") {
      delivered.push_back(wf::run_board_item(run, "delivered", "workflow_run"));
    } else {
      // Takes every other stored status, older spellings too. A run stored as "success" lands
      // here, while its label below shows the parsed status "completed".
      wf::ExecutionBoardItem card = wf::run_board_item(run, "clarify", "workflow_run_failed");
      card.status_label = wf::parse_workflow_run_status(run.status);
      clarify.push_back(std::move(card));
    }
  }
  for (const co::ApprovalRecord& a : approvals) approval.push_back(wf::approval_board_item(a));
  // Readers find lanes by position as well as by name, so this order is part of the result.
  std::vector<wf::ExecutionBoardLane> lanes;
  lanes.push_back(lane("clarify", std::move(clarify)));
  lanes.push_back(lane("ready", std::move(ready)));
  lanes.push_back(lane("running", std::move(running)));
  lanes.push_back(lane("approval", std::move(approval)));
  lanes.push_back(lane("delivered", std::move(delivered)));
  return lanes;
}

DashboardWorkqueue build_dashboard_workqueue(const std::vector<co::ApprovalRecord>& approvals,
                                             const std::vector<co::CompanyRole>& roles,
                                             const std::vector<wf::WorkflowRunSummary>& runs,
                                             std::vector<InboxTask> tasks, Timestamp now) {
  DashboardWorkqueue queue;
  for (const co::CompanyRole& role : roles) {
    if (queue.risk_roles.size() == kListed) break;
    if (role_is_at_risk({role.status, role.mission_md, role.operating_rules_md,
                         role.success_metrics_md}))
      queue.risk_roles.push_back(role);
  }
  for (const wf::WorkflowRunSummary& run : runs) {
    if (queue.failed_runs.size() == kListed) break;
    // Uses the parsed status, unlike the board: a "success" run is not listed as failed even
    // though its card sits in "clarify".
    const std::string status = wf::parse_workflow_run_status(run.status);
    if (status != "completed" && status != "running") queue.failed_runs.push_back(run);
  }
  // Needs risk_roles already filled, and must come before tasks is moved into the queue below.
  queue.execution_board = build_execution_board(approvals, queue.risk_roles, runs, tasks, now);
  for (const co::ApprovalRecord& a : approvals) queue.approvals.push_back(co::approval_record_json(a));
  queue.inbox_tasks = std::move(tasks);
  return queue;
}

Result<DashboardWorkqueue> run_dashboard_workqueue() {
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  // The first two readers hold tenant by reference, so it has to outlive them; all three results
  // are collected before any error returns.
  auto approvals = start_read([&] { return read_approval_records(tenant.tenant_id, "pending", 20); });
  auto roles = start_read([&] { return read_company_roles(tenant.tenant_id); });
  auto runs = start_read([] { return read_first_workflow_runs(); });
  auto approval_result = approvals.get();
  auto role_result = roles.get();
  auto run_result = runs.get();
  // The Inbox read comes after the other three, and even when one of them failed.
  auto task_result = domain::inbox::list_open_work_queue_tasks(12);
  if (!task_result) return fail(task_result.error());
  if (!approval_result) return fail(approval_result.error());
  if (!role_result) return fail(role_result.error());
  if (!run_result) return fail(run_result.error());
  return build_dashboard_workqueue(*approval_result, *role_result, *run_result,
                                   std::move(*task_result), now());
}

std::vector<WorkBoardLane> build_work_board_lanes(
    const std::vector<domain::company::ApprovalRecord>& approvals,
    const std::vector<domain::company::CompanyRole>& roles,
    const std::vector<domain::workflow::WorkflowRunSummary>& runs,
    const std::vector<domain::inbox::InboxTask>& tasks, Timestamp now) {
  std::vector<WorkBoardLane> lanes;
  for (auto& lane : build_execution_board(approvals, roles, runs, tasks, now)) {
    // The count is the lane's total from before the cut, so it can exceed the number of cards.
    lanes.push_back({std::move(lane.stage), std::move(lane.items), lane.total});
  }
  return lanes;
}

}  // namespace nuvra::commands::dashboard
