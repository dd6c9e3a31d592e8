/*
 * Settles due Work Pack runs on request and answers with a report. The command checks the
 * read-only guard, gives waiting workflows one tick with the same limit, then calls the settlement
 * pass, which returns an empty report when the runs table is absent. The tick must come before the
 * pass, so that runs it moves on can be judged in the same call.
 */
#include "commands/scheduled_tasks/work_pack_settle_command.h"

#include <algorithm>
#include <exception>

#include "domain/workflow/workflow_runner.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "utils/logging.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;
constexpr std::string_view kGuard = "opc.work_pack.instance.settle_due_runs";
constexpr std::string_view kLog = "nuvra::commands::scheduled_tasks::work_pack_settlement";

// Runs that are waiting on their workflow get the chance to move before they are judged; the
// tick's own outcome (a report, an error or a throw) never decides the settlement's.
void run_discarded_worker_tick(std::uint32_t limit) {
  // With no engine installed there is no tick to run, and the settlement still goes ahead.
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  if (engine == nullptr) return;
  try {
    if (auto tick = wf::run_workflow_worker_tick(*engine, limit); !tick) {
      NUVRA_LOG_WARN(kLog, "workflow worker tick before settlement failed: {}", tick.error());
    }
  } catch (const std::exception& e) {
    NUVRA_LOG_WARN(kLog, "workflow worker tick stopped: {}", e.what());
  }
}

}  // namespace

Result<bool> work_pack_runs_table_present() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return storage::table_exists(c, "work_pack_instance_runs");
}

// Out-of-range values are pulled in and not rejected: 0 becomes 1 and 500 becomes 200, while an
// absent limit gives 50.
std::uint32_t effective_settle_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::uint32_t>(*limit, 1, 200);
}

Result<WorkPackSettlementReport> settle_due_work_pack_runs(
    std::uint32_t limit, const st::WorkPackSettlementServices& services) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  WorkPackSettlementReport report;
  NUVRA_TRY_LET(bool present, work_pack_runs_table_present());
  if (!present) return report;
  // The null cursor means no position is kept between calls, unlike the background worker, which
  // passes its own.
  NUVRA_TRY_LET(st::WorkPackSettlementResult result,
                st::settle_work_pack_runs_locked(limit, nullptr, services));
  // Must be read before the next line moves the vector away.
  report.settled_count = result.settled.size();
  report.runs = std::move(result.settled);
  report.errors = std::move(result.failures);
  return report;
}

Result<WorkPackSettlementReport> settle_due_work_pack_runs_command(
    std::optional<std::uint32_t> limit) {
  // Checked here as well as in the pass, because the worker tick in between must not run when
  // writes are refused.
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  const std::uint32_t effective = effective_settle_limit(limit);
  run_discarded_worker_tick(effective);
  // Turns an exception from the pass into an error result; the tick has its own handlers and does
  // not rely on this one.
  try {
    return settle_due_work_pack_runs(effective);
  } catch (const std::exception& e) {
    return fail("后台任务执行失败: {}", e.what());
  }
}

Status register_work_pack_settle_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "opc_work_pack_instance_settle_due_runs", "opc_work_pack_instance_settle_due_runs",
      settle_due_work_pack_runs_command, invoke::json_arg<std::optional<std::uint32_t>>("limit"));
}

}  // namespace nuvra::commands::scheduled_tasks
