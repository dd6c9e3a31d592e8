// Schema of the ledger tables: runs, steps, events, checkpoints, leases and receipts.
#include "domain/execution_ledger/ledger_schema.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Creates the six tables. The five besides execution_runs refer to it with ON DELETE CASCADE, so
// with foreign keys enforced a deleted run takes its steps, events, checkpoints, lease and
// receipts along. The parent link has no cascade, so a run that still has children cannot be
// deleted. A lease is keyed by run_id alone, which allows one holder per run. IF NOT EXISTS leaves
// an existing table as it is: changing a column or a CHECK list here does not reach databases that
// already have the table, and needs a further step.
constexpr std::string_view kLedgerV1 = R"sql(
CREATE TABLE IF NOT EXISTS execution_runs (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL CHECK (kind IN ('workflow','work_pack','chat','capability','scheduled_task')),
  owner_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  root_run_id TEXT NOT NULL,
  parent_run_id TEXT REFERENCES execution_runs(id),
  tenant_id TEXT,
  company_id TEXT,
  project_id TEXT,
  role_id TEXT,
  workflow_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('created','queued','claimed','running','waiting_approval',
    'waiting_retry','paused','reconcile_required','completed','blocked','failed','cancelled',
    'expired')),
  state_version INTEGER NOT NULL DEFAULT 1,
  execution_policy_json TEXT NOT NULL DEFAULT '{}',
  context_json TEXT NOT NULL DEFAULT '{}',
  definition_snapshot_json TEXT,
  idempotency_key TEXT,
  next_eligible_at TEXT,
  terminal_verdict TEXT,
  error_code TEXT,
  error_summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_execution_runs_owner
  ON execution_runs(owner_kind, owner_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_execution_runs_tenant_idempotency
  ON execution_runs(tenant_id, idempotency_key)
  WHERE tenant_id IS NOT NULL AND idempotency_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_execution_runs_claimable
  ON execution_runs(state, next_eligible_at, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_execution_runs_scope
  ON execution_runs(tenant_id, company_id, project_id, role_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_execution_runs_parent
  ON execution_runs(parent_run_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS execution_steps (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES execution_runs(id) ON DELETE CASCADE,
  step_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT,
  input_json TEXT NOT NULL DEFAULT '{}',
  output_json TEXT NOT NULL DEFAULT '{}',
  condition_json TEXT NOT NULL DEFAULT '{}',
  error_code TEXT,
  error_summary TEXT,
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (run_id, step_key)
);
CREATE INDEX IF NOT EXISTS idx_execution_steps_run_status
  ON execution_steps(run_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS execution_events (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES execution_runs(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  state TEXT,
  step_key TEXT,
  summary TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  occurred_at TEXT NOT NULL,
  UNIQUE (run_id, sequence)
);

CREATE TABLE IF NOT EXISTS execution_checkpoints (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES execution_runs(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  state_version INTEGER NOT NULL,
  lifecycle_state TEXT NOT NULL,
  checkpoint_json TEXT NOT NULL,
  digest TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (run_id, sequence)
);

CREATE TABLE IF NOT EXISTS execution_leases (
  run_id TEXT PRIMARY KEY REFERENCES execution_runs(id) ON DELETE CASCADE,
  worker_instance_id TEXT NOT NULL,
  pid INTEGER,
  acquired_at TEXT NOT NULL,
  heartbeat_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_execution_leases_expiry ON execution_leases(expires_at);

CREATE TABLE IF NOT EXISTS execution_receipts (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES execution_runs(id) ON DELETE CASCADE,
  step_key TEXT,
  idempotency_key TEXT NOT NULL,
  effect_kind TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('prepared','dispatched','succeeded','failed','unknown',
    'reconciled')),
  external_ref TEXT,
  summary TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (run_id, idempotency_key)
);
CREATE INDEX IF NOT EXISTS idx_execution_receipts_run_status
  ON execution_receipts(run_id, status, updated_at DESC);
)sql";

// Of this step only the index over tenant-less runs belongs to the ledger tables; the link
// repairs it also makes concern domain tables that other stores create.
constexpr std::string_view kGlobalIdempotency = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_execution_runs_global_idempotency
  ON execution_runs(idempotency_key)
  WHERE tenant_id IS NULL AND idempotency_key IS NOT NULL;
)sql";

// A run that a chat, capability, scheduled-task or work-pack run links cannot be deleted: the
// domain row would be left naming nothing. A trigger naming a table that does not exist breaks
// every later rename in the schema, so this step joins the list only with the four stores.
constexpr std::string_view kDeleteLinkGuard = R"sql(
CREATE TRIGGER IF NOT EXISTS execution_run_delete_link_guard
BEFORE DELETE ON execution_runs
WHEN EXISTS (SELECT 1 FROM chat_runs WHERE execution_run_id = OLD.id)
  OR EXISTS (SELECT 1 FROM capability_runs WHERE execution_run_id = OLD.id)
  OR EXISTS (SELECT 1 FROM scheduled_task_runs WHERE execution_run_id = OLD.id)
  OR EXISTS (SELECT 1 FROM work_pack_instance_runs WHERE execution_run_id = OLD.id)
BEGIN SELECT RAISE(ABORT, 'linked execution run cannot be deleted'); END;
)sql";

// Kept in a list of its own so it can be registered apart from the ledger's steps. Its position,
// 810, lies between the two ledger positions 710 and 820, although it comes from a separate
// registration call.
constexpr std::array<storage::Migration, 1> kDeleteLinkGuardMigrations = {{
    {.position = 810, .id = "0081_execution_ledger_invariants_v1", .sql = kDeleteLinkGuard},
}};

// The array size has to grow with each added step. Too small a size does not compile, but too
// large a one does, and leaves a value-initialized entry with position 0 and no SQL in the list.
constexpr std::array<storage::Migration, 2> kLedgerMigrations = {{
    {.position = 710, .id = "0071_durable_execution_ledger_v1", .sql = kLedgerV1},
    {.position = 820,
     .id = "0082_execution_ledger_legacy_link_reconciliation_v1",
     .sql = kGlobalIdempotency},
}};

}  // namespace

// Brings the table up to the three scope columns whichever of them it already has. A repeated call
// finds them all present and changes nothing. The table itself must exist, since ALTER TABLE fails
// otherwise.
Status add_legacy_exemption_scope_columns(storage::Connection& c) {
  // These names go into the statement as text, because SQL takes no bound parameter for an
  // identifier. The list is fixed here and must stay free of outside input.
  for (std::string_view column : {"tenant_id", "company_id", "project_id"}) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS form and reports a duplicate column as an error, so
    // presence is asked first. A failed look-up ends the call before anything more is altered.
    NUVRA_TRY_LET(bool present, storage::has_column(c, "execution_legacy_exemptions", column));
    if (!present) {
      // The added column is nullable and has no default, so rows already in the table read NULL
      // for it. If this fails for the second name, the first column stays added unless the
      // caller's transaction rolls back.
      NUVRA_TRY(c.exec(
          fmt::format("ALTER TABLE execution_legacy_exemptions ADD COLUMN {} TEXT", column)));
    }
  }
  return ok();
}

// Inserts the fallback tenant unless one with the slug 'local-default' exists. Success therefore
// does not tell whether a row was added; both outcomes return the same status.
Status ensure_local_legacy_tenant(storage::Connection& c) {
  // Two guards apply. The WHERE clause looks for the slug, so a tenant that has it under another
  // id is kept and no second one is made. OR IGNORE covers a uniqueness clash, such as the fixed
  // id being taken, by inserting nothing instead of failing the step. The fixed id and timestamps
  // make the row the same in each database.
  return c.exec(R"sql(
INSERT OR IGNORE INTO tenants (id, slug, name, mode, created_at, updated_at)
SELECT 'tenant-execution-legacy-local', 'local-default', 'Local Workspace', 'local_single_user',
  '2026-08-30T00:00:00Z', '2026-08-30T00:00:00Z'
WHERE NOT EXISTS (SELECT 1 FROM tenants WHERE slug = 'local-default')
)sql");
}

// Registers both ledger steps, 710 and 820, in one call. It only extends the list of steps; no
// database is touched here.
Status register_execution_ledger_migrations() {
  return storage::register_app_migrations(kLedgerMigrations);
}

// Registers step 810 alone. A program that leaves out one of the four run stores must also leave
// out this call, because the trigger reads all four tables.
Status register_execution_run_delete_guard_migration() {
  return storage::register_app_migrations(kDeleteLinkGuardMigrations);
}

}  // namespace nuvra::domain::execution_ledger
