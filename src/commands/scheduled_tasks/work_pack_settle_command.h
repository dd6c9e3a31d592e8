// opc_work_pack_instance_settle_due_runs: one workflow worker tick, then a settlement pass over
// the due Work Pack runs under the settlement lock, answered as a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

struct WorkPackSettlementReport {
  std::int64_t schema_version = 1;
  std::uint64_t settled_count = 0;
  std::vector<boost::json::value> runs;
  std::vector<std::string> errors;
};
NUVRA_RECORD(WorkPackSettlementReport, "WorkPackSettlementReport",
             field("schemaVersion", &T::schema_version), field("settledCount", &T::settled_count),
             field("runs", &T::runs), field("errors", &T::errors))

// Whether app.db has the Work Pack runs table; a data directory without it has nothing to
// settle.
Result<bool> work_pack_runs_table_present();

// 50 when absent, at least 1, at most 200.
std::uint32_t effective_settle_limit(std::optional<std::uint32_t> limit);

// The guard, then a settlement pass by recency (no cursor).
Result<WorkPackSettlementReport> settle_due_work_pack_runs(
    std::uint32_t limit, const domain::scheduled_tasks::WorkPackSettlementServices& services =
                             domain::scheduled_tasks::installed_work_pack_settlement_services());

// The command's body: the guard, a worker tick whose outcome is discarded, the pass.
Result<WorkPackSettlementReport> settle_due_work_pack_runs_command(
    std::optional<std::uint32_t> limit);

Status register_work_pack_settle_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::scheduled_tasks
