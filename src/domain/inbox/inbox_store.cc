// The Inbox tasks store.
#include "domain/inbox/inbox_store.h"

#include "domain/inbox/inbox_text.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::inbox {
namespace {

using storage::Connection;
using storage::RowReader;
using storage::Statement;

// Shared by the queries that return whole tasks. map_inbox_task_row takes columns by name, so
// their order here is free, but each name it reads has to be in the list.
std::string select_sql() { return fmt::format("SELECT {} FROM inbox_tasks", kInboxTaskColumns); }

// A JSON array of items, else of strings ("check-<position>", not done), else nothing.
std::vector<InboxChecklistItem> read_checklist(std::string_view text) {
  // The object form is tried first because it is the one checklist_text writes.
  if (auto items = from_json_text<std::vector<InboxChecklistItem>>(text)) {
    return clean_checklist(std::move(*items));
  }
  std::vector<InboxChecklistItem> items;
  // The ids count positions in the stored array, before the cleaning: ["Buy", "Pack"] gives
  // check-0 and check-1.
  if (auto texts = from_json_text<std::vector<std::string>>(text)) {
    for (std::size_t i = 0; i < texts->size(); ++i) {
      items.push_back(InboxChecklistItem{
          .id = "check-" + std::to_string(i), .text = std::move((*texts)[i]), .done = false});
    }
  }
  return clean_checklist(std::move(items));
}

// Writes the object form only. As update_inbox_task saves the checklist even when the input has
// none, a list stored as plain strings is converted by the task's next update.
std::string checklist_text(const std::vector<InboxChecklistItem>& items) {
  return to_json_text(items);
}

Result<InboxTask> read_one(Connection& c, std::string_view id) {
  // The steps run in a lambda so that a failure in any of them, from preparing to mapping, gets
  // the same prefix below.
  auto read = [&]() -> Result<InboxTask> {
    NUVRA_TRY_LET(Statement st, c.prepare(select_sql() + " WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(storage::step_to_row(st));
    return map_inbox_task_row(st);
  };
  auto task = read();
  if (!task) return fail("Failed to query inbox task: {}", task.error());
  return task;
}

Result<Connection> open() { return storage::open_app_database(); }

}  // namespace

// Turns the current row of a stepped statement into a task, for single reads and lists alike. A
// column read with text() is required, and failing to read it fails the whole row; optional_text()
// lets NULL through as an absent value.
Result<InboxTask> map_inbox_task_row(const Statement& row) {
  const RowReader r(row);
  InboxTask task;
  // The columns in this order: the first that cannot be read names the error.
  NUVRA_TRY_LET(std::optional<std::string> checklist, r.optional_text("checklist_json"));
  // A checklist that cannot be parsed does not fail the row; the task is then read without those
  // items.
  task.checklist = read_checklist(checklist.value_or(""));
  NUVRA_TRY_ASSIGN(task.status, r.text("status"));
  NUVRA_TRY_ASSIGN(task.id, r.text("id"));
  NUVRA_TRY_ASSIGN(task.tenant_id, r.optional_text("tenant_id"));
  NUVRA_TRY_ASSIGN(task.company_id, r.optional_text("company_id"));
  NUVRA_TRY_ASSIGN(task.title, r.text("title"));
  NUVRA_TRY_ASSIGN(task.body, r.text("body"));
  // Needs the status read above, so it has to stay after it.
  task.public_status = normalize_run_status_label(task.status);
  // Read as optional although the migration makes the column NOT NULL; the normalizer then settles
  // the kind, so callers get a normalized one whatever the row holds.
  NUVRA_TRY_LET(std::optional<std::string> kind, r.optional_text("kind"));
  task.kind = normalize_inbox_task_kind(kind ? std::optional<std::string_view>(*kind)
                                             : std::nullopt);
  NUVRA_TRY_ASSIGN(task.priority, r.text("priority"));
  NUVRA_TRY_ASSIGN(task.source, r.text("source"));
  NUVRA_TRY_ASSIGN(task.assignee, r.optional_text("assignee"));
  NUVRA_TRY_ASSIGN(task.due_at, r.optional_text("due_at"));
  NUVRA_TRY_ASSIGN(task.source_session_key, r.optional_text("source_session_key"));
  NUVRA_TRY_ASSIGN(task.source_message_id, r.optional_text("source_message_id"));
  NUVRA_TRY_ASSIGN(task.project_id, r.optional_text("project_id"));
  NUVRA_TRY_ASSIGN(task.assignee_role_id, r.optional_text("assignee_role_id"));
  NUVRA_TRY_ASSIGN(task.assignee_display_name, r.optional_text("assignee_display_name"));
  NUVRA_TRY_ASSIGN(task.workflow_run_id, r.optional_text("workflow_run_id"));
  NUVRA_TRY_ASSIGN(task.created_by, r.optional_text("created_by"));
  NUVRA_TRY_ASSIGN(task.updated_by, r.optional_text("updated_by"));
  NUVRA_TRY_ASSIGN(task.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(task.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(task.archived_at, r.optional_text("archived_at"));
  return task;
}

// Reads on the caller's connection, so inside a transaction it sees the changes that transaction
// has not committed yet.
Result<InboxTask> get_inbox_task(Connection& c, std::string_view id) { return read_one(c, id); }

// Reads on a connection of its own, which suits callers with no transaction open: SQLite does not
// show it another connection's uncommitted changes.
Result<InboxTask> get_inbox_task(std::string_view id) {
  NUVRA_TRY_LET(Connection c, open());
  return read_one(c, id);
}

Result<std::vector<InboxTask>> list_inbox_tasks(const InboxTaskListQuery& query) {
  NUVRA_TRY_LET(Connection c, open());
  // The always true condition lets each filter below be appended with AND, whichever of them
  // apply.
  std::string sql = select_sql() + " WHERE 1=1";
  if (!query.include_archived) sql += " AND archived_at IS NULL";
  // The status is bound, never spliced into the statement.
  if (query.status) sql += " AND status = ?2";
  // datetime() compares moments rather than text, which matters because close_inbox_task writes
  // milliseconds and the other writers use another format. It drops fractions of a second, so
  // 10:00:00.250Z and 10:00:00Z tie and created_at decides.
  sql += " ORDER BY datetime(updated_at) DESC, datetime(created_at) DESC LIMIT ?1";
  auto st = c.prepare(sql);
  if (!st) return fail("Failed to prepare inbox task query: {}", st.error());
  // The parameters are numbered, so the limit stays ?1 whether or not the status filter adds ?2.
  // The limit is unsigned, so it cannot become the negative value that SQLite reads as no limit.
  NUVRA_TRY(st->bind_int64(1, query.limit.value_or(200)));
  if (query.status) NUVRA_TRY(st->bind_text(2, *query.status));
  return storage::collect_rows(*st, map_inbox_task_row, "Failed to query inbox task: ",
                               "Failed to read inbox task: ");
}

// Overdue tasks come first, then the rest, each group by latest update. A failed task counts as
// open work here, while close_inbox_task and find_open_inbox_tasks_by_source treat it as finished.
// A negative limit means no limit to SQLite.
Result<std::vector<InboxTask>> list_open_work_queue_tasks(std::int64_t limit) {
  NUVRA_TRY_LET(Connection c, open());
  // A due date that datetime() cannot read gives NULL, the comparison is then not true, and the
  // task falls into the second group like one without a due date.
  auto st = c.prepare(
      select_sql() +
      " WHERE status IN ('open', 'in_progress', 'waiting_approval', 'blocked', 'failed') AND "
      "archived_at IS NULL ORDER BY CASE WHEN due_at IS NOT NULL AND datetime(due_at) < "
      "datetime('now') THEN 0 ELSE 1 END, datetime(updated_at) DESC LIMIT ?1");
  if (!st) return fail("准备工作队列查询失败: {}", st.error());
  NUVRA_TRY(st->bind_int64(1, limit));
  return storage::collect_rows(*st, map_inbox_task_row, "查询工作队列失败: ", "读取工作队列失败: ");
}

// Settles the values first and inserts last, so refused content or a bad priority leaves no row
// behind. The row is then read back, so the caller gets the task as every later reader will, with
// its derived fields.
Result<InboxTask> create_inbox_task(const InboxTaskCreate& input) {
  const std::string body(trim(input.body));
  const std::string source = input.source.value_or("chat");
  // The body is already trimmed, so white space alone counts as empty. A task with the source
  // "manual" may start without content.
  if (body.empty() && source != "manual") return fail("Task content cannot be empty");
  NUVRA_TRY_LET(Connection c, open());
  const std::string now = now_rfc3339();
  const std::string kind = normalize_inbox_task_kind(
      input.kind ? std::optional<std::string_view>(*input.kind) : std::nullopt);
  std::vector<InboxChecklistItem> checklist;
  // Both tests matter: a body of another kind, or from a companion source, is kept as text and
  // gives no checklist. The kind is the normalized one, so an absent kind is judged by what the
  // normalizer makes of it.
  if (kind == "task" && is_not_companion_source(source)) checklist = checklist_from_content(body);
  std::string title;
  if (input.title && !is_blank(*input.title)) {
    title = std::string(trim(*input.title));
  } else if (!body.empty()) {
    title = derive_inbox_task_title(body);
  } else {
    title = "New task";
  }
  // "medium" is the fallback handed to the parser for an absent priority.
  NUVRA_TRY_LET(std::string priority,
                parse_task_priority(input.priority ? std::optional<std::string_view>(*input.priority)
                                                   : std::nullopt,
                                    "medium"));
  const std::string id = "inbox-task-" + new_uuid_v4();
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement st,
        c.prepare("INSERT INTO inbox_tasks (id, title, body, status, kind, priority, source, "
                  "assignee, due_at, source_session_key, source_message_id, checklist_json, "
                  "tenant_id, company_id, created_by, updated_by, created_at, updated_at) VALUES "
                  "(?1, ?2, ?3, 'open', ?4, ?5, ?6, NULL, NULL, ?7, ?8, ?9, ?10, ?11, ?12, ?12, "
                  "?13, ?13)"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, title));
    NUVRA_TRY(st.bind_text(3, body));
    NUVRA_TRY(st.bind_text(4, kind));
    NUVRA_TRY(st.bind_text(5, priority));
    NUVRA_TRY(st.bind_text(6, source));
    NUVRA_TRY(storage::bind_optional_text(st, 7, input.source_session_key));
    NUVRA_TRY(storage::bind_optional_text(st, 8, input.source_message_id));
    NUVRA_TRY(st.bind_text(9, checklist_text(checklist)));
    NUVRA_TRY(st.bind_text(10, input.tenant_id));
    NUVRA_TRY(storage::bind_optional_text(st, 11, input.company_id));
    NUVRA_TRY(st.bind_text(12, input.acting_user));
    NUVRA_TRY(st.bind_text(13, now));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("Failed to create inbox task: {}", s.error());
  return get_inbox_task(id);
}

// Merges the input over the stored task, checks the result, then writes the editable columns in
// one statement, so a refused value leaves the row as it was. The source, its session and message
// keys, the tenant, the company and the creation fields are not in the UPDATE and keep their
// values.
Result<InboxTask> update_inbox_task(const InboxTaskUpdate& input) {
  NUVRA_TRY_LET(InboxTask current, get_inbox_task(input.task_id));
  const std::string body = input.body ? std::string(trim(*input.body)) : current.body;
  if (body.empty()) return fail("Task content cannot be empty");
  const std::string title =
      input.title && !is_blank(*input.title) ? std::string(trim(*input.title)) : current.title;
  // "DONE" is accepted as "done", but " done" is refused because nothing trims it. The check below
  // runs on the merged value, so it covers a status taken from the stored task too.
  const std::string status = ascii_lowercase(input.status.value_or(current.status));
  if (status != "open" && status != "done" && status != "failed" && status != "blocked" &&
      status != "canceled" && status != "in_progress" && status != "waiting_approval") {
    return fail("Invalid task status");
  }
  const std::string kind =
      input.kind ? normalize_inbox_task_kind(std::string_view(*input.kind)) : current.kind;
  // The current priority is the fallback here, where creation uses "medium".
  NUVRA_TRY_LET(std::string priority,
                parse_task_priority(input.priority ? std::optional<std::string_view>(*input.priority)
                                                   : std::nullopt,
                                    current.priority));
  // This and the nullable fields below go through the same merge of stored and given value, so a
  // change to merge_optional_text affects all six.
  const std::optional<std::string> assignee = merge_optional_text(current.assignee, input.assignee);
  const std::optional<std::string> due_at = merge_optional_text(current.due_at, input.due_at);
  const std::optional<std::string> role =
      merge_optional_text(current.assignee_role_id, input.assignee_role_id);
  const std::optional<std::string> display =
      merge_optional_text(current.assignee_display_name, input.assignee_display_name);
  const std::optional<std::string> project =
      merge_optional_text(current.project_id, input.project_id);
  const std::optional<std::string> workflow_run =
      merge_optional_text(current.workflow_run_id, input.workflow_run_id);
  // Only a given list is cleaned here; the current one was already cleaned when the row was read.
  const std::vector<InboxChecklistItem> checklist =
      input.checklist ? clean_checklist(*input.checklist) : current.checklist;
  NUVRA_TRY_LET(Connection c, open());
  const std::string now = now_rfc3339();
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE inbox_tasks SET title = ?2, body = ?3, status = ?4, kind = ?5, "
                            "priority = ?6, assignee = ?7, due_at = ?8, checklist_json = ?9, "
                            "assignee_role_id = ?10, assignee_display_name = ?11, project_id = "
                            "?12, workflow_run_id = ?13, updated_by = ?14, updated_at = ?15 WHERE "
                            "id = ?1"));
    NUVRA_TRY(st.bind_text(1, input.task_id));
    NUVRA_TRY(st.bind_text(2, title));
    NUVRA_TRY(st.bind_text(3, body));
    NUVRA_TRY(st.bind_text(4, status));
    NUVRA_TRY(st.bind_text(5, kind));
    NUVRA_TRY(st.bind_text(6, priority));
    NUVRA_TRY(storage::bind_optional_text(st, 7, assignee));
    NUVRA_TRY(storage::bind_optional_text(st, 8, due_at));
    NUVRA_TRY(st.bind_text(9, checklist_text(checklist)));
    NUVRA_TRY(storage::bind_optional_text(st, 10, role));
    NUVRA_TRY(storage::bind_optional_text(st, 11, display));
    NUVRA_TRY(storage::bind_optional_text(st, 12, project));
    NUVRA_TRY(storage::bind_optional_text(st, 13, workflow_run));
    NUVRA_TRY(st.bind_text(14, input.acting_user));
    NUVRA_TRY(st.bind_text(15, now));
    return st.run();
  };
  if (Status s = update(); !s) return fail("Failed to update inbox task: {}", s.error());
  // Read again rather than built from the locals, so public_status matches the new status.
  return get_inbox_task(input.task_id);
}

