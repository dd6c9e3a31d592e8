/*
 * Fills three hooks of the scheduled-task code with Work Pack functions: which artifacts count as
 * evidence, how runs are settled and how an instance is started. The starter is an adapter that
 * packs its four strings into the command's input and reduces the result to what the scheduler's
 * type holds.
 */
#include "wiring/scheduled_work_packs.h"

#include "commands/opc_templates/verified_workflow_artifacts.h"
#include "commands/opc_templates/work_pack_run.h"
#include "commands/opc_templates/work_pack_settlement_services.h"
#include "commands/scheduled_tasks/inspection_evidence.h"
#include "commands/scheduled_tasks/run_entry.h"
#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "domain/workflow/run_records.h"

namespace nuvra::wiring {

void install_scheduled_work_pack_starter() {
  // A scheduled run's evidence counts only the artifacts the Work Pack templates verify.
  commands::scheduled_tasks::install_registered_workflow_io(
      [](const domain::workflow::WorkflowRunDetail& detail) {
        return commands::opc_templates::collect_verified_workflow_artifacts(detail);
      });
  domain::scheduled_tasks::install_work_pack_settlement_services(
      &commands::opc_templates::work_pack_sync_settlement_services());
  commands::scheduled_tasks::install_work_pack_instance_starter(
      [](const std::string& instance_id, const std::string& title, const std::string& body,
         const std::string& owner) -> Result<commands::scheduled_tasks::StartedWorkPackRun> {
        commands::opc_templates::OpcWorkPackInstanceRunCommandInput input;
        input.id = instance_id;
        input.title = title;
        input.body = body;
        // A start that fails leaves the lambda here with its error, so no StartedWorkPackRun is
        // built from a half-made result.
        NUVRA_TRY_LET(commands::opc_templates::WorkPackRunResult started,
                      commands::opc_templates::run_work_pack_instance(input, owner));
        // Filled by position, so the order must follow the struct's fields.
        return commands::scheduled_tasks::StartedWorkPackRun{
            started.run.id, started.workflow_run_id, started.run.status, started.inbox_task_id,
            started.deliverable_id};
      });
}

}  // namespace nuvra::wiring
