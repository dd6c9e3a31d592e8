// The Inbox task record as it crosses the invoke boundary, its checklist items, and the inputs
// of the store's create, update and list operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::inbox {

struct InboxChecklistItem {
  std::string id;
  std::string text;
  bool done = false;
  friend bool operator==(const InboxChecklistItem&, const InboxChecklistItem&) = default;
};
// The store also writes lists under these keys into checklist_json, so renaming one affects rows
// already saved as well as the invoke boundary.
NUVRA_RECORD(InboxChecklistItem, "InboxChecklistItem", field("id", &T::id),
             field("text", &T::text), field("done", &T::done))

struct InboxTask {
  // Has no column: the row mapping leaves it at this default.
  std::uint32_t schema_version = 1;
  std::string id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
  std::string title;
  std::string body;
  std::string status;
  // Derived from `status` each time a row is read and not stored, so a change to `status` alone is
  // enough.
  std::string public_status;
  std::string kind;
  std::string priority;
  std::string source;
  std::optional<std::string> assignee;
  std::optional<std::string> due_at;
  std::optional<std::string> source_session_key;
  // The lookup of open tasks by source and session key only finds tasks where this is absent.
  std::optional<std::string> source_message_id;
  std::vector<InboxChecklistItem> checklist;
  std::optional<std::string> project_id;
  std::optional<std::string> assignee_role_id;
  std::optional<std::string> assignee_display_name;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  std::string created_at;
  std::string updated_at;
  // Absent while the task is live. Archiving sets it and leaves `status` as it was.
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(InboxTask, "InboxTask", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("title", &T::title),
             field("body", &T::body), field("status", &T::status),
             field("publicStatus", &T::public_status), field("kind", &T::kind),
             field("priority", &T::priority), field("source", &T::source),
             field("assignee", &T::assignee), field("dueAt", &T::due_at),
             field("sourceSessionKey", &T::source_session_key),
             field("sourceMessageId", &T::source_message_id), field("checklist", &T::checklist),
             field("projectId", &T::project_id), field("assigneeRoleId", &T::assignee_role_id),
             field("assigneeDisplayName", &T::assignee_display_name),
             field("workflowRunId", &T::workflow_run_id), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct InboxTaskCreate {
  std::string tenant_id;
  // Trimmed before it is stored. It may be blank only when the source is "manual".
  std::string body;
  // Written as both created_by and updated_by.
  std::string acting_user;
  std::optional<std::string> company_id;
  // When absent or blank, the title is derived from the body, or is "New task" if the body is
  // empty too.
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> priority;
  // Absent means "chat". The source also decides whether a checklist is drawn from the body.
  std::optional<std::string> source;
  std::optional<std::string> source_session_key;
  std::optional<std::string> source_message_id;
};

// An absent value keeps what the task has.
struct InboxTaskUpdate {
  std::string task_id;
  std::string acting_user;
  // A blank title keeps the current one, unlike a blank body, which makes the update fail.
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> kind;
  // Lowercased but not trimmed before it is checked against the accepted statuses.
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::string> assignee;
  std::optional<std::string> due_at;
  // A list that is present replaces the stored one as a whole; items are not merged by id.
  std::optional<std::vector<InboxChecklistItem>> checklist;
  std::optional<std::string> assignee_role_id;
  std::optional<std::string> assignee_display_name;
  std::optional<std::string> project_id;
  std::optional<std::string> workflow_run_id;
};

struct InboxTaskListQuery {
  // Compared exactly as given, without lowercasing.
  std::optional<std::string> status;
  // 200 when absent.
  std::optional<std::uint32_t> limit;
  bool include_archived = false;
};

}  // namespace nuvra::domain::inbox
