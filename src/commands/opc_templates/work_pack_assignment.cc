/*
 * Points a Work Pack instance at a workflow agent assignment, together with the company, project
 * and role it runs for. The command checks the assignment's kind and target, then reads the
 * instance and takes each scope id from the input or, where absent, from the assignment. Those
 * settled ids feed both the personal scope check and the test for a new target, which looks at the
 * instance's runs. Only after these gates does it record the pack definition and then write the
 * instance row, so a refusal leaves both as they were.
 */
#include "commands/opc_templates/work_pack_assignment.h"

#include <algorithm>
#include <array>

#include "commands/connectors/work_pack_guards.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_readiness.h"
#include "commands/opc_templates/work_pack_run_guards.h"
#include "domain/company/company_service.h"
#include "domain/company/execution_policies.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace company = domain::company;
namespace bj = boost::json;

constexpr std::array<std::string_view, 5> kReassignBlocking = {
    "queued", "running", "blocked", "waiting_approval", "reconcile_required"};

}  // namespace

Status ensure_no_active_run_before_reassignment(std::string_view instance_id) {
  NUVRA_TRY_LET(std::vector<connectors::WorkPackRun> runs,
                connectors::list_recent_work_pack_runs(std::string(instance_id)));
  // An instance with no listed runs passes, since any_of over an empty range is false; a status
  // outside the list, such as "failed", does not block either.
  const bool active = std::ranges::any_of(runs, [](const connectors::WorkPackRun& run) {
    return std::ranges::find(kReassignBlocking, run.status) != kReassignBlocking.end();
  });
  if (active) return fail("Work Pack has an active run and cannot be reassigned");
  return ok();
}

Result<company::WorkPackInstance> assign_work_pack_instance_command(
    const OpcWorkPackInstanceAssignCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.assign"));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  company::AgentAssignment assignment;
  {
    // The connection lives only in this block, so it is gone before the later calls, none of which
    // is handed it.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(assignment, company::get_agent_assignment(c, input.agent_assignment_id));
  }
  if (assignment.assignment_kind != "workflow") {
    return fail("Work Pack assignment must target a workflow assignment");
  }
  if (assignment.target_ref != input.workflow_id) {
    return fail("Work Pack assignment workflow does not match the selected assignment");
  }
  NUVRA_TRY_LET(company::WorkPackInstance instance, company::get_work_pack_instance(input.id));

  // A given id wins even when blank: the caller chose it.
  const std::optional<std::string> company_id =
      input.company_id ? input.company_id : std::optional<std::string>(assignment.company_id);
  const std::optional<std::string> project_id =
      input.project_id ? input.project_id : assignment.project_id;
  const std::optional<std::string> role_id =
      input.role_id ? input.role_id : std::optional<std::string>(assignment.company_role_id);

  NUVRA_TRY(check_personal_work_pack_scope(instance.work_pack_id, company_id, project_id, role_id));
  if (instance.work_pack_id == kPersonalGmailFollowupWorkPackId) {
    WorkPackReadinessReport readiness = evaluate_work_pack_readiness(
        instance, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (readiness.status != "ready") return fail("personal_brief_binding_required");
  }
  // The agent assignment id is not compared: another assignment with the same workflow, company,
  // project and role counts as the same target and skips the run check. An absent workflow id
  // never equals the input's, so a first assignment does go through it.
  const bool same_target = instance.company_id == company_id &&
                           instance.project_id == project_id && instance.role_id == role_id &&
                           instance.workflow_id == input.workflow_id;
  if (!same_target) NUVRA_TRY(ensure_no_active_run_before_reassignment(instance.id));

  // Recorded before the row is written: if this fails, the instance keeps its old target.
  NUVRA_TRY(record_assigned_work_pack_definition(instance.id, instance.work_pack));

  company::WorkPackInstanceAssign assign;
  assign.instance_id = instance.id;
  assign.company_id = company_id;
  assign.project_id = project_id;
  assign.role_id = role_id;
  assign.workflow_id = input.workflow_id;
  assign.agent_assignment_id = input.agent_assignment_id;
  // Absent inputs are not filled from the instance: capabilities become an empty list, the
  // snapshot an empty object, and the review stays absent.
  assign.selected_capability_ids =
      input.selected_capability_ids.value_or(std::vector<std::string>{});
  assign.runtime_snapshot = input.runtime_snapshot.value_or(bj::object());
  assign.review = input.review_json;
  assign.acting_user_id = context.owner_user_id;
  return company::assign_work_pack_instance_row(assign);
}

Status register_work_pack_assignment_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "opc_work_pack_instance_assign", "opc_work_pack_instance_assign",
      assign_work_pack_instance_command,
      invoke::json_arg<OpcWorkPackInstanceAssignCommandInput>("input"));
}

}  // namespace nuvra::commands::opc_templates
