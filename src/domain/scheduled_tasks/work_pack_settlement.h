// Settlement of Work Pack runs: one waiting exclusive lock beside app.db serialises every pass
// of every process; due runs are read in pages by recency or by id from a cursor that wraps;
// each run's failure is listed and the pass goes on; a settled run's outcome is carried to the
// scheduled-task run that started it. The settlement rules, the due test and the workflow run
// reads belong to the Work Pack store and come in through `WorkPackSettlementServices`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/locked_file.h"
#include "storage/file_lock.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::string_view kSettlementLockExtension = "work-pack-settle-write.lock";

// A `work_pack_instance_runs` row.
struct WorkPackInstanceRunRow {
  std::string id;
  std::string instance_id;
  std::string workflow_run_id;
  std::string status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
  std::optional<std::string> error_summary;
  std::string updated_at;
  std::optional<std::string> execution_run_id;
};

struct WorkPackOutcomeHandoff {
  std::string scheduled_task_run_id;
  std::string parent_execution_run_id;
  std::string work_pack_run_id;
  std::string status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
};

class WorkPackSettlementServices {
 public:
  virtual ~WorkPackSettlementServices() = default;
  // Ensures and reads the local workspace identity before each pass.
  virtual Status ensure_local_workspace_identity() const;
  virtual Result<bool> is_due_for_settlement(const WorkPackInstanceRunRow& row) const;
  // The workflow run behind the row, nothing when it does not exist.
  virtual Result<std::optional<boost::json::value>> load_workflow_run(
      std::string_view workflow_run_id) const;
  // Computes and stores the settlement; the row as it stands afterwards and its outcome.
  virtual Result<std::pair<WorkPackInstanceRunRow, boost::json::value>> settle_work_pack_run(
      const WorkPackInstanceRunRow& row, const boost::json::value& workflow_run) const;
  // One run named by `runId` or `workflowRunId`.
  virtual Result<boost::json::value> settle_work_pack_run_by_request(
      const boost::json::value& request) const;
  virtual Status project_outcome_to_scheduled_task_run(const WorkPackOutcomeHandoff& h) const;
};
// Without the Work Pack store every settlement step is refused with
// "work_pack_settlement_unavailable"; the lock and the scans still run.
const WorkPackSettlementServices& unwired_work_pack_settlement_services();
// The Work Pack commands install theirs in every program that settles runs; until then, and
// after a null installation, the unwired ones. The object must outlive its installation.
void install_work_pack_settlement_services(const WorkPackSettlementServices* services);
const WorkPackSettlementServices& installed_work_pack_settlement_services();

struct WorkPackSettlementResult {
  std::vector<boost::json::value> settled;
  std::vector<std::string> failures;
  std::size_t processed = 0;
};

// app.db's path with its extension replaced.
std::filesystem::path settlement_lock_path(const std::filesystem::path& app_db,
                                           std::string_view extension = kSettlementLockExtension);
// Creates the folder and waits for the exclusive lock; "Open Work Pack settlement lock: "
// and the system's text on failure.
Result<platform::LockedFile> open_settlement_lock_file(
    const std::filesystem::path& app_db, std::string_view extension = kSettlementLockExtension);

// Without a cursor by recency in pages of 200; with one by id after it, wrapping to the
// smallest ids, the new cursor written back before the page is settled.
Result<WorkPackSettlementResult> settle_work_pack_runs_locked(
    std::size_t limit, std::optional<std::string>* cursor,
    const WorkPackSettlementServices& services = installed_work_pack_settlement_services());
// The runs not yet ended whose execution lease names this process.
Result<WorkPackSettlementResult> settle_own_work_pack_runs(
    std::size_t limit,
    const WorkPackSettlementServices& services = installed_work_pack_settlement_services());
Result<boost::json::value> settle_work_pack_run_locked(
    const boost::json::value& request,
    const WorkPackSettlementServices& services = installed_work_pack_settlement_services());

// Background settlement belongs to one process at a time: the lock on
// "app.work-pack-settle.lock" beside app.db, held while the value lives. Nothing while another
// holder has it (a file left by a crashed process does not count).
Result<std::optional<storage::FileLock>> acquire_settlement_ownership(
    const std::filesystem::path& app_db);
// A settled run with an execution checked against its scheduled-task parent, and its outcome
// handed on when that parent completed.
Status project_work_pack_settlement_to_scheduled_task(
    storage::Connection& c, const WorkPackInstanceRunRow& row,
    const WorkPackSettlementServices& services = installed_work_pack_settlement_services());

}  // namespace nuvra::domain::scheduled_tasks
