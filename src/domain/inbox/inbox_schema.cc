// The Inbox tasks store's migrations, from the first table to the escalation identity.
#include "domain/inbox/inbox_schema.h"

#include <array>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"

namespace nuvra::domain::inbox {
namespace {

using storage::Connection;
using storage::Migration;

constexpr std::string_view kInboxTasks = R"sql(
CREATE TABLE IF NOT EXISTS inbox_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  priority TEXT NOT NULL DEFAULT 'medium',
  source TEXT NOT NULL DEFAULT 'chat',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_status_updated ON inbox_tasks(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_updated
  ON inbox_tasks(updated_at DESC, created_at DESC);
)sql";

// A column a step adds, with its definition.
struct AddedColumn {
  std::string_view name;
  std::string_view definition;
};

// A step that widens the table: each column is added only where the table lacks it (a table
// made by an older build may already have some), then the step's indexes are made.
struct ColumnStep {
  std::string_view id;
  std::span<const AddedColumn> columns;
  std::string_view indexes;
};

constexpr AddedColumn kWorkflowColumns[] = {
    {"assignee", "TEXT"},
    {"due_at", "TEXT"},
    {"source_session_key", "TEXT"},
    {"source_message_id", "TEXT"},
    {"checklist_json", "TEXT NOT NULL DEFAULT '[]'"},
};
constexpr ColumnStep kWorkflowFields = {"0019_inbox_task_workflow_fields", kWorkflowColumns, R"sql(
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_assignee ON inbox_tasks(assignee, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_due_at ON inbox_tasks(due_at, updated_at DESC);
)sql"};

constexpr AddedColumn kScopeColumns[] = {{"tenant_id", "TEXT"}, {"project_id", "TEXT"}};
constexpr ColumnStep kTenantProjectScope = {"0020_inbox_tasks_tenant_project_scope", kScopeColumns,
                                            R"sql(
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_tenant ON inbox_tasks(tenant_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_project ON inbox_tasks(project_id, updated_at DESC);
)sql"};

constexpr AddedColumn kOpcColumns[] = {
    {"assignee_role_id", "TEXT"},
    {"assignee_display_name", "TEXT"},
    {"workflow_run_id", "TEXT"},
};
constexpr ColumnStep kOpcIntegration = {"0021_inbox_task_opc_integration", kOpcColumns, R"sql(
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_assignee_role_status
  ON inbox_tasks(assignee_role_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_project_status
  ON inbox_tasks(project_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_workflow_run ON inbox_tasks(workflow_run_id);
)sql"};

// The compliance columns; the company store's step of the same number, right after this one,
// fills the owners and tenant of rows that had none.
constexpr AddedColumn kComplianceColumnList[] = {
    {"created_by", "TEXT"},
    {"updated_by", "TEXT"},
    {"archived_at", "TEXT"},
    {"company_id", "TEXT"},
};
constexpr ColumnStep kComplianceColumns = {
    "0022_saas_compliance_departments_inbox_tasks", kComplianceColumnList, {}};

// Column names and definitions are constants of this file, never outside input.
template <const ColumnStep& kStep>
Status add_step_columns(Connection& c) {
  auto run = [&]() -> Status {
    for (const AddedColumn& column : kStep.columns) {
      NUVRA_TRY_LET(bool present, storage::has_column(c, "inbox_tasks", column.name));
      if (present) continue;
      NUVRA_TRY(c.exec(
          fmt::format("ALTER TABLE inbox_tasks ADD COLUMN {} {}", column.name, column.definition)));
    }
    if (kStep.indexes.empty()) return ok();
    return c.exec(kStep.indexes);
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kStep.id, s.error());
  return ok();
}

constexpr std::string_view kPriorityId = "0024_inbox_task_priority";

Status inbox_task_priority(Connection& c) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(bool present, storage::has_column(c, "inbox_tasks", "priority"));
    if (!present) {
      NUVRA_TRY(
          c.exec("ALTER TABLE inbox_tasks ADD COLUMN priority TEXT NOT NULL DEFAULT 'medium'"));
    }
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_inbox_tasks_priority_status_updated "
        "ON inbox_tasks(priority, status, updated_at DESC)");
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kPriorityId, s.error());
  return ok();
}

constexpr std::string_view kKindId = "0034_inbox_task_kind";

// Rows older than the column get their kind from their source, or keep a kind they had.
Status inbox_task_kind(Connection& c) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(bool present, storage::has_column(c, "inbox_tasks", "kind"));
    if (!present) {
      NUVRA_TRY(c.exec("ALTER TABLE inbox_tasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'task'"));
    }
    NUVRA_TRY(c.exec(
        "UPDATE inbox_tasks SET kind = CASE "
        "WHEN source = 'companion_review_required' THEN 'review' "
        "WHEN substr(source, 1, 10) = 'companion_' THEN 'result' "
        "WHEN trim(COALESCE(kind, '')) = '' THEN 'task' "
        "ELSE trim(kind) END"));
    return ok();
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kKindId, s.error());
  Status indexed = c.exec(
      "CREATE INDEX IF NOT EXISTS idx_inbox_tasks_kind_status_updated "
      "ON inbox_tasks(kind, status, updated_at DESC)");
  if (!indexed) return fail(indexed.error().with_prefix("创建 inbox_tasks kind 索引失败: "));
  return ok();
}

constexpr std::string_view kEscalationIdentity = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_inbox_tasks_scheduled_loop_escalation_identity
  ON inbox_tasks(tenant_id, source, source_session_key, source_message_id)
  WHERE source = 'scheduled_loop_escalation' AND tenant_id IS NOT NULL
    AND source_session_key IS NOT NULL AND source_message_id IS NOT NULL;
)sql";

