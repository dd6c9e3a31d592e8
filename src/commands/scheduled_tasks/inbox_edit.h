// Inbox tasks changed from the page, within what each task's source lets the user change, and
// the switches of the inbox automation of trigger triage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/inbox/inbox_records.h"
#include "domain/workflow/neighbour_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

// The `input` argument of `inbox_update_task`.
struct InboxTaskUpdateCommandInput {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::string> assignee;
  std::optional<std::string> due_at;
  std::optional<std::vector<domain::inbox::InboxChecklistItem>> checklist;
  std::optional<std::string> assignee_role_id;
  std::optional<std::string> assignee_display_name;
  std::optional<std::string> project_id;
  std::optional<std::string> workflow_run_id;
};
NUVRA_RECORD(InboxTaskUpdateCommandInput, "InboxTaskUpdateCommandInput", field("id", &T::id),
             field("title", &T::title), field("body", &T::body), field("kind", &T::kind),
             field("status", &T::status), field("priority", &T::priority),
             field("assignee", &T::assignee), field("dueAt", &T::due_at),
             field("checklist", &T::checklist), field("assigneeRoleId", &T::assignee_role_id),
             field("assigneeDisplayName", &T::assignee_display_name),
             field("projectId", &T::project_id), field("workflowRunId", &T::workflow_run_id))

inline constexpr std::string_view kInboxSourceControlled =
    "This item is controlled by its source. Use the linked review, run, or delivery action "
    "instead.";

inline constexpr std::string_view kInboxSourceNotDeletable =
    "This item is controlled by its source and cannot be deleted from Inbox.";

// Sources are compared trimmed and case-sensitively. The user's own: chat, manual and
// triage decisions.
bool is_user_managed_inbox_source(std::string_view source);
// The user's own, connections, the phone companion and the system's own recovery sources;
// every other source controls its items.
bool is_editable_inbox_source(std::string_view source);

// Whether a task of `source` may be moved to `status` by the user.
bool inbox_status_change_allowed(std::string_view source, std::string_view status);

// A status change the task's source does not allow is refused and nothing is written; a blank
// title or body keeps the stored one.
Result<domain::inbox::InboxTask> edit_inbox_task(const InboxTaskUpdateCommandInput& input);

// Archives the task (true, also when it already was); tasks whose source controls them stay.
Result<bool> delete_inbox_task(std::string_view id);

// Kept as sent, with schemaVersion 1 and updatedAt now, written indented; the settings written.
Result<domain::workflow::InboxTriageAutomationSettings> save_inbox_triage_automation_settings(
    domain::workflow::InboxTriageAutomationSettings settings);

Status register_inbox_edit_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::scheduled_tasks
