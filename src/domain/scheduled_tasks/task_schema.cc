// The scheduled task store's migrations, from the first two tables to the ledger guards.
#include "domain/scheduled_tasks/task_schema.h"

#include <array>
#include <string>

#include <fmt/core.h>

#include "domain/execution_ledger/ledger_schema.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

using storage::Connection;
using storage::Migration;

// Holds the SQL and functions that bring the scheduled task tables from their first form to one
// where a run must be linked to an execution ledger run. Early steps create the tables and rebuild
// them for wider CHECK lists; later ones add the slot key and the link, back-fill ledger runs for
// old rows, and install triggers. Runs found in progress are first linked as paused and later
// marked for reconciliation. Steps share state only through the database, so each relies on the
// columns and rows left by those before it, and the table at the end fixes their order.
constexpr std::string_view kTasksV1 = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT,
  prompt TEXT NOT NULL,
  schedule_type TEXT NOT NULL CHECK (schedule_type IN ('once','interval','cron')),
  schedule_value TEXT NOT NULL,
  timezone TEXT,
  next_run_at TEXT,
  last_run_at TEXT,
  status TEXT NOT NULL DEFAULT 'active'
    CHECK (status IN ('active','paused','completed','disabled')),
  last_status TEXT CHECK (last_status IN ('queued','running','success','failed','skipped')),
  last_error TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  backend TEXT NOT NULL DEFAULT 'nuvra_local',
  backend_config_json TEXT NOT NULL DEFAULT '{}',
  target_kind TEXT NOT NULL DEFAULT 'chat'
    CHECK (target_kind IN ('chat','role','workflow','capability')),
  target_ref TEXT,
  project_id TEXT,
  company_id TEXT,
  execution_payload_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL DEFAULT 'local-operator',
  updated_by TEXT NOT NULL DEFAULT 'local-operator',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_status_next
  ON scheduled_tasks(status, next_run_at);
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_target
  ON scheduled_tasks(target_kind, target_ref, updated_at DESC);
CREATE TABLE IF NOT EXISTS scheduled_task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  trigger_kind TEXT NOT NULL DEFAULT 'scheduled',
  status TEXT NOT NULL CHECK (status IN ('running','success','failed','skipped')),
  backend TEXT NOT NULL,
  execution_ref_kind TEXT,
  execution_ref_id TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  output_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES scheduled_tasks(id)
);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task_started
  ON scheduled_task_runs(task_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_status
  ON scheduled_task_runs(status, started_at DESC);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running this step twice fails on the first line.
// Both columns are nullable, which leaves existing tasks unlocked.
constexpr std::string_view kDaemonLocks = R"sql(
ALTER TABLE scheduled_tasks ADD COLUMN scheduler_lock_owner TEXT;
ALTER TABLE scheduled_tasks ADD COLUMN scheduler_lock_until TEXT;
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_scheduler_lock
  ON scheduled_tasks(status, next_run_at, scheduler_lock_until);
)sql";

// SQLite cannot change a CHECK in place, so the runs are copied into a new table that also allows
// 'blocked', and that table takes over the name. Dropping the old table drops its indexes too,
// which is why they are created again after the rename.
constexpr std::string_view kRunsBlocked = R"sql(
CREATE TABLE scheduled_task_runs_migration_0054 (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  trigger_kind TEXT NOT NULL DEFAULT 'scheduled',
  status TEXT NOT NULL CHECK (status IN ('running','success','failed','skipped','blocked')),
  backend TEXT NOT NULL,
  execution_ref_kind TEXT,
  execution_ref_id TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  output_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES scheduled_tasks(id)
);
INSERT INTO scheduled_task_runs_migration_0054 (id, task_id, trigger_kind, status, backend,
  execution_ref_kind, execution_ref_id, started_at, finished_at, duration_ms, output_json, error,
  created_at)
SELECT id, task_id, trigger_kind, status, backend, execution_ref_kind, execution_ref_id,
  started_at, finished_at, duration_ms, output_json, error, created_at
FROM scheduled_task_runs;
DROP TABLE scheduled_task_runs;
ALTER TABLE scheduled_task_runs_migration_0054 RENAME TO scheduled_task_runs;
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task_started
  ON scheduled_task_runs(task_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_status
  ON scheduled_task_runs(status, started_at DESC);
)sql";

