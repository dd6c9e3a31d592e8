// The ledger's numbered app.db steps.
#pragma once

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// Adds the ledger's steps to the process-wide migration list; repeated calls are no-ops.
// Programs call it through wiring::register_all_app_migrations before their first open.
Status register_execution_ledger_migrations();

// Adds the step that keeps a linked run from being deleted. Its trigger names the chat,
// capability, scheduled-task and work-pack run tables, so it is registered together with their
// stores' steps, never with the ledger's alone.
Status register_execution_run_delete_guard_migration();

// For the stores' halves of the legacy steps: gives execution_legacy_exemptions the scope columns
// (tenant_id, company_id, project_id) it lacks, whichever store's step created the table.
Status add_legacy_exemption_scope_columns(storage::Connection& c);

// Makes the local tenant ("local-default") that legacy rows without a scope of their own fall
// back to, when there is none yet.
Status ensure_local_legacy_tenant(storage::Connection& c);

}  // namespace nuvra::domain::execution_ledger
