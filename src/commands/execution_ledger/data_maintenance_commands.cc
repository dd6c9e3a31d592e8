// Bodies and handlers of the data reset and the storage governance pass.
#include "commands/execution_ledger/data_maintenance_commands.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/config/config_backups.h"
#include "domain/execution_ledger/planner_statistics.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/cache_governance.h"
#include "storage/data_reset.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::execution_ledger {

namespace bj = boost::json;
namespace sh = domain::shared_helpers;

// Runs two maintenance operations on local data: a governance pass that collects its errors, and a
// reset that stops at the first failed precondition but then tries every category. The reset goes
// from the read-only guard through the category check and the configuration snapshot to the
// deletions, and the order matters because those first three must succeed before anything is
// deleted. Both operations are exposed through the command table at the end.
Result<StorageGovernanceOptimizeResult> storage_governance_optimize() {
  NUVRA_TRY(storage::guard_read_only_write("storage.governance.optimize"));
  StorageGovernanceOptimizeResult result;
  {
    auto connection = storage::open_app_database();
    // A failed open becomes a Status like a failed refresh, so both end up in errors and the
    // clean-up below still runs. The connection goes out of scope with this block, before that
    // clean-up starts.
    Status refreshed = connection
                           ? domain::execution_ledger::refresh_query_planner_statistics(*connection)
                           : Status(std::unexpected(connection.error()));
    if (!refreshed) result.errors.push_back(refreshed.error().text());
  }
  // The housekeeping is given whole seconds: 1700000000123 ms is passed as 1700000000.
  auto cleaned =
      storage::run_storage_housekeeping(static_cast<std::int64_t>(now_epoch_millis() / 1000));
  if (cleaned) {
    result.reclaimed_bytes = cleaned->reclaimed_bytes;
    // Entries and blobs share one figure: 3 entries and 2 blobs give 5.
    result.deleted_entries = cleaned->removed_entries + cleaned->removed_blobs;
  } else {
    result.errors.push_back(cleaned.error().text());
  }
  return result;
}

Result<std::vector<std::string>> data_reset_categories(const std::vector<std::string>& requested) {
  if (requested.empty()) return fail(std::string("data_reset_categories_missing"));
  std::vector<std::string> out;
  for (const std::string& name : requested) {
    // The table lookup and the duplicate check both use the normalised name, so two spellings of
    // one category give one entry; the refusal quotes the name as it was sent.
    const std::string category = storage::normalize_data_reset_category(name);
    if (storage::data_reset_category_tables(category).empty()) {
      return fail("data_reset_category_unknown: {}", name);
    }
    if (std::find(out.begin(), out.end(), category) == out.end()) out.push_back(category);
  }
  return out;
}

Result<bj::value> data_reset_execute(const std::vector<std::string>& requested) {
  NUVRA_TRY(storage::guard_read_only_write("data.reset.execute"));
  // Checked before the snapshot, so a bad request leaves no backup behind.
  NUVRA_TRY_LET(std::vector<std::string> categories, data_reset_categories(requested));
  NUVRA_LOG_INFO("nuvra::commands::execution_ledger", "[数据重置] 开始配置快照备份…");
  // Without the snapshot nothing is reset: the user could not go back.
  auto backup = config::make_config_backup(std::string("auto-before-data-reset"));
  if (!backup) return fail("data_reset_backup_failed: {}", backup.error().text());

  std::vector<sh::DataResetStepResult> steps;
  std::uint64_t total = 0;
  bool failed = false;
  // A failure only sets the flag and the loop goes on, so the summaries can report on each
  // category.
  for (const std::string& category : categories) {
    const std::vector<std::string_view> tables = storage::data_reset_category_tables(category);
    sh::DataResetStepResult step{.name = category};
    auto deleted = storage::reset_local_data(category, tables);
    if (deleted) {
      step.ok = true;
      // A negative count is raised to 0 before the cast; -1 would otherwise become
      // 18446744073709551615 and spoil the total.
      step.rows = static_cast<std::uint64_t>(std::max<std::int64_t>(*deleted, 0));
      total += step.rows;
    } else {
      step.error = deleted.error().text();
      failed = true;
    }
    steps.push_back(std::move(step));
  }
  const std::vector<std::string> summaries = sh::data_reset_step_summaries(steps);
  if (failed) {
    std::string joined;
    for (const std::string& line : summaries) joined += (joined.empty() ? "" : "; ") + line;
    return fail("data_reset_failed: {}", joined);
  }
  bj::array step_values;
  for (const sh::DataResetStepResult& step : steps) {
    step_values.push_back(bj::object{
        {"category", step.name}, {"rowsDeleted", step.rows}, {"bytesFreed", step.bytes}});
  }
  // Reached only when every step succeeded; the backup goes along so that the caller knows which
  // snapshot precedes the reset.
  return bj::value(bj::object{{"backup", to_json_value(*backup)},
                              {"steps", std::move(step_values)},
                              {"summaries", bj::value_from(summaries)},
                              {"rowsDeleted", total}});
}

Status register_data_maintenance_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "storage_governance_optimize",
                                         "storage_governance_optimize",
                                         [] { return storage_governance_optimize(); }));
  return invoke::add_blocking_command(
      table, "data_reset_execute", "data_reset_execute",
      [](std::vector<std::string> categories) { return data_reset_execute(categories); },
      invoke::json_arg<std::vector<std::string>>("categories"));
}

}  // namespace nuvra::commands::execution_ledger
