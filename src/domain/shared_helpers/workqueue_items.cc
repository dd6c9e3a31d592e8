/*
 * Maps four kinds of source record onto one flat item shape and decides, by exact status strings,
 * which tasks and runs enter a lane. Tasks and runs go through small builders, while roles are
 * mapped inline in each clarify producer. The companion producers use run_item, which starts from
 * failed_run_workqueue_item and replaces part of the result; operations_clarify_items takes that
 * result as it is. No state is kept between calls, so the producers can be called in any order.
 */
#include "domain/shared_helpers/workqueue_items.h"

#include "domain/inbox/inbox_text.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

// The "inbox:" prefix keeps task ids apart from "role:" and "run:" ids once the lanes are merged
// into one list.
WorkqueueItem task_item(const inbox::InboxTask& task, std::string_view stage) {
  WorkqueueItem item;
  item.id = "inbox:" + task.id;
  item.stage = std::string(stage);
  item.kind = "inbox_task";
  item.title = task.title;
  item.summary = task.body;
  item.status_label = inbox::normalize_run_status_label(task.status);
  item.assignee_display_name = task.assignee_display_name;
  item.occurred_at = task.updated_at;
  item.project_id = task.project_id;
  item.company_id = task.company_id;
  item.target_page = "inbox";
  // A task without a due date is not overdue; the check on due_at must come first because the date
  // is dereferenced after it.
  item.overdue = task.due_at && workflow_expressions::date_is_before_today(*task.due_at);
  return item;
}

// A companion lane's run: the normalised status and the run's own time, no summary.
WorkqueueItem run_item(const WorkflowRunSummary& run, std::string_view stage,
                       std::string_view kind) {
  // Starts from the shared mapping and then overrides three fields, so a field added to
  // failed_run_workqueue_item reaches the companion lanes as well.
  WorkqueueItem item = failed_run_workqueue_item(run, stage, kind);
  item.summary.reset();
  item.status_label = workflow::parse_workflow_run_status(run.status);
  item.occurred_at = run.time;
  return item;
}

// An empty string counts as absent, which lets the time fallbacks below skip over it.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

bool inbox_task_needs_clarify(const inbox::InboxTask& task) {
  return task.status == "open" && !task.project_id && !task.assignee_role_id;
}

// Differs from run_needs_clarify: here "success" and "waiting_approval" still count as needing
// clarification.
bool workflow_run_needs_clarify(const WorkflowRunSummary& run) {
  return run.status != "completed" && run.status != "running";
}

bool run_needs_clarify(const WorkflowRunSummary& run) {
  return run.status != "completed" && run.status != "success" && run.status != "waiting_approval" &&
         run.status != "running";
}

WorkqueueItem failed_run_workqueue_item(const WorkflowRunSummary& run, std::string_view stage,
                                        std::string_view kind) {
  WorkqueueItem item;
  item.id = "run:" + run.id;
  item.stage = std::string(stage);
  item.kind = std::string(kind);
  item.title = run.title;
  item.summary = run.summary;
  item.status_label = run.status;
  // A later_time of "" falls back to the run's own time, so occurred_at is not blanked by an empty
  // value.
  item.occurred_at = present(run.later_time) ? *run.later_time : run.time;
  item.project_id = run.project_id;
  item.company_id = run.company_id;
  item.target_page = "runs";
  return item;
}

std::vector<WorkqueueItem> companion_clarify_items(std::span<const inbox::InboxTask> tasks,
                                                   std::span<const company::CompanyRole> roles,
                                                   std::span<const WorkflowRunSummary> runs) {
  std::vector<WorkqueueItem> out;
  for (const inbox::InboxTask& task : tasks) {
    if (inbox_task_needs_clarify(task)) {
      out.push_back(task_item(task, "clarify"));
    }
  }
  for (const company::CompanyRole& role : roles) {
    WorkqueueItem item;
    item.id = "role:" + role.id;
    item.stage = "clarify";
    item.kind = "risk_role";
    item.title = role.title;
    item.summary = role.summary;
    item.status_label = role.status;
    item.occurred_at = role.updated_at;
    // The project id is left unset for a company role, unlike the role entries of the operations
    // lane.
    item.company_id = role.company_id;
    item.target_page = "companies";
    out.push_back(std::move(item));
  }
  for (const WorkflowRunSummary& run : runs) {
    if (!workflow_run_needs_clarify(run)) continue;
    WorkqueueItem item = run_item(run, "clarify", "workflow_run_failed");
    // run_item has just cleared the summary; the clarify lane puts it back, while the running lane
    // leaves it out.
    item.summary = run.summary;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<WorkqueueItem> companion_running_items(std::span<const inbox::InboxTask> tasks,
                                                   std::span<const WorkflowRunSummary> runs) {
  std::vector<WorkqueueItem> out;
  for (const inbox::InboxTask& task : tasks) {
    if (task.status == "in_progress") out.push_back(task_item(task, "running"));
  }
  for (const WorkflowRunSummary& run : runs) {
    if (run.status == "running") out.push_back(run_item(run, "running", "workflow_run"));
  }
  return out;
}

std::vector<WorkqueueItem> operations_clarify_items(std::span<const RoleOperationsEntry> roles,
                                                    std::span<const WorkflowRunSummary> runs) {
  std::vector<WorkqueueItem> out;
  for (const RoleOperationsEntry& role : roles) {
    WorkqueueItem item;
    item.id = "role:" + role.role_id;
    item.stage = "clarify";
    item.kind = "risk_role";
    item.title = role.role_title;
    // A skip reason wins as soon as it is set, even when it is the empty string; the role summary
    // is then not consulted.
    if (role.last_skip_reason) {
      item.summary = role.last_skip_reason;
    } else if (!trim(role.role_summary).empty()) {
      // Trimming serves only the blank test. The text is stored as it came, so "  drafts  " keeps
      // its spaces and "   " leaves the summary unset.
      item.summary = role.role_summary;
    }
    item.status_label = role.scheduler_status;
    // The first non-empty value wins: last wake, then next wake, then the update time. With last
    // "" and next "N" the item shows "N"; with both empty it shows updated_at.
    item.occurred_at = present(role.last_wake_at)   ? *role.last_wake_at
                       : present(role.next_wake_at) ? *role.next_wake_at
                                                    : role.updated_at;
    item.project_id = role.project_id;
    item.company_id = role.company_id;
    item.target_page = "companies";
    out.push_back(std::move(item));
  }
  for (const WorkflowRunSummary& run : runs) {
    if (run_needs_clarify(run)) {
      out.push_back(failed_run_workqueue_item(run, "clarify", "workflow_run_failed"));
    }
  }
  return out;
}

}  // namespace nuvra::domain::shared_helpers