// Stamps the task as archived and leaves its status alone. A second call is an error, not a silent
// success.
Result<InboxTask> archive_inbox_task(std::string_view id, std::string_view acting_user) {
  NUVRA_TRY_LET(Connection c, open());
  const std::string now = now_rfc3339();
  auto archive = [&]() -> Status {
    // The condition on archived_at keeps the first archiving time from being overwritten.
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE inbox_tasks SET archived_at = ?2, updated_by = ?3, updated_at "
                            "= ?4 WHERE id = ?1 AND archived_at IS NULL"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, now));
    NUVRA_TRY(st.bind_text(3, acting_user));
    NUVRA_TRY(st.bind_text(4, now));
    return st.run();
  };
  if (Status s = archive(); !s) return fail("Failed to archive inbox task: {}", s.error());
  // The count belongs to this connection's last change, so it has to be read from `c` before
  // another write on it. Zero covers both an unknown id and a task archived before.
  if (c.changes() == 0) return fail("Task not found or already archived");
  return get_inbox_task(id);
}

// Marks a live, unfinished task done on the caller's connection, so it can take part in the
// caller's transaction. A task that is missing, archived or finished gives false, not an error, so
// calling it twice is harmless; blocked and waiting_approval tasks are closed too.
Result<bool> close_inbox_task(Connection& c, std::string_view id, std::string_view updated_by) {
  auto close = [&]() -> Status {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE inbox_tasks SET status = 'done', updated_by = ?2, updated_at = "
                            "?3 WHERE id = ?1 AND archived_at IS NULL AND status NOT IN ('done', "
                            "'failed', 'canceled')"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, updated_by));
    NUVRA_TRY(st.bind_text(3, now_rfc3339_millis()));
    return st.run();
  };
  if (Status s = close(); !s) return fail("failed to close inbox task: {}", s.error());
  // Tells whether this call closed the task, and relies on the update being the last change on the
  // connection.
  return c.changes() > 0;
}

