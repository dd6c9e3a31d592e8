// The ledger's numbered app.db steps.
#pragma once

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// Adds the ledger's steps to the process-wide migration list; repeated calls are no-ops.
// Programs call it through wiring::register_all_app_migrations before their first open.
Status register_execution_ledger_migrations();

}  // namespace nuvra::domain::execution_ledger
