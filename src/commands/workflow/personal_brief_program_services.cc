/*
 * Looks up the Work Pack instance behind a workflow run and copies its row into the form the
 * private brief works with. The lookup goes from the run id to an instance id and from there to
 * the row, and `program_brief_execution_services` hands it out together with the personal agents.
 */
#include "commands/workflow/personal_brief_program_services.h"

#include <boost/json.hpp>

#include "domain/scheduled_tasks/work_pack_runs.h"

namespace nuvra::commands::workflow {

namespace wp = domain::scheduled_tasks;

Result<std::optional<BriefWorkPackInstance>>
ProgramBriefWorkPackServices::work_pack_instance_for_run(storage::Connection& c,
                                                         std::string_view workflow_run_id) const {
  using Found = std::optional<BriefWorkPackInstance>;
  NUVRA_TRY_LET(std::optional<std::string> instance_id,
                wp::work_pack_instance_of_workflow_run(c, workflow_run_id));
  // No linked instance is a normal answer; a failed read of a linked one is an error.
  if (!instance_id) return Found();
  NUVRA_TRY_LET(wp::WorkPackInstanceRow row, wp::get_work_pack_instance(c, *instance_id));
  BriefWorkPackInstance out;
  out.id = row.id;
  out.work_pack_id = row.work_pack_id;
  // Unset ids become empty strings here.
  out.project_id = row.project_id.value_or("");
  out.role_id = row.role_id.value_or("");
  out.workflow_id = row.workflow_id.value_or("");
  out.status = row.status;
  out.archived_at = row.archived_at;
  out.runtime_snapshot = row.runtime_snapshot;
  out.runtime_snapshot_text = row.runtime_snapshot_text;
  out.work_pack_snapshot = wp::build_work_pack_snapshot(row);
  return Found(std::move(out));
}

const BriefWorkPackServices& program_brief_work_pack_services() {
  // Static, so the pointer handed out below stays valid.
  static const ProgramBriefWorkPackServices services;
  return services;
}

BriefExecutionServices program_brief_execution_services() {
  return BriefExecutionServices{&program_brief_work_pack_services(), &personal_agent_services()};
}

}  // namespace nuvra::commands::workflow
