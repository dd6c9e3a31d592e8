/*
 * Connects the scheduled settlement pass to the Work Pack sync. A run row is first tested for
 * being due, its workflow run is loaded as JSON, and that JSON is parsed back and handed to the
 * sync, whose result returns as a fresh row plus a JSON payload. Outcomes for scheduled tasks are
 * projected separately. The service object holds no data, so everything it knows comes from its
 * arguments and the stores.
 */
#include "commands/opc_templates/work_pack_settlement_services.h"

#include <boost/json.hpp>

#include "commands/opc_templates/run_settlement.h"
#include "commands/opc_templates/work_pack_sync.h"
#include "domain/company/company_service.h"
#include "domain/scheduled_tasks/work_pack_slots.h"
#include "domain/workflow/workflow_run_service.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;

bool ended(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// The values are matched to the row's fields by position. Most are text, so two swapped entries
// could still compile; keep this list in step with the struct's declaration.
st::WorkPackInstanceRunRow row_of(const company::WorkPackInstanceRun& run) {
  return st::WorkPackInstanceRunRow{run.id,           run.instance_id,   run.workflow_run_id,
                                    run.status,       run.inbox_task_id, run.deliverable_id,
                                    run.error_summary, run.updated_at,   run.execution_run_id};
}

}  // namespace

Result<bool> WorkPackSyncSettlementServices::is_due_for_settlement(
    const st::WorkPackInstanceRunRow& row) const {
  // An ended run is never due, which also spares loading its workflow run.
  if (ended(row.status)) return false;
  NUVRA_TRY_LET(std::optional<wf::StoredWorkflowRun> stored,
                wf::load_workflow_run(row.workflow_run_id));
  if (!stored) return false;
  // The workflow status is mapped before comparing, because the row holds the run's vocabulary. A
  // "running" row whose workflow maps to "running" is left alone; once it maps to "completed", the
  // row is due.
  return map_workflow_status_to_run_status(stored->detail.run.status) != row.status;
}

Result<std::optional<bj::value>> WorkPackSyncSettlementServices::load_workflow_run(
    std::string_view workflow_run_id) const {
  NUVRA_TRY_LET(std::optional<wf::StoredWorkflowRun> stored,
                wf::load_workflow_run(workflow_run_id));
  if (!stored) return std::optional<bj::value>();
  return std::optional<bj::value>(to_json_value(stored->detail));
}

Result<std::pair<st::WorkPackInstanceRunRow, bj::value>>
WorkPackSyncSettlementServices::settle_work_pack_run(const st::WorkPackInstanceRunRow& row,
                                                     const bj::value& workflow_run) const {
  NUVRA_TRY_LET(wf::WorkflowRunDetail detail, from_json_value<wf::WorkflowRunDetail>(workflow_run));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  // Only the id and updated_at are filled in. The sync rereads the run by id and uses updated_at
  // to tell whether it changed since the row was read.
  company::WorkPackInstanceRun seen;
  seen.id = row.id;
  seen.updated_at = row.updated_at;
  NUVRA_TRY_LET(WorkPackRunResult result,
                sync_work_pack_run(context.tenant_id, context.owner_user_id, seen, detail));
  return std::pair{row_of(result.run), to_json_value(result)};
}

Result<bj::value> WorkPackSyncSettlementServices::settle_work_pack_run_by_request(
    const bj::value& request) const {
  NUVRA_TRY_LET(OpcWorkPackInstanceSyncRunCommandInput input,
                from_json_value<OpcWorkPackInstanceSyncRunCommandInput>(request));
  // This entry neither checks for read-only mode nor opens the settlement lock file; a caller that
  // needs either must have done so already.
  NUVRA_TRY_LET(WorkPackRunResult result, sync_work_pack_run_entry(input));
  return to_json_value(result);
}

Status WorkPackSyncSettlementServices::project_outcome_to_scheduled_task_run(
    const st::WorkPackOutcomeHandoff& h) const {
  NUVRA_TRY(st::project_work_pack_settlement_onto_scheduled_run(
      h.scheduled_task_run_id, h.parent_execution_run_id, h.work_pack_run_id, h.status,
      h.inbox_task_id, h.deliverable_id));
  return ok();
}

const WorkPackSyncSettlementServices& work_pack_sync_settlement_services() {
  // Built on the first call; C++ makes that initialisation happen once even when threads race to
  // it.
  static const WorkPackSyncSettlementServices services;
  return services;
}

}  // namespace nuvra::commands::opc_templates