// Both tables anew with every target kind and run status, for a database whose task table
// predates the Work Pack target.
constexpr std::string_view kWorkPackRebuild = R"sql(
ALTER TABLE scheduled_tasks RENAME TO scheduled_tasks_migration_0058;
ALTER TABLE scheduled_task_runs RENAME TO scheduled_task_runs_migration_0058;
CREATE TABLE scheduled_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT,
  prompt TEXT NOT NULL,
  schedule_type TEXT NOT NULL CHECK (schedule_type IN ('once','interval','cron')),
  schedule_value TEXT NOT NULL,
  timezone TEXT,
  next_run_at TEXT,
  last_run_at TEXT,
  status TEXT NOT NULL DEFAULT 'active'
    CHECK (status IN ('active','paused','completed','disabled')),
  last_status TEXT CHECK (last_status IN ('queued','running','success','failed','skipped')),
  last_error TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  backend TEXT NOT NULL DEFAULT 'nuvra_local',
  backend_config_json TEXT NOT NULL DEFAULT '{}',
  target_kind TEXT NOT NULL DEFAULT 'chat'
    CHECK (target_kind IN ('chat','role','workflow','capability','work_pack_instance')),
  target_ref TEXT,
  project_id TEXT,
  company_id TEXT,
  execution_payload_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL DEFAULT 'local-operator',
  updated_by TEXT NOT NULL DEFAULT 'local-operator',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  scheduler_lock_owner TEXT,
  scheduler_lock_until TEXT
);
CREATE TABLE scheduled_task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  trigger_kind TEXT NOT NULL DEFAULT 'scheduled',
  status TEXT NOT NULL CHECK (status IN ('running','success','failed','skipped','blocked')),
  backend TEXT NOT NULL,
  execution_ref_kind TEXT,
  execution_ref_id TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  output_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES scheduled_tasks(id)
);
INSERT INTO scheduled_tasks (id, title, description, prompt, schedule_type, schedule_value,
  timezone, next_run_at, last_run_at, status, last_status, last_error, consecutive_failures,
  backend, backend_config_json, target_kind, target_ref, project_id, company_id,
  execution_payload_json, created_by, updated_by, created_at, updated_at, archived_at,
  scheduler_lock_owner, scheduler_lock_until)
SELECT id, title, description, prompt, schedule_type, schedule_value, timezone, next_run_at,
  last_run_at, status, last_status, last_error, consecutive_failures, backend,
  backend_config_json, target_kind, target_ref, project_id, company_id, execution_payload_json,
  created_by, updated_by, created_at, updated_at, archived_at, scheduler_lock_owner,
  scheduler_lock_until
FROM scheduled_tasks_migration_0058;
INSERT INTO scheduled_task_runs (id, task_id, trigger_kind, status, backend, execution_ref_kind,
  execution_ref_id, started_at, finished_at, duration_ms, output_json, error, created_at)
SELECT id, task_id, trigger_kind, status, backend, execution_ref_kind, execution_ref_id,
  started_at, finished_at, duration_ms, output_json, error, created_at
FROM scheduled_task_runs_migration_0058;
DROP TABLE scheduled_task_runs_migration_0058;
DROP TABLE scheduled_tasks_migration_0058;
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_status_next
  ON scheduled_tasks(status, next_run_at);
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_target
  ON scheduled_tasks(target_kind, target_ref, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_scheduler_lock
  ON scheduled_tasks(status, next_run_at, scheduler_lock_until);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task_started
  ON scheduled_task_runs(task_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_status
  ON scheduled_task_runs(status, started_at DESC);
)sql";

// A function and not plain SQL because the rebuild depends on the schema found. If there is no
// task table at all, current stays false and the rebuild then fails at its first rename.
Status rebuild_for_work_pack_target(Connection& c) {
  bool current = false;
  {
    // Read and let go of the schema row before the tables it names are dropped.
    NUVRA_TRY_LET(auto st, c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND "
                                     "name = 'scheduled_tasks'"));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // The row test comes first, so the column is read only when there is a row. The search text
    // includes the SQL quotes, so it matches the literal in the CHECK list and not a bare name.
    current = step == storage::StepResult::kRow &&
              st.column_text(0).find("'work_pack_instance'") != std::string::npos;
    // The query was stepped only once and is still open on its row. SQLite refuses to drop a table
    // while a read is pending on the same connection, so the statement is reset and its error
    // checked here.
    NUVRA_TRY(st.reset());
  }
  // A table that already takes the target is left alone, with its rows and indexes.
  if (current) return ok();
  // Both tables are renamed and rebuilt together, because the runs' foreign key follows the
  // renamed task table. Tasks are copied before runs so that each run finds its parent, and the
  // old runs are dropped before the old tasks they refer to. The indexes come last: the renamed
  // tables keep theirs until they are dropped, and an earlier CREATE INDEX IF NOT EXISTS would
  // find the name taken and do nothing.
  return c.exec(kWorkPackRebuild);
}

