// The Inbox side of scheduled runs: a run's result delivered as a new Inbox task, the general
// `inbox_create_task` and `inbox_list_tasks` bodies, and the one review task a loop escalation
// of a run may have, stored at most once per run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/inbox/inbox_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

// The `input` argument of `inbox_create_task`.
struct InboxTaskCreateCommandInput {
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  std::optional<std::string> priority;
  std::optional<std::string> source;
  std::optional<std::string> source_session_key;
  std::optional<std::string> source_message_id;
  std::optional<std::string> project_id;
  std::optional<std::string> assignee_role_id;
  std::optional<std::string> assignee_display_name;
  std::optional<std::string> workflow_run_id;
};
NUVRA_RECORD(InboxTaskCreateCommandInput, "InboxTaskCreateCommandInput", field("title", &T::title),
             field("body", &T::body), field("kind", &T::kind), field("priority", &T::priority),
             field("source", &T::source), field("sourceSessionKey", &T::source_session_key),
             field("sourceMessageId", &T::source_message_id), field("projectId", &T::project_id),
             field("assigneeRoleId", &T::assignee_role_id),
             field("assigneeDisplayName", &T::assignee_display_name),
             field("workflowRunId", &T::workflow_run_id))

// For the local tenant, its user and its default company; the project, assignee and workflow
// run are set by an update after the task is created.
Result<domain::inbox::InboxTask> create_inbox_task_command(
    const InboxTaskCreateCommandInput& input);

// The body of `scheduled_task_deliver_run_to_inbox`: a new task at every delivery.
Result<domain::inbox::InboxTask> deliver_scheduled_run_to_inbox(std::string_view run_id);

// The inbox as the page lists it: the local tenant made sure of, then the 200 most recently
// updated tasks that are not archived, whatever their tenant.
Result<std::vector<domain::inbox::InboxTask>> list_inbox_tasks_command();

inline constexpr std::string_view kEscalationSource = "scheduled_loop_escalation";

struct ScheduledEscalationRequest {
  std::string tenant_id;
  std::string content;
  std::string created_by;
  std::optional<std::string> company_id;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> priority;
  std::optional<std::string> source;
  std::optional<std::string> source_session_key;
  std::optional<std::string> source_message_id;
};

// One row per tenant, source, session key and message id: a repeat returns the first task
// unchanged.
Result<domain::inbox::InboxTask> create_scheduled_escalation_inbox_task(
    const ScheduledEscalationRequest& request, const std::optional<std::string>& project_id);

}  // namespace nuvra::commands::scheduled_tasks
