// The role task run command.
#include "commands/action_neighbours/role_task_run.h"

#include "commands/opc_templates/run_settlement.h"

#include "commands/scheduled_tasks/inbox_delivery.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/execution_policies.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/assignment_runs.h"
#include "domain/workflow/workflow_run_service.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::action_neighbours {

namespace co = domain::company;
namespace inbox = domain::inbox;

namespace {

constexpr std::string_view kResourcesBusy = "执行资源繁忙：";

}  // namespace

std::string role_task_status_for_run(std::string_view run_status) {
  return opc_templates::map_run_status_to_inbox_status(run_status);
}

Result<OpcRoleTaskRunResult> run_role_task_workflow(const OpcRoleTaskRunWorkflowInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.role_task.run_workflow"));
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::AgentAssignment assignment,
                co::get_agent_assignment(repository.connection, input.assignment_id));
  if (assignment.assignment_kind != "workflow") return fail("所选 assignment 不是 workflow");
  NUVRA_TRY_LET(co::CompanyRole role,
                co::get_company_role(repository.connection, assignment.company_role_id));
  scheduled_tasks::InboxTaskCreateCommandInput create;
  create.title = input.title;
  create.body = input.body;
  create.kind = "task";
  create.priority = input.priority;
  create.source = "opc_role_task";
  create.assignee_role_id = role.id;
  create.assignee_display_name = role.title;
  create.project_id = assignment.project_id;
  NUVRA_TRY_LET(inbox::InboxTask task, scheduled_tasks::create_inbox_task_command(create));
  const std::string& user = repository.context.owner_user_id;
  auto started = domain::workflow::start_agent_assignment_run(assignment.id, input.body);
  if (!started) {
    if (!started.error().text().starts_with(kResourcesBusy)) {
      (void)inbox::update_inbox_task(
          {.task_id = task.id, .acting_user = user, .status = std::string("failed")});
    }
    return fail(started.error());
  }
  std::string status = "in_progress";
  if (auto stored = domain::workflow::load_workflow_run(started->run_id); stored && *stored) {
    status = role_task_status_for_run((*stored)->detail.run.status);
  }
  inbox::InboxTaskUpdate update{.task_id = task.id, .acting_user = user};
  update.status = status;
  update.workflow_run_id = started->run_id;
  NUVRA_TRY_ASSIGN(task, inbox::update_inbox_task(update));
  return OpcRoleTaskRunResult{1, std::move(task), started->run_id, assignment.target_ref};
}

Status register_role_task_commands(invoke::CommandTable& table) {
  // The run start ticks the new run once, so it waits on the blocking pool as the assignment
  // run does.
  return invoke::add_blocking_command(
      table, "opc_role_task_run_workflow", "opc_role_task_run_workflow",
      [](const OpcRoleTaskRunWorkflowInput& input) { return run_role_task_workflow(input); },
      invoke::json_arg<OpcRoleTaskRunWorkflowInput>("input"));
}

}  // namespace nuvra::commands::action_neighbours
