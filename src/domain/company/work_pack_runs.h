// Work Pack instance runs as their readers see them. A run is never read on its own authority:
// its execution run decides its lifecycle, so every read that hands a run on first checks the
// pair and shows the ledger's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct WorkPackInstanceRun {
  std::int64_t schema_version = 1;
  std::string id;
  std::string instance_id;
  std::string workflow_run_id;
  std::optional<std::string> execution_run_id;
  std::string status;
  std::optional<boost::json::value> artifact_manifest;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
  std::optional<boost::json::value> review_json;
  std::optional<std::string> error_summary;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const WorkPackInstanceRun&, const WorkPackInstanceRun&) = default;
};
NUVRA_RECORD(WorkPackInstanceRun, "WorkPackInstanceRun", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("instanceId", &T::instance_id),
             field("workflowRunId", &T::workflow_run_id),
             field("executionRunId", &T::execution_run_id), field("status", &T::status),
             field("artifactManifest", &T::artifact_manifest),
             field("inboxTaskId", &T::inbox_task_id), field("deliverableId", &T::deliverable_id),
             field("reviewJson", &T::review_json), field("errorSummary", &T::error_summary),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

// A "SELECT *" row by column name; the two JSON columns read as null when NULL or unparsable.
Result<WorkPackInstanceRun> read_work_pack_run_row(const storage::Statement& row);

// The run checked against its execution run (the instance's scope under the run's parent, the
// link and owner, and the same lifecycle state on both sides), with the ledger's state name as
// its status ("created" shows as "queued") and the ledger's update time. A refusal is an error
// text.
Result<WorkPackInstanceRun> read_current_work_pack_run(storage::Connection& c,
                                                       WorkPackInstanceRun run);

// None for an unknown id.
Result<std::optional<WorkPackInstanceRun>> get_work_pack_run(std::string_view run_id);
// An unknown workflow run is an error.
Result<WorkPackInstanceRun> get_work_pack_run_by_workflow_run(std::string_view workflow_run_id);
// With an instance the per-instance list; without one the 500 most recent runs, every one read
// as current (the first refusal fails the list).
Result<std::vector<WorkPackInstanceRun>> list_recent_work_pack_runs(
    const std::optional<std::string>& instance_id);
// Newest first, the `limit` newest when given, else all. A run that fails the current read stays
// in the list as stored, with a warning in the log; a row that cannot be read fails the list.
Result<std::vector<WorkPackInstanceRun>> list_work_pack_runs_for_instance(
    storage::Connection& c, std::string_view instance_id,
    std::optional<std::size_t> limit = std::nullopt);
// The instance's runs for a reader that must not show a stale one: newest first, each read as
// current, the first refusal (a missing link, a legacy exemption, ...) fails the list.
Result<std::vector<WorkPackInstanceRun>> list_work_pack_instance_runs(std::string_view instance_id);

}  // namespace nuvra::domain::company
