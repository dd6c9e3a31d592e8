// The scheduled tasks' view of the Work Pack store's reads.
#include "domain/scheduled_tasks/work_pack_runs.h"

#include <boost/json/object.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "storage/app_database.h"
#include "storage/rows.h"

namespace nuvra::domain::scheduled_tasks {

// Reads through the company store and reduces its record to the fields the scheduled tasks use.
// The row is filled by position, so it must follow the declaration order of WorkPackRunRow;
// swapping two neighbouring strings there would still compile.
Result<std::optional<WorkPackRunRow>> get_work_pack_run(std::string_view run_id) {
  NUVRA_TRY_LET(std::optional<company::WorkPackInstanceRun> run,
                company::get_work_pack_run(run_id));
  if (!run) return std::optional<WorkPackRunRow>();
  return std::optional<WorkPackRunRow>(
      WorkPackRunRow{std::move(run->id), std::move(run->status), std::move(run->inbox_task_id),
                     std::move(run->deliverable_id), std::move(run->instance_id),
                     std::move(run->workflow_run_id), std::move(run->artifact_manifest)});
}

// Same read, for callers that need the run to exist: absence becomes an error, and a failure of
// the read itself passes through unchanged.
Result<WorkPackRunRow> get_work_pack_instance_run(std::string_view run_id) {
  NUVRA_TRY_LET(std::optional<WorkPackRunRow> run, get_work_pack_run(run_id));
  if (!run) return fail("Work Pack instance run not found: {}", run_id);
  return std::move(*run);
}

// Moves the store's record over member by member. Reading on the caller's connection lets it see
// that caller's uncommitted changes.
Result<WorkPackInstanceRow> get_work_pack_instance(storage::Connection& c,
                                                   std::string_view instance_id) {
  NUVRA_TRY_LET(company::WorkPackInstance w, company::read_work_pack_instance(c, instance_id));
  WorkPackInstanceRow row;
  row.id = std::move(w.id);
  row.tenant_id = std::move(w.tenant_id);
  row.company_id = std::move(w.company_id);
  row.title = std::move(w.title);
  row.status = std::move(w.status);
  row.project_id = std::move(w.project_id);
  row.role_id = std::move(w.role_id);
  row.workflow_id = std::move(w.workflow_id);
  row.work_pack_json = std::move(w.work_pack);
  row.updated_at = std::move(w.updated_at);
  row.work_pack_id = std::move(w.work_pack_id);
  row.archived_at = std::move(w.archived_at);
  row.runtime_snapshot = std::move(w.runtime_snapshot);
  row.runtime_snapshot_text = std::move(w.runtime_snapshot_text);
  return row;
}

// Opens a connection for this one read. Only a failure to open gets the prefix; errors of the read
// come back as the other overload gives them.
Result<WorkPackInstanceRow> get_work_pack_instance(std::string_view instance_id) {
  auto c = storage::open_app_database();
  if (!c) return fail("Failed to query work pack instance: {}", c.error());
  return get_work_pack_instance(*c, instance_id);
}

Result<std::optional<std::string>> work_pack_instance_of_workflow_run(
    storage::Connection& c, std::string_view workflow_run_id) {
  // Preparing the query fails when the table does not exist, so its presence is checked first and
  // absence counts as no such run.
  NUVRA_TRY_LET(bool present, storage::table_exists(c, "work_pack_instance_runs"));
  if (!present) return std::optional<std::string>();
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT instance_id FROM work_pack_instance_runs WHERE "
                          "workflow_run_id = ?1"));
  NUVRA_TRY(st.bind_text(1, workflow_run_id));
  NUVRA_TRY_LET(storage::StepResult step, st.step());
  // Only the first matching row is used.
  if (step != storage::StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

boost::json::value build_work_pack_snapshot(const WorkPackInstanceRow& instance) {
  // The erase works on a copy, so the instance keeps its import report. Erasing an absent key does
  // nothing.
  boost::json::value out = instance.work_pack_json;
  if (auto* o = out.if_object()) o->erase("importReport");
  return out;
}

}  // namespace nuvra::domain::scheduled_tasks
