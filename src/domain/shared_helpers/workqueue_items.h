// The workqueue items of the "clarify" and "running" lanes, made from inbox tasks, company
// roles, role operations entries and workflow run summaries. The caller passes the sources,
// then sorts and groups the items; each producer keeps source order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "domain/inbox/inbox_records.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct WorkqueueItem {
  std::string id;
  std::string stage;
  std::string kind;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> status_label;
  std::optional<std::string> assignee_display_name;
  std::string occurred_at;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::string target_page;
  bool overdue = false;
  friend bool operator==(const WorkqueueItem&, const WorkqueueItem&) = default;
};
NUVRA_RECORD(WorkqueueItem, "WorkqueueItem", field("id", &T::id), field("stage", &T::stage),
             field("kind", &T::kind), field("title", &T::title), field("summary", &T::summary),
             field("statusLabel", &T::status_label),
             field("assigneeDisplayName", &T::assignee_display_name),
             field("occurredAt", &T::occurred_at), field("projectId", &T::project_id),
             field("companyId", &T::company_id), field("targetPage", &T::target_page),
             field("overdue", &T::overdue))

// A role entry of the company operations view.
struct RoleOperationsEntry {
  std::string role_id;
  std::string company_id;
  std::string role_title;
  std::string role_summary;
  std::string scheduler_status;
  std::string updated_at;
  std::optional<std::string> project_id;
  std::optional<std::string> last_skip_reason;
  std::optional<std::string> next_wake_at;
  std::optional<std::string> last_wake_at;
};

// A workflow run as the workqueue and the operations view show it; `status` as stored.
struct WorkflowRunSummary {
  std::string id;
  std::string title;
  std::string status;
  std::string time;
  std::optional<std::string> later_time;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<std::string> summary;
};

// An open inbox task with neither a project nor an assignee role.
bool inbox_task_needs_clarify(const inbox::InboxTask& task);
// A run of the companion board whose status is neither "completed" nor "running".
bool workflow_run_needs_clarify(const WorkflowRunSummary& run);
// True unless the status is exactly "completed", "success", "waiting_approval" or "running".
bool run_needs_clarify(const WorkflowRunSummary& run);
// The stored status as the label, the later time when not empty as the time.
WorkqueueItem failed_run_workqueue_item(const WorkflowRunSummary& run, std::string_view stage,
                                        std::string_view kind);

// Open tasks with neither project nor assignee role, every role, runs neither "completed"
// nor "running".
std::vector<WorkqueueItem> companion_clarify_items(std::span<const inbox::InboxTask> tasks,
                                                   std::span<const company::CompanyRole> roles,
                                                   std::span<const WorkflowRunSummary> runs);
// Tasks "in_progress", then runs "running".
std::vector<WorkqueueItem> companion_running_items(std::span<const inbox::InboxTask> tasks,
                                                   std::span<const WorkflowRunSummary> runs);
// Every role entry, then the runs that need clarifying.
std::vector<WorkqueueItem> operations_clarify_items(std::span<const RoleOperationsEntry> roles,
                                                    std::span<const WorkflowRunSummary> runs);

}  // namespace nuvra::domain::shared_helpers
