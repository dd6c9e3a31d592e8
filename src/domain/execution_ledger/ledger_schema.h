// The ledger's numbered app.db steps and the open path that makes sure they are registered.
#pragma once

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// Adds the ledger's steps to the process-wide migration list; repeated calls are no-ops.
Status register_execution_ledger_migrations();

// register_execution_ledger_migrations() then open_app_database().
Result<storage::Connection> open_ledger_database();

}  // namespace nuvra::domain::execution_ledger
