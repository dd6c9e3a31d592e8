// The Inbox tasks store's migrations, from the first table to the escalation identity.
#include "domain/inbox/inbox_schema.h"

#include <array>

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

constexpr std::string_view kWorkflowFields = R"sql(
ALTER TABLE inbox_tasks ADD COLUMN assignee TEXT;
ALTER TABLE inbox_tasks ADD COLUMN due_at TEXT;
ALTER TABLE inbox_tasks ADD COLUMN source_session_key TEXT;
ALTER TABLE inbox_tasks ADD COLUMN source_message_id TEXT;
ALTER TABLE inbox_tasks ADD COLUMN checklist_json TEXT NOT NULL DEFAULT '[]';
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_assignee ON inbox_tasks(assignee, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_due_at ON inbox_tasks(due_at, updated_at DESC);
)sql";

constexpr std::string_view kTenantProjectScope = R"sql(
ALTER TABLE inbox_tasks ADD COLUMN tenant_id TEXT;
ALTER TABLE inbox_tasks ADD COLUMN project_id TEXT;
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_tenant ON inbox_tasks(tenant_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_project ON inbox_tasks(project_id, updated_at DESC);
)sql";

constexpr std::string_view kOpcIntegration = R"sql(
ALTER TABLE inbox_tasks ADD COLUMN assignee_role_id TEXT;
ALTER TABLE inbox_tasks ADD COLUMN assignee_display_name TEXT;
ALTER TABLE inbox_tasks ADD COLUMN workflow_run_id TEXT;
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_assignee_role_status
  ON inbox_tasks(assignee_role_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_project_status
  ON inbox_tasks(project_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_tasks_workflow_run ON inbox_tasks(workflow_run_id);
)sql";

// The compliance columns; the company store's step of the same number, right after this one,
// fills the owners and tenant of rows that had none.
constexpr std::string_view kComplianceColumns = R"sql(
ALTER TABLE inbox_tasks ADD COLUMN created_by TEXT;
ALTER TABLE inbox_tasks ADD COLUMN updated_by TEXT;
ALTER TABLE inbox_tasks ADD COLUMN archived_at TEXT;
ALTER TABLE inbox_tasks ADD COLUMN company_id TEXT;
)sql";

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
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_inbox_tasks_kind_status_updated "
        "ON inbox_tasks(kind, status, updated_at DESC)");
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kKindId, s.error());
  return ok();
}

constexpr std::string_view kEscalationIdentity = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_inbox_tasks_scheduled_loop_escalation_identity
  ON inbox_tasks(tenant_id, source, source_session_key, source_message_id)
  WHERE source = 'scheduled_loop_escalation' AND tenant_id IS NOT NULL
    AND source_session_key IS NOT NULL AND source_message_id IS NOT NULL;
)sql";

constexpr std::array<Migration, 8> kInboxMigrations = {{
    {180, "0018_inbox_tasks", kInboxTasks, nullptr},
    {190, "0019_inbox_task_workflow_fields", kWorkflowFields, nullptr},
    {200, "0020_inbox_tasks_tenant_project_scope", kTenantProjectScope, nullptr},
    {210, "0021_inbox_task_opc_integration", kOpcIntegration, nullptr},
    {219, "0022_saas_compliance_departments_inbox_tasks", kComplianceColumns, nullptr},
    {240, kPriorityId, {}, &inbox_task_priority},
    {340, kKindId, {}, &inbox_task_kind},
    {700, "0070_scheduled_loop_inbox_escalation_identity_v1", kEscalationIdentity, nullptr},
}};

}  // namespace

Status register_inbox_migrations() { return storage::register_app_migrations(kInboxMigrations); }

}  // namespace nuvra::domain::inbox
