// Inbox deliveries and escalation tasks.
#include "commands/scheduled_tasks/inbox_delivery.h"

#include "commands/scheduled_tasks/chat_delivery.h"
#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "domain/inbox/inbox_store.h"
#include "domain/inbox/inbox_text.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace inbox = domain::inbox;
namespace st = domain::scheduled_tasks;
using storage::Connection;
using storage::Statement;

// Creates and lists Inbox tasks and keeps two kinds of task about scheduled runs apart. A run's
// result goes through the general create command, which inserts a task and then updates it when a
// project, assignee or workflow run is given. An escalation bypasses that command: it is validated
// and normalized first, then inserted and read back inside one transaction, so that repeats and
// concurrent callers end up with the same row. The source value separates the two, since the
// uniqueness rule covers escalations alone. The small text helpers here serve the escalation path;
// a view they return points into its argument, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Missing and whitespace-only text count as the same thing, which lets the checks below
// dereference the optional once this has returned false.
bool blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (blank(text)) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

// Works in two steps because the create record filled here has no project, assignee or workflow
// run. Tenant, company and user come from the local context and not from the input, so a caller
// cannot choose them.
Result<inbox::InboxTask> create_inbox_task_command(const InboxTaskCreateCommandInput& input) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(domain::company::LocalTenantContext local, domain::company::ensure_local_tenant(c));
  NUVRA_TRY_LET(domain::company::Company company,
                domain::company::ensure_default_company(local.tenant_id, local.owner_user_id));
  inbox::InboxTaskCreate create{.tenant_id = local.tenant_id,
                                .body = input.body,
                                .acting_user = local.owner_user_id,
                                .company_id = company.id,
                                .title = input.title,
                                .kind = input.kind,
                                .priority = input.priority,
                                .source = input.source,
                                .source_session_key = input.source_session_key,
                                .source_message_id = input.source_message_id};
  NUVRA_TRY_LET(inbox::InboxTask task, inbox::create_inbox_task(create));
  // With none of the four fields present the created task is already complete. An input of body
  // and priority returns here, while one with projectId "p-x" goes on to the update and returns
  // the updated record.
  if (!input.project_id && !input.assignee_role_id && !input.assignee_display_name &&
      !input.workflow_run_id) {
    return task;
  }
  // The task already exists at this point, so an error from the update is returned with the task
  // left in the inbox.
  inbox::InboxTaskUpdate update{.task_id = task.id, .acting_user = local.owner_user_id};
  update.project_id = input.project_id;
  update.assignee_role_id = input.assignee_role_id;
  update.assignee_display_name = input.assignee_display_name;
  update.workflow_run_id = input.workflow_run_id;
  return inbox::update_inbox_task(update);
}

Result<std::vector<inbox::InboxTask>> list_inbox_tasks_command() {
  // Only the success of this call matters, as its value is dropped: an error ends the listing
  // before the inbox is read.
  NUVRA_TRY(domain::company::resolve_local_tenant_context());
  return inbox::list_inbox_tasks(inbox::InboxTaskListQuery{});
}

// Loads the run, then its task, checks the right to write to the task's project, and only then
// builds the summary and creates the Inbox task. Nothing is stored when an earlier step fails, an
// unknown run id for example.
Result<inbox::InboxTask> deliver_scheduled_run_to_inbox(std::string_view run_id) {
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.deliver_inbox"));
  NUVRA_TRY_LET(st::ScheduledTaskRun run, st::load_scheduled_task_run(run_id));
  NUVRA_TRY_LET(st::ScheduledTask task, st::load_scheduled_task(run.task_id));
  {
    NUVRA_TRY_LET(Connection c, storage::open_app_database());
    NUVRA_TRY(domain::company::request_workspace_access(
        c, task.project_id, domain::company::MemberAction::kWriteProject));
  }
  NUVRA_TRY_LET(ScheduledChatSummary summary, build_scheduled_chat_summary(task, run));
  NUVRA_TRY_LET(std::string project, st::resolve_task_project(task.project_id, task.company_id));
  // Only the status "failed" raises the priority; a "blocked" run is delivered as medium, just
  // like a successful one. The source "scheduled_task" lies outside the uniqueness rule for
  // escalations, so delivering the same run twice stores two tasks with the same session key and
  // message id.
  InboxTaskCreateCommandInput request{
      .title = summary.title,
      .body = summary.text,
      .kind = "scheduled_result",
      .priority = run.status == "failed" ? "high" : "medium",
      .source = "scheduled_task",
      .source_session_key = "scheduled:" + task.id,
      .source_message_id = run.id,
      .project_id = project,
  };
  NUVRA_TRY_LET(inbox::InboxTask created, create_inbox_task_command(request));
  storage::append_manager_audit_line(
      "scheduled_task.deliver_inbox",
      fmt::format("task_id={}, run_id={}, inbox_id={}", task.id, run.id, created.id));
  return created;
}

namespace {

// The escalation task of one message of one loop, in the inbox's column order.
Result<inbox::InboxTask> find_scheduled_escalation_task(Connection& c, std::string_view tenant_id,
                                                        std::string_view session_key,
                                                        std::string_view message_id) {
  // The source is spelled out in the SQL and must stay equal to kEscalationSource, which is what
  // the insert stores. With the three bound values it forms the same four-part key as the insert's
  // conflict target, so at most one row can match.
  NUVRA_TRY_LET(Statement st,
                c.prepare(fmt::format("SELECT {} FROM inbox_tasks WHERE tenant_id = ?1 AND "
                                      "source = 'scheduled_loop_escalation' AND "
                                      "source_session_key = ?2 AND source_message_id = ?3",
                                      inbox::kInboxTaskColumns)));
  NUVRA_TRY(st.bind_text(1, tenant_id));
  NUVRA_TRY(st.bind_text(2, session_key));
  NUVRA_TRY(st.bind_text(3, message_id));
  NUVRA_TRY(storage::step_to_row(st));
  return inbox::map_inbox_task_row(st);
}

}  // namespace