// Lets a task have one scheduled run per slot: a second row with the same task_id and key and
// trigger_kind 'scheduled' fails on the index. Existing rows get a NULL key and fall outside it,
// so creating the index cannot fail on old data.
constexpr std::string_view kOccurrenceKey = R"sql(
ALTER TABLE scheduled_task_runs ADD COLUMN schedule_slot_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduled_task_runs_task_schedule_slot
  ON scheduled_task_runs(task_id, schedule_slot_key)
  WHERE trigger_kind = 'scheduled' AND schedule_slot_key IS NOT NULL;
)sql";

// The scheduled-task half of the domain-link step: runs still in progress get a paused
// execution run of their own id, which the reconciliation below turns into a typed decision.
constexpr std::string_view kExecutionLink = R"sql(
ALTER TABLE scheduled_task_runs ADD COLUMN execution_run_id TEXT;
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, workflow_id, state, execution_policy_json, context_json, created_at,
  updated_at, started_at)
SELECT r.id, 'scheduled_task', 'scheduled_task_run', r.id, r.id, p.tenant_id, t.company_id,
  t.project_id, CASE WHEN t.target_kind = 'workflow' THEN t.target_ref END, 'paused',
  '{"authority":"domain_projection","source":"migration_0072"}',
  json_object('backfill', 'nonterminal_scheduled_task_run', 'taskId', r.task_id),
  r.created_at, r.started_at, r.started_at
FROM scheduled_task_runs r
LEFT JOIN scheduled_tasks t ON t.id = r.task_id
LEFT JOIN projects p ON p.id = t.project_id
WHERE r.execution_run_id IS NULL AND r.status = 'running';
UPDATE scheduled_task_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'scheduled_task'
    AND e.owner_kind = 'scheduled_task_run' AND e.owner_id = scheduled_task_runs.id)
WHERE execution_run_id IS NULL AND status = 'running';
CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduled_task_runs_execution_run_id
  ON scheduled_task_runs(execution_run_id) WHERE execution_run_id IS NOT NULL;
)sql";

// Every other run gets its ledger run, in the tenant its readers expect (the project's, else the
// local one); whatever still has none is listed as an exemption.
constexpr std::string_view kLegacyCompletion = R"sql(
CREATE TABLE IF NOT EXISTS execution_legacy_exemptions (
  domain_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  observed_state TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (domain_kind, owner_id)
);
INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, tenant_id,
  company_id, project_id, workflow_id, state, terminal_verdict, execution_policy_json,
  context_json, created_at, updated_at, started_at, finished_at)
SELECT 'scheduled-execution-legacy-complete-' || r.id, 'scheduled_task', 'scheduled_task_run',
  r.id, 'scheduled-execution-legacy-complete-' || r.id,
  COALESCE(p.tenant_id, (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)),
  t.company_id, t.project_id,
  CASE WHEN t.target_kind = 'workflow' THEN t.target_ref END,
  CASE r.status WHEN 'running' THEN 'running' WHEN 'success' THEN 'completed'
    WHEN 'skipped' THEN 'completed' WHEN 'blocked' THEN 'blocked' ELSE 'failed' END,
  CASE r.status WHEN 'running' THEN NULL WHEN 'success' THEN 'completed'
    WHEN 'skipped' THEN 'completed' WHEN 'blocked' THEN 'blocked' ELSE 'failed' END,
  '{"authority":"domain_projection","source":"migration_0080"}',
  json_object('backfill', 'scheduled_task_run', 'taskId', r.task_id),
  r.created_at, COALESCE(r.finished_at, r.started_at), r.started_at,
  CASE WHEN r.status = 'running' THEN NULL ELSE COALESCE(r.finished_at, r.started_at) END
FROM scheduled_task_runs r
LEFT JOIN scheduled_tasks t ON t.id = r.task_id
LEFT JOIN projects p ON p.id = t.project_id
WHERE r.execution_run_id IS NULL
  AND r.status IN ('running', 'success', 'skipped', 'blocked', 'failed');
