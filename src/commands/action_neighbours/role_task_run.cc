// The role task run command.
#include "commands/action_neighbours/role_task_run.h"

#include "commands/opc_templates/run_settlement.h"

#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/execution_policies.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/assignment_runs.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::action_neighbours {

namespace co = domain::company;
namespace inbox = domain::inbox;

// Turns a request into an Inbox task for the role behind a workflow assignment, starts that
// assignment's run and copies the run's state back to the task. The task is created and assigned
// before the start, so a failed start has a task to be marked on. Once the run exists, its stored
// status is mapped to an Inbox status and saved on the task with the run id. The command
// registered at the end exposes this flow.
std::string role_task_status_for_run(std::string_view run_status) {
  return opc_templates::map_run_status_to_inbox_status(run_status);
}

Result<OpcRoleTaskRunResult> run_role_task_workflow(const OpcRoleTaskRunWorkflowInput& input) {
  // Comes first, so a refused call has opened no repository and created no task.
  NUVRA_TRY(storage::guard_read_only_write("opc.role_task.run_workflow"));
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::AgentAssignment assignment,
                co::get_agent_assignment(repository.connection, input.assignment_id));
  // The kind and the role are checked before the Inbox task is created, so an unsuitable
  // assignment leaves no task behind.
  if (assignment.assignment_kind != "workflow") return fail("所选 assignment 不是 workflow");
  NUVRA_TRY_LET(co::CompanyRole role,
                co::get_company_role(repository.connection, assignment.company_role_id));
  // A reference into the repository's context, so the repository has to outlive its uses below.
  const std::string& user = repository.context.owner_user_id;
  // The task belongs to the assignment's company, not the default one.
  inbox::InboxTaskCreate create{.tenant_id = repository.context.tenant_id,
                                .body = input.body,
                                .acting_user = user,
                                .company_id = assignment.company_id,
                                .title = input.title,
                                .kind = std::string("task"),
                                .priority = input.priority,
                                .source = std::string("opc_role_task")};
  NUVRA_TRY_LET(inbox::InboxTask task, inbox::create_inbox_task(create));
  // Creation sets the company and source; this second step adds the role, its display name and the
  // assignment's project.
  inbox::InboxTaskUpdate assign{.task_id = task.id, .acting_user = user};
  assign.title = input.title;
  assign.body = input.body;
  assign.priority = input.priority;
  assign.assignee_role_id = role.id;
  assign.assignee_display_name = role.title;
  assign.project_id = assignment.project_id;
  NUVRA_TRY_ASSIGN(task, inbox::update_inbox_task(assign));
  auto started = domain::workflow::start_agent_assignment_run(assignment.id, input.body);
  if (!started) {
    // Busy is recognised from the error's text, so a change to that wording would make busy starts
    // mark the task failed. The update's own result is dropped so that the start's error is the
    // one returned.
    if (!domain::workflow::is_execution_resource_busy_error(started.error().text())) {
      (void)inbox::update_inbox_task(
          {.task_id = task.id, .acting_user = user, .status = std::string("failed")});
    }
    return fail(started.error());
  }
  // Read back from the store because the start already ticks the run once, so its status may have
  // moved on.
  NUVRA_TRY_LET(auto stored, domain::workflow::load_workflow_run(started->run_id));
  if (!stored) return fail("workflow run 不存在: {}", started->run_id);
  // A fresh update that sets just the status and run id, leaving out the title, body and assignee
  // sent earlier.
  inbox::InboxTaskUpdate update{.task_id = task.id, .acting_user = user};
  update.status = role_task_status_for_run(stored->detail.run.status);
  update.workflow_run_id = started->run_id;
  NUVRA_TRY_ASSIGN(task, inbox::update_inbox_task(update));
  // The leading 1 is the schema version; the task is the record returned by the last update, so it
  // carries the mapped status.
  return OpcRoleTaskRunResult{1, std::move(task), started->run_id,
                              stored->detail.run.workflow_id};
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
