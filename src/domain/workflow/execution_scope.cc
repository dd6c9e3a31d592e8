// Execution scopes and the dispatcher's command and live-capability checks.
#include "domain/workflow/execution_scope.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/company/company_service.h"
#include "domain/workflow/command_policies.h"
#include "domain/workflow/step_dispatcher.h"
#include "storage/rows.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

// Settles which project and role a workflow acts under, and decides whether a node's command or
// live capability may go ahead. The scope functions first trim the ids and drop blank ones, then
// look them up in the company service, where a missing row is kept apart from a failed lookup. The
// command check goes through policy, target, allowed list, authorizer and approval in that order
// and ends in either a request or a refusal. Approvals come from the run's own records, where the
// latest one for a node decides.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// A missing row is recognised by how the error text ends, so a layer that added words after
// storage::kNoRows would make it look like a failed lookup.
bool is_not_found(const Error& error) { return error.text().ends_with(storage::kNoRows); }

}  // namespace

// Only tidies the ids and looks nothing up: " p1 " becomes "p1", and a blank id becomes absent.
WorkflowExecutionScope new_workflow_execution_scope(std::string source,
                                                    const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& role_id) {
  return {std::move(source), trimmed_or_absent(project_id), trimmed_or_absent(role_id)};
}

// The status and company checks apply to the rows that were found; an id without a row stays in
// the returned scope. A lookup that fails for another reason is refused with a fixed message in
// place of the underlying error.
Result<WorkflowExecutionScope> validate_workflow_execution_scope(
    const std::optional<std::string>& project_id, const std::optional<std::string>& role_id) {
  WorkflowExecutionScope scope =
      new_workflow_execution_scope("validated_request", project_id, role_id);
  std::optional<company::Project> project;
  if (scope.project_id) {
    auto read = company::get_active_project(*scope.project_id);
    if (read) {
      project = std::move(*read);
    } else if (!is_not_found(read.error())) {
      return fail(std::string(kWorkflowProjectUnavailable));
    }
  }
  std::optional<company::CompanyRole> role;
  if (scope.role_id) {
    auto read = company::get_company_role(*scope.role_id);
    if (read) {
      role = std::move(*read);
    } else if (!is_not_found(read.error())) {
      return fail(std::string(kWorkflowRoleUnavailable));
    }
  }
  if (project && project->status != "active") {
    return fail("workflow execution project scope is not active");
  }
  if (!role) return scope;
  if (role->status != "active") return fail("workflow execution role scope is not active");
  // The companies can be compared only when both rows were found, so a project or a role alone
  // passes this check.
  if (project && role->company_id != project->company_id) {
    return fail("workflow execution project and role scopes do not match");
  }
  return scope;
}

// Unlike the validation above, this leaves out an id whose row is missing, so the result names
// only what was found. Other lookup errors are passed on unchanged, so that a storage failure is
// not taken for a deleted project or role.
Result<PresentWorkflowScope> present_workflow_scope(const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& role_id) {
  PresentWorkflowScope present;
  if (const auto id = trimmed_or_absent(project_id)) {
    auto read = company::get_active_project(*id);
    if (!read && !is_not_found(read.error())) return fail(read.error());
    if (read) present.project_id = *id;
  }
  if (const auto id = trimmed_or_absent(role_id)) {
    auto read = company::get_company_role(*id);
    if (!read && !is_not_found(read.error())) return fail(read.error());
    // A role can still be found after it was archived, so both marks are checked and either one
    // leaves it out. A role with another status that is not "active" is kept.
    if (read && !read->archived_at && read->status != "archived") present.role_id = *id;
  }
  return present;
}

