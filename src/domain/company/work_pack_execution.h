// Starting and settling Work Pack runs: each writes the run row and moves its execution run in
// the same BEGIN IMMEDIATE transaction, so the ledger never sees a run the row does not (and
// the reverse), and a deliverable receipt is recorded once with the completion.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// An absent field keeps what the row holds.
struct WorkPackRunSettlement {
  std::string run_id;
  std::optional<std::string> status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
  std::optional<std::string> error_summary;
  std::optional<boost::json::value> artifact_manifest;
  std::optional<boost::json::value> review;
};

struct WorkPackRunStart {
  std::string instance_id;
  std::string workflow_run_id;
  std::string status = "queued";
  // "work-pack-run-" and a new UUID when absent.
  std::optional<std::string> run_id;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
  std::optional<std::string> error_summary;
  std::optional<boost::json::value> artifact_manifest;
  std::optional<boost::json::value> review;
  // A fresh start: refused inside the transaction while another run of the instance is active,
  // which is the only barrier between two programs starting the same instance.
  bool refuse_other_active_run = false;
};

struct WorkPackExecutionStart {
  WorkPackInstanceRun run;  // as stored, not read as current
  execution_ledger::ExecutionRunRecord execution;
};

// Carries a settled run's status into its execution run on the caller's transaction, by the
// ledger's state: a queued run is claimed when the run moved on, a running one taken over
// when it stopped running, a waiting or paused one claimed again to run; completion records
// the deliverable receipt first; a run awaiting reconciliation ends cancelled only through the
// verified read-only cancellation. Any error leaves the caller to drop the transaction.
Status project_work_pack_run_to_ledger(storage::Connection& c, const WorkPackInstanceRun& run);

// The settled run, read as current on a fresh connection after the commit. A stored JSON
// column that the request does not replace is left as it is, unreadable text included.
Result<WorkPackInstanceRun> settle_work_pack_run(const WorkPackRunSettlement& settlement);

// Creates the run and its execution run, or finds both for a repeated start of the same run;
// a start that disagrees with what is stored is refused and leaves nothing behind.
Result<WorkPackExecutionStart> start_work_pack_execution(
    const WorkPackRunStart& start, const std::optional<std::string>& tenant_id,
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    const std::optional<std::string>& parent_execution_run_id);

}  // namespace nuvra::domain::company
