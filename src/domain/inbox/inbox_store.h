// The Inbox tasks store over `inbox_tasks`: read one, list, create, update and archive. Each
// operation opens its own connection and runs without a transaction; reads and updates address
// a task by id alone, whatever its tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/inbox/inbox_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::inbox {

// The columns every read selects, in the order of the record's sources.
inline constexpr std::string_view kInboxTaskColumns =
    "id, title, body, status, source, created_at, updated_at, kind, priority, assignee, due_at, "
    "source_session_key, source_message_id, checklist_json, tenant_id, company_id, project_id, "
    "assignee_role_id, assignee_display_name, workflow_run_id, created_by, updated_by, "
    "archived_at";

// Marks a live task that is not finished "done" by that actor; whether a row changed, or
// "failed to close inbox task: <cause>".
Result<bool> close_inbox_task(storage::Connection& c, std::string_view id,
                              std::string_view updated_by);
// Ids of the live tasks of a source and session key that carry no source message id and are
// not done, failed or canceled, newest first: the hand-offs a personal agent keeps open. Errors
// "failed to prepare inbox lookup: ", "failed to query inbox lookup: " or "failed to read inbox
// lookup: " and the cause.
Result<std::vector<std::string>> find_open_inbox_tasks_by_source(storage::Connection& c,
                                                                 std::string_view source,
                                                                 std::string_view session_key);
// The newest of them, on a connection of its own.
Result<std::optional<std::string>> find_open_personal_inbox_task(std::string_view source,
                                                                 std::string_view session_key);
// Archived or not. "Failed to query inbox task: <cause>" also for a missing id.
Result<InboxTask> get_inbox_task(std::string_view id);
// Newest update first; 200 without a limit.
Result<std::vector<InboxTask>> list_inbox_tasks(const InboxTaskListQuery& query);
// The work queue: live tasks that are open, in progress, waiting for approval, blocked or
// failed; overdue ones first, then newest update first. Errors "准备工作队列查询失败: ",
// "查询工作队列失败: " or "读取工作队列失败: " and the cause.
Result<std::vector<InboxTask>> list_open_work_queue_tasks(std::int64_t limit);
Result<InboxTask> create_inbox_task(const InboxTaskCreate& input);
Result<InboxTask> update_inbox_task(const InboxTaskUpdate& input);
// "Task not found or already archived" when no live task has the id.
Result<InboxTask> archive_inbox_task(std::string_view id, std::string_view acting_user);

// A row selected with kInboxTaskColumns (columns found by name); the checklist is read
// leniently and never fails the row.
Result<InboxTask> map_inbox_task_row(const storage::Statement& row);
// The same read on the caller's connection (inside its transaction).
Result<InboxTask> get_inbox_task(storage::Connection& c, std::string_view id);

}  // namespace nuvra::domain::inbox
