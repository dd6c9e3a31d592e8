// The local data reset and the storage governance pass over app.db and the cache store: a reset
// empties the tables of the categories asked for, each in one transaction with the ledger runs
// that lose their owner, after a snapshot of the configuration; the pass refreshes the query
// planner's statistics and then cleans up the shared cache store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/shared_helpers/record_conversions.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::execution_ledger {

struct StorageGovernanceOptimizeResult {
  std::string action = "optimize";
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t deleted_entries = 0;
  std::uint64_t skipped_entries = 0;
  std::vector<std::string> errors;
};
NUVRA_RECORD(StorageGovernanceOptimizeResult, "StorageGovernanceOptimizeResult",
             field("action", &T::action), field("reclaimedBytes", &T::reclaimed_bytes),
             field("deletedEntries", &T::deleted_entries),
             field("skippedEntries", &T::skipped_entries), field("errors", &T::errors))

// Read-only mode refuses it; a failed statistics refresh or cache clean-up is one of the
// collected errors and the pass goes on.
Result<StorageGovernanceOptimizeResult> storage_governance_optimize();

// The categories normalised, each once, in the order given. Refused: an empty list
// ("data_reset_categories_missing") and a category that clears no table
// ("data_reset_category_unknown: <name>").
Result<std::vector<std::string>> data_reset_categories(const std::vector<std::string>& requested);

// Read-only mode refuses it; then the configuration snapshot ("auto-before-data-reset"), whose
// failure resets nothing; then one step per category. A failed step fails the whole command
// with every step's summary ("data_reset_failed: <summary>; ..."); the other categories' steps
// have still run, each whole or not at all.
Result<boost::json::value> data_reset_execute(const std::vector<std::string>& categories);

// storage_governance_optimize (no arguments) and data_reset_execute (categories).
Status register_data_maintenance_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::execution_ledger