// Backlog left by earlier releases, settled once: app connection tasks a personal agent job
// already carries, and personal agent tasks that a newer open one of the same assistant stands
// for or that the assistant's latest finished job (memory reviews left out) shows to need
// nothing of the user. The rows are chosen before any is changed.
constexpr std::string_view kBacklogSettle = R"sql(
UPDATE inbox_tasks
SET status = 'done', updated_by = 'inbox_backlog_settle',
  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE id IN (
  SELECT t.id FROM inbox_tasks t
  WHERE t.archived_at IS NULL AND t.status IN ('open', 'in_progress') AND (
    (t.source LIKE 'app_connection.%' AND t.id IN (
      SELECT j.inbox_task_id FROM personal_agent_jobs j WHERE j.inbox_task_id IS NOT NULL))
    OR (t.source = 'personal_agent' AND (
      EXISTS (
        SELECT 1 FROM inbox_tasks n
        WHERE n.source = 'personal_agent' AND n.archived_at IS NULL
          AND n.status IN ('open', 'in_progress') AND n.source_session_key = t.source_session_key
          AND (datetime(n.created_at) > datetime(t.created_at)
            OR (datetime(n.created_at) = datetime(t.created_at) AND n.id > t.id)))
      OR EXISTS (
        SELECT 1 FROM (
          SELECT j.status, j.outcome_code FROM personal_agent_jobs j
          WHERE j.role_id = t.source_session_key AND j.status IN ('completed', 'failed')
            AND j.finished_at IS NOT NULL
            AND NOT (j.source = 'schedule' AND COALESCE(j.source_ref, '') LIKE 'memory-review:%')
          ORDER BY datetime(j.finished_at) DESC LIMIT 1) latest
        WHERE latest.status <> 'failed' AND latest.outcome_code IS NOT 'needs_you'))))
);
)sql";

// Team outbox reminders of earlier releases: settled when their team has nothing pending or
// failed in its outbox, or when a newer reminder of the same team stands for them; the ones
// that stay are marked as the team's outbox reminder.
constexpr std::string_view kTeamReminderSettle = R"sql(
CREATE TEMP TABLE inbox_team_reminders AS
  SELECT t.id, t.source_session_key AS team, t.created_at FROM inbox_tasks t
  WHERE t.archived_at IS NULL AND t.status IN ('open', 'in_progress')
    AND t.source = 'personal_agent' AND t.source_message_id IS NULL
    AND (t.body LIKE '有 % 条对外消息等你确认%' OR t.body LIKE '% outward message(s) are waiting for you%');
UPDATE inbox_tasks
SET status = 'done', updated_by = 'inbox_backlog_settle',
  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE id IN (
  SELECT r.id FROM inbox_team_reminders r
  WHERE NOT EXISTS (
      SELECT 1 FROM team_outbox_items o
      WHERE o.team_role_id = r.team AND o.status IN ('pending', 'failed'))
    OR EXISTS (
      SELECT 1 FROM inbox_team_reminders n
      WHERE n.team = r.team AND (datetime(n.created_at) > datetime(r.created_at)
        OR (datetime(n.created_at) = datetime(r.created_at) AND n.id > r.id))));
UPDATE inbox_tasks SET source_message_id = 'team:outbox'
WHERE id IN (SELECT id FROM inbox_team_reminders) AND status IN ('open', 'in_progress');
DROP TABLE inbox_team_reminders;
)sql";

constexpr std::array<Migration, 10> kInboxMigrations = {{
    {180, "0018_inbox_tasks", kInboxTasks, nullptr},
    {190, kWorkflowFields.id, {}, &add_step_columns<kWorkflowFields>},
    {200, kTenantProjectScope.id, {}, &add_step_columns<kTenantProjectScope>},
    {210, kOpcIntegration.id, {}, &add_step_columns<kOpcIntegration>},
    {219, kComplianceColumns.id, {}, &add_step_columns<kComplianceColumns>},
    {240, kPriorityId, {}, &inbox_task_priority},
    {340, kKindId, {}, &inbox_task_kind},
    {700, "0070_scheduled_loop_inbox_escalation_identity_v1", kEscalationIdentity, nullptr},
    {1270, "0127_inbox_backlog_settle_v1", kBacklogSettle, nullptr},
    {1300, "0130_inbox_team_reminder_settle_v1", kTeamReminderSettle, nullptr},
}};

}  // namespace

Status register_inbox_migrations() { return storage::register_app_migrations(kInboxMigrations); }

}  // namespace nuvra::domain::inbox