// All checks and normalization happen before the database is opened, so a rejected request takes
// no lock and writes nothing. The order of the checks decides which error a request with several
// faults gets: content, source, session key, message id, tenant, then priority.
Result<inbox::InboxTask> create_scheduled_escalation_inbox_task(
    const ScheduledEscalationRequest& request, const std::optional<std::string>& project_id) {
  if (is_blank(request.content)) return fail("Task content cannot be empty");
  // The comparison ignores surrounding whitespace, but the row gets the constant itself, since
  // both the conflict clause and the lookup match the exact text.
  if (blank(request.source) || trim(*request.source) != kEscalationSource) {
    return fail("scheduled_loop_escalation_source_required");
  }
  if (blank(request.source_session_key)) {
    return fail("scheduled_loop_escalation_source_session_required");
  }
  if (blank(request.source_message_id)) {
    return fail("scheduled_loop_escalation_source_message_required");
  }
  if (is_blank(request.tenant_id)) return fail("scheduled_loop_escalation_tenant_required");
  const std::string now = now_rfc3339();
  const std::string content(trim(request.content));
  const std::string kind = inbox::normalize_inbox_task_kind(view(request.kind));
  const std::string source(kEscalationSource);
  // Only the kind "task" can get checklist items from its content; for other kinds the list stays
  // empty and is stored that way.
  std::vector<inbox::InboxChecklistItem> checklist;
  if (kind == "task" && inbox::is_not_companion_source(source)) {
    checklist = inbox::checklist_from_content(content);
  }
  // A blank title counts as missing. Content "Reason: x" without a title gives the title "Reason:
  // x".
  const std::string title = blank(request.title) ? inbox::derive_inbox_task_title(content)
                                                 : std::string(trim(*request.title));
  // A missing priority becomes "medium", but an unknown one such as "urgent" is an error and not a
  // default.
  NUVRA_TRY_LET(std::string priority, inbox::parse_task_priority(view(request.priority), "medium"));
  // This id is stored only if the insert adds a row. After a conflict the existing row keeps its
  // own id, so callers must use the id of the returned task.
  const std::string id = "inbox-task-" + new_uuid_v4();
  // Key parts are trimmed once and then used for both the insert and the lookup; differing forms
  // would make the lookup miss the row.
  const std::string tenant(trim(request.tenant_id));
  const std::string session(trim(*request.source_session_key));
  const std::string message(trim(*request.source_message_id));

  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // An immediate transaction takes SQLite's write lock at the start, so concurrent escalations of
  // one run go one after another, and the insert and read-back see no other writer in between.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("Failed to start scheduled Inbox escalation transaction: {}", tx.error());
  // Gathers prepare, bind and run errors into one status, so that each gets the same prefix below.
  auto insert = [&]() -> Status {
    // The WHERE after the conflict columns has to fit the partial unique index for SQLite to
    // accept it as the target. DO NOTHING leaves an earlier row as it is, whatever title, body or
    // priority this request brings. The 19 columns take 14 parameters: ?13 fills both user columns
    // and ?14 both times, while status, assignee and due date are literals.
    NUVRA_TRY_LET(
        Statement st,
        c.prepare("INSERT INTO inbox_tasks (id, title, body, status, kind, priority, source, "
                  "assignee, due_at, source_session_key, source_message_id, checklist_json, "
                  "tenant_id, company_id, project_id, created_by, updated_by, created_at, "
                  "updated_at) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, NULL, NULL, ?7, ?8, ?9, "
                  "?10, ?11, ?12, ?13, ?13, ?14, ?14) ON CONFLICT (tenant_id, source, "
                  "source_session_key, source_message_id) WHERE source = "
                  "'scheduled_loop_escalation' AND tenant_id IS NOT NULL AND "
                  "source_session_key IS NOT NULL AND source_message_id IS NOT NULL "
                  "DO NOTHING"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, title));
    NUVRA_TRY(st.bind_text(3, content));
    NUVRA_TRY(st.bind_text(4, kind));
    NUVRA_TRY(st.bind_text(5, priority));
    NUVRA_TRY(st.bind_text(6, source));
    NUVRA_TRY(st.bind_text(7, session));
    NUVRA_TRY(st.bind_text(8, message));
    const std::string checklist_json = to_json_text(checklist);
    NUVRA_TRY(st.bind_text(9, checklist_json));
    NUVRA_TRY(st.bind_text(10, tenant));
    NUVRA_TRY(storage::bind_optional_text(st, 11, request.company_id));
    // A blank project id is stored as NULL, so "  " means no project.
    NUVRA_TRY(storage::bind_optional_text(st, 12, trimmed_or_none(project_id)));
    NUVRA_TRY(st.bind_text(13, request.created_by));
    NUVRA_TRY(st.bind_text(14, now));
    return st.run();
  };
  if (Status s = insert(); !s)
    return fail("Failed to create scheduled Inbox escalation: {}", s.error());
  // Reads by key and not by the new id, because after a conflict the row belongs to an earlier
  // call. Either way the caller gets what is stored.
  auto task = find_scheduled_escalation_task(c, tenant, session, message);
  if (!task) return fail("Failed to read scheduled Inbox escalation: {}", task.error());
  // The task is returned only once the commit has succeeded, so a caller never holds the id of a
  // row that was not kept.
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit scheduled Inbox escalation: {}", s.error());
  }
  return task;
}

}  // namespace nuvra::commands::scheduled_tasks