// Gives the ids of all matching tasks, newest first. Tasks with a source_message_id are left out,
// so one tied to a certain message is not taken for the session's general task.
Result<std::vector<std::string>> find_open_inbox_tasks_by_source(Connection& c,
                                                                 std::string_view source,
                                                                 std::string_view session_key) {
  auto st = c.prepare(
      "SELECT id FROM inbox_tasks WHERE source = ?1 AND source_session_key = ?2 AND archived_at "
      "IS NULL AND source_message_id IS NULL AND status NOT IN ('done', 'failed', 'canceled') "
      "ORDER BY datetime(created_at) DESC");
  if (!st) return fail("failed to prepare inbox lookup: {}", st.error());
  if (Status bound = st->bind_text(1, source); !bound) {
    return fail("failed to query inbox lookup: {}", bound.error());
  }
  if (Status bound = st->bind_text(2, session_key); !bound) {
    return fail("failed to query inbox lookup: {}", bound.error());
  }
  // The query selects the id alone, so column 0 is all there is to read.
  return storage::collect_rows(
      *st, [](const Statement& row) -> Result<std::string> { return row.column_text(0); },
      "failed to query inbox lookup: ", "failed to read inbox lookup: ");
}

// Takes the newest match, which rests on the descending order of the lookup it calls. Finding none
// is a success with an empty value; an error means the lookup itself failed.
Result<std::optional<std::string>> find_open_personal_inbox_task(std::string_view source,
                                                                 std::string_view session_key) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<std::string> ids,
                find_open_inbox_tasks_by_source(c, source, session_key));
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ids.front()));
}

}  // namespace nuvra::domain::inbox
