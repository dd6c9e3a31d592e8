// Local data reset: the category names, the tables each category clears, and the one-transaction
// reset that also prunes the execution-ledger runs whose owners it removed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

// "skills", "workflows" and "role_templates" -> "capability_runtime"; "org_data" ->
// "workspace_data"; "audit_logs" -> "ops_audit"; anything else unchanged.
std::string normalize_data_reset_category(std::string_view category);

// The tables the reset of `category` (normalised first) empties, children before parents; empty
// for a category that clears no table.
std::vector<std::string_view> data_reset_category_tables(std::string_view category);

// True when `table` is a table of the database; a failed query counts as false.
bool data_reset_table_exists(Connection& connection, std::string_view table);

// Empties the listed tables that exist, in list order, in one transaction with foreign keys off
// on this connection; for categories whose runs live in the execution ledger, also deletes the
// ledger rows of runs left without an owner and re-roots the runs that survive below them.
// Returns the rows deleted. Nothing changes when any step fails.
Result<std::int64_t> reset_local_data(Connection& connection, std::string_view category,
                                      std::span<const std::string_view> tables);
// The same on a fresh open_app_database() connection; an empty list returns 0 without opening it.
Result<std::int64_t> reset_local_data(std::string_view category,
                                      std::span<const std::string_view> tables);

}  // namespace nuvra::storage
