/*
 * Starts workflow runs on behalf of agent assignments and writes governance gate decisions to the
 * company audit trail. Both paths open a company repository first, load the records they depend on
 * through its connection, and finish by writing an audit event with its context. The run path puts
 * its checks ahead of the engine call, so a refused assignment leaves no run behind. The gate path
 * starts nothing and only needs the role to load. A failing step ends either function early and
 * hands its error to the caller.
 */
#include "domain/workflow/assignment_runs.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/execution_policies.h"
#include "domain/company/governance_status_changes.h"
#include "domain/workflow/workflow_runner.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::workflow {

namespace bj = boost::json;
namespace co = domain::company;

namespace {

}  // namespace

Result<WorkflowRunRef> start_agent_assignment_run(std::string_view assignment_id,
                                                  std::string_view task) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::AgentAssignment assignment,
                co::get_agent_assignment(repository.connection, assignment_id));
  // Kind and status are tested before the role is loaded, so the first failing condition decides
  // which message the caller gets.
  if (assignment.assignment_kind != "workflow") return fail("只有 workflow assignment 支持直接运行");
  if (assignment.status != "active") return fail("只有 active 的 workflow assignment 支持直接运行");
  NUVRA_TRY_LET(co::CompanyRole role,
                co::get_company_role(repository.connection, assignment.company_role_id));
  if (role.status != "active") return fail("只有 active 的 company role 才能启动 assignment run");
  // A policy is optional: without an id this check is skipped, but a named policy must load and be
  // active.
  if (assignment.policy_id) {
    NUVRA_TRY_LET(co::ExecutionPolicy policy,
                  co::get_execution_policy(repository.connection, *assignment.policy_id));
    if (policy.status != "active") {
      return fail("assignment 绑定的 execution policy 未处于 active，不能启动运行");
    }
  }
  // The literal "workflow" matches the assignment kind established above. This has to come before
  // the engine call, because a run already started is not rolled back here.
  NUVRA_TRY(co::check_assignment_run_target(repository.connection, repository.context.tenant_id,
                                            role.id, "workflow", assignment.target_ref,
                                            assignment.policy_id, assignment.project_id));
  // One owned copy feeds both the run input and the audit details, so the two record the same
  // text. A task that trims to nothing is not rejected here.
  const std::string trimmed_task(trim(task));
  const bj::value input = bj::object{
      {"task", trimmed_task},
      {"source", "opc-company-role"},
      {"companyRoleId", assignment.company_role_id},
      {"assignmentId", assignment.id},
      {"companyId", assignment.company_id},
      {"projectId", text_or_null(assignment.project_id)},
  };
  WorkflowRunScope scope;
  // This value is separate from the "source" inside the input, which is spelled differently;
  // changing one does not change the other.
  scope.source = "opc_assignment";
  scope.company_id = assignment.company_id;
  // An absent project id is passed on as nullopt, so the optional is dereferenced only when it
  // holds a value.
  scope.project_id = trimmed_non_blank_owned(
      assignment.project_id ? std::optional<std::string_view>(*assignment.project_id)
                            : std::nullopt);
  scope.role_id = trimmed_non_blank_owned(std::string_view(assignment.company_role_id));
  // From here on an error no longer means that nothing ran: if the audit write below fails, the
  // caller gets that error without the run id, and calling again would request another run.
  NUVRA_TRY_LET(WorkflowRunRef run, start_workflow_run(installed_workflow_engine(),
                                                       assignment.target_ref, input, scope));
  // The run has started; a failed audit write is still the caller's error to see.
  NUVRA_TRY(co::record_company_audit_event(
      repository.context,
      co::CompanyAuditEvent{.event_type = "agent_assignment.run_started",
                            .scope_kind = "agent_assignment",
                            .scope_id = assignment.id,
                            .company_id = assignment.company_id,
                            .project_id = assignment.project_id,
                            .details = bj::object{{"companyRoleId", role.id},
                                                  {"companyId", role.company_id},
                                                  {"workflowId", assignment.target_ref},
                                                  {"workflowRunId", run.run_id},
                                                  {"task", trimmed_task}}}));
  return run;
}

Status record_governance_gate_event(std::string_view company_role_id,
                                    const std::optional<std::string>& role_template_id,
                                    std::string_view action, std::string_view stage,
                                    std::uint32_t warning_count,
                                    const std::vector<std::string>& warning_labels) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  // The role supplies the company id for the event. Its status is not tested, so gate events can
  // also be recorded for a role that is not active.
  NUVRA_TRY_LET(co::CompanyRole role, co::get_company_role(repository.connection, company_role_id));
  bj::array labels;
  // Labels keep their order and duplicates; an empty vector gives an empty JSON array.
  for (const std::string& label : warning_labels) labels.push_back(bj::value(label));
  // A stage of "blocked" gives the event type "governance_gate.blocked". The warning count is
  // stored as passed and not compared with the labels, so a count of 3 with two labels is written
  // just so.
  return co::record_company_audit_event(
      repository.context,
      co::CompanyAuditEvent{.event_type = "governance_gate." + std::string(stage),
                            .scope_kind = "company_role",
                            .scope_id = role.id,
                            .company_id = role.company_id,
                            .details = bj::object{{"companyRoleId", role.id},
                                                  {"companyId", role.company_id},
                                                  {"roleTemplateId", text_or_null(role_template_id)},
                                                  {"action", action},
                                                  {"stage", stage},
                                                  {"warningCount", warning_count},
                                                  {"warningLabels", std::move(labels)}}});
}

}  // namespace nuvra::domain::workflow