// Each step needs the one before: the tenant gives the owner, the company is looked up for both,
// and the project needs the company's id. The first failure is returned, and the scope carries no
// role.
Result<WorkflowExecutionScope> default_workspace_execution_scope() {
  NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(auto owner,
                company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  NUVRA_TRY_LET(auto project,
                company::ensure_default_project(tenant.tenant_id, owner.id, tenant.owner_user_id));
  return WorkflowExecutionScope{"default_workspace", project.id, std::nullopt};
}

bool workflow_definition_requires_approval(const WorkflowRuntimeServices& runtime,
                                           const WorkflowDefinition& definition) {
  for (const auto& node : definition.nodes) {
    // One such node is enough. The runtime is asked only about nodes not already high risk by
    // themselves, and a definition without nodes needs no approval.
    if (node_is_high_risk(node) || runtime.capability_node_requires_approval(node)) return true;
  }
  return false;
}

// The last record for the node decides alone: an approval followed by a rejection gives null,
// while a rejection followed by "Approve" gives the later record. The pointer refers into
// detail.approvals, so it must not be used after that list changes or is destroyed.
const WorkflowApprovalRecord* find_approved_entry(const WorkflowRunDetail& detail,
                                                  std::string_view node_id) {
  for (auto it = detail.approvals.rbegin(); it != detail.approvals.rend(); ++it) {
    if (it->node_id != node_id) continue;
    return ascii_lowercase(it->decision) == "approve" ? &*it : nullptr;
  }
  return nullptr;
}

// Asks the runtime whether the node needs approval and hands the answer to the overload below,
// which a caller that already knows it can use directly.
std::variant<ControlledCommandRequest, StepRefusal> authorize_workflow_command_step(
    const ControlledCommandAuthorizer& authorizer, const WorkflowRuntimeServices& runtime,
    const WorkflowNode& node, const WorkflowRunDetail& detail, std::string_view capability_id,
    const boost::json::value& input) {
  return authorize_workflow_command_step(authorizer,
                                         runtime.capability_node_requires_approval(node), node,
                                         detail, capability_id, input);
}

std::variant<ControlledCommandRequest, StepRefusal> authorize_workflow_command_step(
    const ControlledCommandAuthorizer& authorizer, bool node_requires_approval,
    const WorkflowNode& node, const WorkflowRunDetail& detail, std::string_view capability_id,
    const boost::json::value& input) {
  auto policy_id = json_object_first_string_of_keys(input, {"policyId", "policy_id"});
  if (!policy_id) {
    return StepRefusal{"command_system_policy_required",
                       fmt::format("{} requires a Nuvra policyId.", capability_id)};
  }
  const auto target = trimmed_or_absent(node.target_id);
  if (!target) {
    return StepRefusal{"command_system_target_required",
                       fmt::format("{} requires a scoped Workflow target.", capability_id)};
  }
  // The policy id comes from the step's input, so it has to be on the list for this capability and
  // target before the authorizer is asked.
  const auto allowed = allowed_command_policies(capability_id, *target);
  if (std::find(allowed.begin(), allowed.end(), *policy_id) == allowed.end()) {
    return StepRefusal{"command_system_policy_out_of_scope",
                       fmt::format("Policy '{}' is not allowed by capability '{}' and target "
                                   "'{}'.",
                                   *policy_id, capability_id, *target)};
  }
  const WorkflowRun& run = detail.run;
  ControlledCommandRequest request;
  // Built from the run and node alone, so repeating a node within a run gives the same id: run r1
  // and node n2 give "workflow-r1-n2-command".
  request.request_id = fmt::format("workflow-{}-{}-command", run.id, node.id);
  // The authorizer sees this fixed capability whichever one the node used. The node's own
  // capability_id has already done its work in choosing the allowed policies.
  request.capability_id = "computer.command.run";
  request.policy_id = *policy_id;
  request.run_id = run.id;
  request.workflow_id = run.workflow_id;
  request.node_id = node.id;
  request.project_id = run.project_id;
  request.company_id = run.company_id;
  request.input = input;
  auto authorized = authorizer.authorize_controlled_command(std::move(request));
  if (!authorized) return StepRefusal{"command_system_policy_invalid", authorized.error().text()};
  // Either the policy or the node can demand approval, and neither can waive the other's demand.
  // This has to follow the authorizer, whose answer says what the policy requires.
  if (authorized->requires_approval || node_requires_approval) {
    const WorkflowApprovalRecord* approval = find_approved_entry(detail, node.id);
    if (approval == nullptr) {
      return StepRefusal{
          "command_system_approval_required",
          fmt::format("Policy '{}' requires an approved Workflow node.", *policy_id)};
    }
    authorized->approval_comment = approval->comment;
    authorized->approval_operator = approval->operator_name;
    // For run r1, node n2 and operator ana the reference reads "workflow:r1:n2:ana".
    authorized->approval_ref = fmt::format("workflow:{}:{}:{}", approval->run_id, approval->node_id,
                                           approval->operator_name);
  }
  return std::move(*authorized);
}

// Applies the same latest-record rule to capabilities that build no command request. An empty
// result means the step may go on, and a kind of "browser" would be refused with the code
// "browser_workflow_approval_required".
std::optional<StepRefusal> require_live_capability_approval(bool approval_required,
                                                            const WorkflowRunDetail& detail,
                                                            const WorkflowNode& node,
                                                            std::string_view kind) {
  if (!approval_required || find_approved_entry(detail, node.id) != nullptr) return std::nullopt;
  return StepRefusal{
      fmt::format("{}_workflow_approval_required", kind),
      fmt::format("The live {} capability requires an approved Workflow action.", kind)};
}

// Gives a JSON object or null, nothing else. Other capabilities, absent or empty output, text that
// does not parse, and valid JSON such as an array or a number all give null, so unusable output
// does not become an error here.
boost::json::value computer_system_step_output(std::string_view capability_id,
                                               const std::optional<std::string>& output) {
  if (capability_id != "computer.system.inspect" && capability_id != "computer.system.cleanup") {
    return nullptr;
  }
  if (!output || output->empty()) return nullptr;
  auto parsed = json::parse(*output);
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::move(*parsed);
}

std::optional<StepRefusal> computer_gui_execution_error(std::string_view step,
                                                        const DesktopActionOutcome& outcome) {
  if (!outcome.failed) return std::nullopt;
  // The structured error comes first, then the reason code, then a fixed code. A reason code
  // supplies no message, so the summary is used in that case: step "click" with reason "timeout"
  // gives "click_timeout" and the summary text.
  const std::string code = outcome.error         ? outcome.error->code
                           : outcome.reason_code ? *outcome.reason_code
                                                 : std::string("computer_gui_execution_failed");
  const std::string message = outcome.error ? outcome.error->message : outcome.summary;
  return StepRefusal{fmt::format("{}_{}", step, code), message};
}

}  // namespace nuvra::domain::workflow
