// Keeps SQLite's query-planner statistics of app.db current as the ledger and stores grow.
#pragma once

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// A 400-row analysis limit for the connection, then "PRAGMA optimize = 0x10002" over every
// table whose statistics are out of date.
Status refresh_query_planner_statistics(storage::Connection& connection);

}  // namespace nuvra::domain::execution_ledger
