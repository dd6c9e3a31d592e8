// The guard that keeps a work pack instance's definition and archive state while one of its
// runs is active, and the JSON helpers that travel with work pack runs: the snapshot a run
// started with, and the assigned work pack digest carried across a definition change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

struct WorkPackRun {
  std::string id;
  std::string instance_id;
  std::string workflow_run_id;
  std::string status;
  std::string updated_at;
};

// Newest first by updated_at: every run of the instance, or the 500 most recent of all, as the
// Work Pack store reads them (the ledger's state names).
Result<std::vector<WorkPackRun>> list_recent_work_pack_runs(
    const std::optional<std::string>& instance_id);

// "queued", "claimed", "running", "waiting_approval", "waiting_retry".
bool is_active_work_pack_run_status(std::string_view status);
Result<std::optional<WorkPackRun>> find_active_work_pack_run(std::string_view instance_id);
// "Work Pack already has an active run; finish or cancel it before <operation>."
Status ensure_no_active_work_pack_run(std::string_view instance_id, std::string_view operation);

std::optional<boost::json::object> work_pack_snapshot_object(const boost::json::value& value);
// The snapshot the workflow run was started with (its stored input's "workPackSnapshot"), else
// a copy of the fallback (read errors dropped).
boost::json::value resolve_work_pack_run_snapshot(const boost::json::value& fallback,
                                                  std::string_view workflow_run_id);
// The same for a workflow run already in hand: "workPackSnapshot" of its input, else of its
// context, else a copy of the fallback.
boost::json::value work_pack_run_snapshot(const boost::json::value& fallback,
                                          const domain::workflow::WorkflowRun& run);
boost::json::object carry_assigned_work_pack_digest(const boost::json::value& next,
                                                    const boost::json::value& previous);

}  // namespace nuvra::commands::connectors