UPDATE scheduled_task_runs SET execution_run_id = (
  SELECT e.id FROM execution_runs e WHERE e.kind = 'scheduled_task'
    AND e.owner_kind = 'scheduled_task_run' AND e.owner_id = scheduled_task_runs.id)
WHERE execution_run_id IS NULL;
INSERT OR IGNORE INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason,
  created_at)
SELECT 'scheduled_task', id, status, 'unmapped_legacy_state', created_at
FROM scheduled_task_runs WHERE execution_run_id IS NULL;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_scheduled_task_runs_insert
BEFORE INSERT ON scheduled_task_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'scheduled_task'
    AND owner_kind = 'scheduled_task_run' AND owner_id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'invalid scheduled task execution link'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_scheduled_task_runs_update
BEFORE UPDATE OF execution_run_id ON scheduled_task_runs
WHEN NEW.execution_run_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM execution_runs WHERE id = NEW.execution_run_id AND kind = 'scheduled_task'
    AND owner_kind = 'scheduled_task_run' AND owner_id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'invalid scheduled task execution link'); END;
)sql";

// Follows each exemption from its run to the task and the task's project. The inner joins give
// NULL where a link is absent: a task without a project leaves the tenant NULL but still yields
// its company. Rows that already have a tenant are not touched, and a blank tenant counts as
// missing.
constexpr std::string_view kExemptionScope = R"sql(
UPDATE execution_legacy_exemptions SET
  tenant_id = (SELECT p.tenant_id FROM scheduled_task_runs r JOIN scheduled_tasks t
    ON t.id = r.task_id JOIN projects p ON p.id = t.project_id
    WHERE r.id = execution_legacy_exemptions.owner_id),
  company_id = (SELECT t.company_id FROM scheduled_task_runs r JOIN scheduled_tasks t
    ON t.id = r.task_id WHERE r.id = execution_legacy_exemptions.owner_id),
  project_id = (SELECT t.project_id FROM scheduled_task_runs r JOIN scheduled_tasks t
    ON t.id = r.task_id WHERE r.id = execution_legacy_exemptions.owner_id)
WHERE domain_kind = 'scheduled_task' AND (tenant_id IS NULL OR trim(tenant_id) = '');
)sql";

// Takes the rows that kExemptionScope could not place. Without a 'local-default' tenant the
// subquery gives NULL and nothing is gained, so ledger_invariants makes sure of that tenant first.
constexpr std::string_view kExemptionLocalTenant = R"sql(
UPDATE execution_legacy_exemptions
SET tenant_id = (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1)
WHERE domain_kind = 'scheduled_task' AND (tenant_id IS NULL OR trim(tenant_id) = '');
)sql";

// New runs must carry a link, and a link may be replaced but not removed. The last trigger also
// looks at the old value, so a legacy row that never had a link can still be updated.
constexpr std::string_view kInvariantTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_legacy_exemptions_tenant_insert
BEFORE INSERT ON execution_legacy_exemptions
WHEN NEW.tenant_id IS NULL OR trim(NEW.tenant_id) = ''
BEGIN SELECT RAISE(ABORT, 'execution legacy exemption tenant is required'); END;
CREATE TRIGGER IF NOT EXISTS execution_legacy_exemptions_tenant_update
BEFORE UPDATE OF tenant_id ON execution_legacy_exemptions
WHEN NEW.tenant_id IS NULL OR trim(NEW.tenant_id) = ''
BEGIN SELECT RAISE(ABORT, 'execution legacy exemption tenant is required'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_scheduled_task_runs_required
BEFORE INSERT ON scheduled_task_runs
WHEN NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'scheduled task execution link is required'); END;
CREATE TRIGGER IF NOT EXISTS execution_link_guard_scheduled_task_runs_clear
BEFORE UPDATE OF execution_run_id ON scheduled_task_runs
WHEN OLD.execution_run_id IS NOT NULL AND NEW.execution_run_id IS NULL
BEGIN SELECT RAISE(ABORT, 'scheduled task execution link cannot be cleared'); END;
)sql";

// Meant for COUNT queries, which give one row even over an empty table, so there is a column 0 to
// read.
Result<std::int64_t> count_of(Connection& c, std::string_view sql) {
  NUVRA_TRY_LET(auto st, c.prepare(sql));
  NUVRA_TRY(storage::step_to_row(st));
  return st.column_int64(0);
}

