// The run rows are read straight from the application database and the workflow run through its
// store; neither read changes anything.
#include "commands/connectors/work_pack_guards.h"

#include <array>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/company/work_pack_runs.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"

namespace nuvra::commands::connectors {

namespace bj = boost::json;

// Stops an operation on a work pack instance while one of its runs is unfinished, and picks the
// JSON that belongs to a run. ensure_no_active_work_pack_run goes through
// find_active_work_pack_run, which scans the rows listed here for a status that
// is_active_work_pack_run_status accepts; a failed read is passed up as an error, so it stops the
// operation too. The snapshot helpers do the opposite and answer with the fallback when nothing
// can be read.
Result<std::vector<WorkPackRun>> list_recent_work_pack_runs(
    const std::optional<std::string>& instance_id) {
  NUVRA_TRY_LET(auto runs, domain::company::list_recent_work_pack_runs(instance_id));
  std::vector<WorkPackRun> out;
  out.reserve(runs.size());
  for (auto& r : runs) {
    out.push_back(WorkPackRun{std::move(r.id), std::move(r.instance_id),
                              std::move(r.workflow_run_id), std::move(r.status),
                              std::move(r.updated_at)});
  }
  return out;
}

// The match is exact, and an unknown status counts as finished: a new unfinished status must be
// added here or the guard lets it through.
bool is_active_work_pack_run_status(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kActive = {"queued", "claimed", "running",
                                                              "waiting_approval", "waiting_retry"};
  for (std::string_view a : kActive) {
    if (a == status) return true;
  }
  return false;
}

Result<std::optional<WorkPackRun>> find_active_work_pack_run(std::string_view instance_id) {
  NUVRA_TRY_LET(std::vector<WorkPackRun> runs,
                list_recent_work_pack_runs(std::string(instance_id)));
  for (WorkPackRun& run : runs) {
    if (is_active_work_pack_run_status(run.status)) return std::optional(std::move(run));
  }
  return std::optional<WorkPackRun>();
}

Status ensure_no_active_work_pack_run(std::string_view instance_id, std::string_view operation) {
  NUVRA_TRY_LET(std::optional<WorkPackRun> active, find_active_work_pack_run(instance_id));
  if (active) {
    return fail("Work Pack already has an active run; finish or cancel it before {}.", operation);
  }
  return ok();
}

std::optional<bj::object> work_pack_snapshot_object(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  const bj::value* snapshot = value.as_object().if_contains("workPackSnapshot");
  // A snapshot that is text or an array counts as none, while an empty object is accepted.
  if (!snapshot || !snapshot->is_object()) return std::nullopt;
  return snapshot->as_object();
}

bj::value resolve_work_pack_run_snapshot(const bj::value& fallback,
                                         std::string_view workflow_run_id) {
  // The lambda gives the TRY macro a Result to return into, so a database error ends here and not
  // in the outer function, which has no way to report it.
  auto stored = [&]() -> Result<std::optional<domain::workflow::StoredWorkflowRun>> {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    return domain::workflow::load_workflow_execution_run(db, workflow_run_id);
  }();
  // The first test rules out a read error, the second a run that was not found.
  if (stored && *stored) return work_pack_run_snapshot(fallback, (*stored)->detail.run);
  return fallback;
}

bj::value work_pack_run_snapshot(const bj::value& fallback,
                                 const domain::workflow::WorkflowRun& run) {
  // A work pack run puts its snapshot into the input it starts the workflow run with.
  for (const bj::value* held : {&run.input, &run.context}) {
    if (auto snapshot = work_pack_snapshot_object(*held)) return bj::value(std::move(*snapshot));
  }
  return fallback;
}

bj::object carry_assigned_work_pack_digest(const bj::value& next, const bj::value& previous) {
  // A next value that is not an object is replaced by an empty one.
  bj::object out = next.is_object() ? next.as_object() : bj::object{};
  const bj::value* digest =
      previous.is_object() ? previous.as_object().if_contains("assignedWorkPackDigest") : nullptr;
  if (digest) {
    // The previous digest overrides one already in next, and a null digest is carried as well,
    // since only the key's presence is tested.
    out["assignedWorkPackDigest"] = *digest;
  } else {
    out.erase("assignedWorkPackDigest");
  }
  return out;
}

}  // namespace nuvra::commands::connectors