// The exemptions get their scope (the other stores of the ledger may have created the table
// in its first form), the scheduled ones a tenant, and the link becomes mandatory.
Status ledger_invariants(Connection& c) {
  // Must come before kExemptionScope, which writes tenant_id, company_id and project_id: the table
  // as kLegacyCompletion creates it has none of them.
  NUVRA_TRY(execution_ledger::add_legacy_exemption_scope_columns(c));
  NUVRA_TRY(c.exec(kExemptionScope));
  NUVRA_TRY_LET(std::int64_t missing,
                count_of(c,
                         "SELECT COUNT(1) FROM execution_legacy_exemptions WHERE domain_kind "
                         "= 'scheduled_task' AND (tenant_id IS NULL OR trim(tenant_id) = '')"));
  // The local tenant is made only when some exemption needs it, so a database whose runs all
  // belong to projects does not gain an extra tenant here.
  if (missing > 0) {
    NUVRA_TRY(execution_ledger::ensure_local_legacy_tenant(c));
    NUVRA_TRY(c.exec(kExemptionLocalTenant));
  }
  NUVRA_TRY_ASSIGN(missing, count_of(c,
                                     "SELECT COUNT(1) FROM execution_legacy_exemptions WHERE "
                                     "domain_kind = 'scheduled_task' AND (tenant_id IS NULL OR "
                                     "trim(tenant_id) = '')"));
  // The triggers below check new writes only and would not notice a row that is already blank, so
  // the step stops here instead.
  if (missing > 0) return fail("scheduled task legacy exemptions are missing a tenant");
  // Has to be last: kExemptionScope writes a NULL tenant for a run without a project, and the
  // update trigger would abort that statement if it were already there.
  return c.exec(kInvariantTriggers);
}

// Selects the ledger runs stamped by kExecutionLink. Those made by kLegacyCompletion carry
// 'migration_0080' and do not match. The text is pasted into WHERE clauses that add further AND
// terms, so an OR added here would need brackets.
constexpr std::string_view kLegacyOrigin =
    "kind = 'scheduled_task' AND owner_kind = 'scheduled_task_run' AND "
    "json_extract(execution_policy_json, '$.source') = 'migration_0072'";

// Runs back-filled while they were running cannot say whether their work happened: they wait
// for an explicit decision, and their domain rows read blocked meanwhile.
Status legacy_link_reconciliation(Connection& c) {
  NUVRA_TRY_LET(
      std::int64_t origin,
      count_of(c, fmt::format("SELECT COUNT(1) FROM execution_runs WHERE {}", kLegacyOrigin)));
  // No run was in progress when the link step ran, so there is nothing to reconcile and no tenant
  // to make.
  if (origin == 0) return ok();
  NUVRA_TRY_LET(std::int64_t untenanted,
                count_of(c, fmt::format("SELECT COUNT(1) FROM execution_runs WHERE {} AND "
                                        "(tenant_id IS NULL OR trim(tenant_id) = '')",
                                        kLegacyOrigin)));
  // kExecutionLink takes the tenant from the task's project, so a task without one left it NULL.
  // Only then is the local tenant needed as the last choice of the COALESCE below.
  if (untenanted > 0) NUVRA_TRY(execution_ledger::ensure_local_legacy_tenant(c));
  // The tenant is the project's, else the one already on the row, else the local one. A run in a
  // project of tenant 'acme' gets 'acme'; one without a project gets the id of 'local-default'.
  // Company, project and workflow are simply set from the task, and become NULL where it has none.
  NUVRA_TRY(c.exec(fmt::format(
      "UPDATE execution_runs SET "
      "tenant_id = COALESCE((SELECT p.tenant_id FROM scheduled_task_runs r JOIN scheduled_tasks "
      "t ON t.id = r.task_id JOIN projects p ON p.id = t.project_id WHERE r.id = "
      "execution_runs.owner_id), tenant_id, (SELECT id FROM tenants WHERE slug = "
      "'local-default' LIMIT 1)), "
      "company_id = (SELECT t.company_id FROM scheduled_task_runs r JOIN scheduled_tasks t ON "
      "t.id = r.task_id WHERE r.id = execution_runs.owner_id), "
      "project_id = (SELECT t.project_id FROM scheduled_task_runs r JOIN scheduled_tasks t ON "
      "t.id = r.task_id WHERE r.id = execution_runs.owner_id), "
      "workflow_id = (SELECT CASE WHEN t.target_kind = 'workflow' THEN t.target_ref END FROM "
      "scheduled_task_runs r JOIN scheduled_tasks t ON t.id = r.task_id WHERE r.id = "
      "execution_runs.owner_id) "
      "WHERE {}",
      kLegacyOrigin)));
  // Goes before the ledger update, because it finds its rows by state 'paused', which the next
  // statement changes; in the other order it would match nothing. The 'blocked' status depends on
  // the wider CHECK from the earlier rebuilds.
  NUVRA_TRY(c.exec(
      fmt::format("UPDATE scheduled_task_runs SET status = 'blocked', finished_at = NULL, error = "
                  "'legacy_running_reconcile_required' WHERE execution_run_id IN (SELECT id FROM "
                  "execution_runs WHERE {} AND state = 'paused')",
                  kLegacyOrigin)));
  // Only runs still paused are changed, so one that has moved on since the link step keeps its
  // state. updated_at is a fixed text and not the clock, so every upgrade writes the same value.
  NUVRA_TRY(c.exec(fmt::format(
      "UPDATE execution_runs SET state = 'reconcile_required', terminal_verdict = NULL, "
      "finished_at = NULL, error_code = 'legacy_running_reconcile_required', error_summary = "
      "'Legacy Scheduled running state requires explicit reconciliation', updated_at = "
      "'2026-08-30T00:00:00Z' WHERE {} AND state = 'paused'",
      kLegacyOrigin)));
  // Looks for the new state, so it must follow the update above. A run waiting for a decision is
  // left with no lease.
  NUVRA_TRY(c.exec(fmt::format(
      "DELETE FROM execution_leases WHERE run_id IN (SELECT id FROM execution_runs WHERE {} AND "
      "state = 'reconcile_required')",
      kLegacyOrigin)));
  NUVRA_TRY_ASSIGN(untenanted,
                   count_of(c, fmt::format("SELECT COUNT(1) FROM execution_runs WHERE {} AND "
                                           "(tenant_id IS NULL OR trim(tenant_id) = '')",
                                           kLegacyOrigin)));
  // Counted again after the update, so a run that still has no tenant fails the step and does not
  // pass unnoticed.
  if (untenanted > 0) return fail("scheduled task legacy execution runs are missing a tenant");
  return ok();
}

// An earlier build indexed the runs by a key of their output for the daily send count; the
// count reads every run of the task and the tables keep only the indexes above.
constexpr std::string_view kSendCountIndexDrop =
    "DROP INDEX IF EXISTS idx_scheduled_task_runs_send_count;";

// A position is the step number times ten plus a last digit: 0072 gives 722. Order matters: the
// rebuilds at 540 and 580 copy a fixed list of columns, so the slot key and the link can only be
// added after them, and 812 needs the exemption table from 802. A step has either SQL or a
// function, with {} in place of the SQL. Names end up as versions in schema_migrations, as the
// test shows, so changing one would make an applied step look new.
constexpr std::array kMigrations = {
    Migration{260, "0026_scheduled_tasks_v1", kTasksV1},
    Migration{270, "0027_scheduled_task_daemon_locks", kDaemonLocks},
    Migration{540, "0054_scheduled_task_run_blocked_status", kRunsBlocked},
    Migration{580, "0058_scheduled_task_work_pack_target", {}, rebuild_for_work_pack_target},
    Migration{680, "0068_scheduled_task_run_occurrence_key_v1", kOccurrenceKey},
    Migration{722, "0072_execution_domain_links_v1_scheduled_task_runs", kExecutionLink},
    Migration{802, "0080_execution_ledger_legacy_completion_v1_scheduled_task_runs",
              kLegacyCompletion},
    Migration{
        812, "0081_execution_ledger_invariants_v1_scheduled_task_runs", {}, ledger_invariants},
    Migration{822,
              "0082_execution_ledger_legacy_link_reconciliation_v1_scheduled_task_runs",
              {},
              legacy_link_reconciliation},
    Migration{1343, "0134_scheduled_task_run_send_count_index_drop", kSendCountIndexDrop},
};

}  // namespace

// Only adds the steps to the app database's list and changes no table itself, so it has to be
// called before the database is opened for an upgrade.
Status register_scheduled_task_migrations() {
  return storage::register_app_migrations(kMigrations);
}

}  // namespace nuvra::domain::scheduled_tasks
