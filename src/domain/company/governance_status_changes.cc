// Governance status changes and content updates.
#include "domain/company/governance_status_changes.h"

#include <boost/json.hpp>

#include "domain/company/autonomy.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_autonomy.h"
#include "domain/company/company_roles.h"
#include "domain/company/setup_references.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {
namespace bj = boost::json;
using storage::Connection;

namespace {

// The rules read a role's 100 most recently updated live rows: those of the record's project
// when it has one, else those of every project.
constexpr std::uint32_t kRoleRowsRead = 100;

std::vector<AgentAssignment> role_assignments(Connection& connection, std::string_view tenant,
                                              std::string_view role_id,
                                              const std::optional<std::string>& project_id,
                                              Status& failed) {
  AgentAssignmentListQuery query;
  query.company_role_id = std::string(role_id);
  query.project_id = project_id;
  query.limit = kRoleRowsRead;
  auto listed = list_agent_assignments(connection, tenant, query);
  if (!listed) {
    failed = fail(listed.error());
    return {};
  }
  return std::move(*listed);
}

Result<std::vector<WorkflowBinding>> role_bindings(Connection& connection, std::string_view tenant,
                                                   std::string_view role_id,
                                                   const std::optional<std::string>& project_id) {
  WorkflowBindingListQuery query;
  query.company_role_id = std::string(role_id);
  query.project_id = project_id;
  query.limit = kRoleRowsRead;
  return list_workflow_bindings(connection, tenant, query);
}

std::string profile_runtime(const bj::value& profile) {
  const bj::object* object = profile.if_object();
  const bj::value* runtime = object ? object->if_contains("runtime") : nullptr;
  return runtime && runtime->is_string()
             ? std::string(trim(std::string_view(runtime->get_string())))
             : std::string();
}

}  // namespace

Result<WorkflowBinding> get_workflow_binding(Connection& connection, std::string_view id) {
  auto row = [&]() -> Result<WorkflowBinding> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM workflow_bindings WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(storage::step_to_row(s));
    return read_workflow_binding_row(s);
  }();
  if (!row) return fail("Failed to read workflow binding: {}", row.error());
  return row;
}

Result<WorkflowBinding> write_workflow_binding_status(Connection& connection, std::string_view id,
                                                      std::string_view status,
                                                      std::string_view updated_by) {
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare("UPDATE workflow_bindings SET status = ?2, "
                                             "updated_by = ?3, updated_at = ?4 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, status));
    NUVRA_TRY(s.bind_text(3, updated_by));
    NUVRA_TRY(s.bind_text(4, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to update workflow binding status: {}", written.error());
  return get_workflow_binding(connection, id);
}

std::set<std::string, std::less<>> workflow_assignment_targets(
    const std::vector<AgentAssignment>& assignments, std::string_view except_id) {
  std::set<std::string, std::less<>> out;
  for (const AgentAssignment& a : assignments) {
    if (a.id == except_id || a.assignment_kind != "workflow" || a.status == "archived") continue;
    out.insert(a.target_ref);
  }
  return out;
}

Status check_assignment_run_target(Connection& connection, std::string_view tenant_id,
                                   std::string_view company_role_id,
                                   std::string_view assignment_kind, std::string_view target_ref,
                                   const std::optional<std::string>& policy_id,
                                   const std::optional<std::string>& project_id) {
  NUVRA_TRY(validate_assignment_kind(assignment_kind));
  const std::string_view ref = trim(target_ref);
  if (ref.empty()) return fail("assignment target_ref 不能为空");
  if (assignment_kind == "skill" && (ref.starts_with("runtime/") || ref.starts_with("workflow/"))) {
    return fail("skill assignment 不能指向 runtime/ 或 workflow/ 引用");
  }
  if (assignment_kind == "workflow" && (ref.starts_with("runtime/") || ref.starts_with("skill/"))) {
    return fail("workflow assignment 不能指向 runtime/ 或 skill/ 引用");
  }
  if (assignment_kind == "runtime_adapter" && !ref.starts_with("runtime/")) {
    return fail("runtime_adapter assignment 必须使用 runtime/... 作为 target_ref");
  }
  // The role's bindings are checked before the policy is read.
  if (assignment_kind == "workflow") {
    NUVRA_TRY_LET(std::vector<WorkflowBinding> bindings,
                  role_bindings(connection, tenant_id, company_role_id, project_id));
    bool any = false;
    bool bound = false;
    for (const WorkflowBinding& b : bindings) {
      if (b.status == "archived") continue;
      any = true;
      bound = bound || b.workflow_id == ref;
    }
    if (any && !bound) {
      return fail(
          "当前 company role 已存在 workflow binding，workflow assignment 必须指向已绑定的 "
          "workflow");
    }
  }
  if (policy_id) {
    NUVRA_TRY_LET(ExecutionPolicy policy, get_execution_policy(connection, *policy_id));
    if (policy.company_role_id != company_role_id) {
      return fail("assignment 只能绑定到同一 company role 下的 execution policy");
    }
    // A policy that names no runtime accepts any runtime reference.
    const std::string runtime = profile_runtime(policy.execution_profile_json);
    if (assignment_kind == "runtime_adapter" && !runtime.empty() && ref != "runtime/" + runtime) {
      return fail("runtime_adapter assignment 必须与 policy.runtime 保持一致");
    }
  }
  return ok();
}

Status check_workflow_assignment_coverage(Connection& connection, std::string_view tenant_id,
                                          std::string_view company_role_id,
                                          std::string_view assignment_id, std::string_view new_kind,
                                          std::string_view new_target, std::string_view status,
                                          const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(std::vector<WorkflowBinding> bindings,
                role_bindings(connection, tenant_id, company_role_id, project_id));
  Status failed = ok();
  const std::vector<AgentAssignment> assignments =
      role_assignments(connection, tenant_id, company_role_id, project_id, failed);
  NUVRA_TRY(failed);
  const auto before = workflow_assignment_targets(assignments, "");
  auto after = workflow_assignment_targets(assignments, assignment_id);
  if (new_kind == "workflow" && status != "archived") after.insert(std::string(new_target));
  for (const WorkflowBinding& b : bindings) {
    if (b.status == "archived") continue;
    if (before.contains(b.workflow_id) && !after.contains(b.workflow_id)) {
      return fail(
          "当前 workflow binding 需要至少一个 workflow assignment 持续覆盖，不能移除唯一的已挂接 "
          "workflow assignment");
    }
  }
  return ok();
}

Status check_execution_policy_status_change(Connection& connection, std::string_view tenant_id,
                                            const ExecutionPolicy& policy,
                                            std::string_view status) {
  if (status == "active") {
    return check_execution_profile_runtime(connection, tenant_id, policy.id, policy.company_role_id,
                                           policy.execution_profile_json);
  }
  Status failed = ok();
  const std::vector<AgentAssignment> assignments =
      role_assignments(connection, tenant_id, policy.company_role_id, std::nullopt, failed);
  NUVRA_TRY(failed);
  for (const AgentAssignment& a : assignments) {
    if (a.policy_id == policy.id && a.status == "active") {
      return fail(
          "存在 active 的 agent assignment 绑定该 execution policy，不能直接暂停或归档 policy");
    }
  }
  return ok();
}

Status check_workflow_binding_status_change(Connection& connection, std::string_view tenant_id,
                                            const WorkflowBinding& binding,
                                            std::string_view status) {
  if (status != "active" || !binding.company_role_id) return ok();
  Status failed = ok();
  const std::vector<AgentAssignment> assignments =
      role_assignments(connection, tenant_id, *binding.company_role_id, binding.project_id, failed);
  NUVRA_TRY(failed);
  // A role without any active workflow assignment leaves the binding free.
  bool any_active = false;
  for (const AgentAssignment& a : assignments) {
    if (a.assignment_kind != "workflow" || a.status != "active") continue;
    any_active = true;
    if (a.target_ref == binding.workflow_id) return ok();
  }
  if (!any_active) return ok();
  return fail(
      "激活 workflow binding 前，必须存在同一 company role 下处于 active 的对应 workflow "
      "assignment");
}

Status check_agent_assignment_status_change(Connection& connection, std::string_view tenant_id,
                                            const AgentAssignment& assignment,
                                            std::string_view status) {
  if (status == "active") {
    NUVRA_TRY(check_assignment_run_target(connection, tenant_id, assignment.company_role_id,
                                          assignment.assignment_kind, assignment.target_ref,
                                          assignment.policy_id, assignment.project_id));
    if (assignment.policy_id) {
      NUVRA_TRY_LET(ExecutionPolicy policy,
                    get_execution_policy(connection, *assignment.policy_id));
      if (policy.status != "active") {
        return fail("激活 agent assignment 前，关联的 execution policy 必须先处于 active");
      }
    }
    return ok();
  }
  return check_workflow_assignment_coverage(connection, tenant_id, assignment.company_role_id,
                                            assignment.id, assignment.assignment_kind,
                                            assignment.target_ref, status, assignment.project_id);
}

Status validate_budget_scope(Connection& connection, std::string_view company_id,
                             std::string_view scope_kind, std::string_view scope_id) {
  const std::string_view id = trim(scope_id);
  if (id.empty()) return fail("budget policy 的 scope_id 不能为空");
  if (scope_kind == "role") {
    NUVRA_TRY_LET(CompanyRole role, get_company_role(connection, id));
    if (role.company_id != company_id) return fail("budget policy 不能绑定到其他 company 的 role");
  } else if (scope_kind == "goal") {
    NUVRA_TRY_LET(Goal goal, get_goal(connection, id));
    if (goal.company_id != company_id) return fail("budget policy 不能绑定到其他 company 的 goal");
  } else if (scope_kind == "workflow_binding") {
    NUVRA_TRY_LET(WorkflowBinding binding, get_workflow_binding(connection, id));
    if (binding.company_id != company_id) {
      return fail("budget policy 不能绑定到其他 company 的 workflow binding");
    }
  } else if (scope_kind == "company") {
    if (id != company_id) return fail("company scope 的 scope_id 必须等于当前 company_id");
  } else {
    return fail("不支持的 budget scope_kind: {}", scope_kind);
  }
  return ok();
}

Status check_scope_project_match(Connection& connection, std::string_view scope_kind,
                                 std::string_view scope_id,
                                 const std::optional<std::string>& expected_project,
                                 std::string_view label) {
  std::optional<std::string> project;
  if (scope_kind == "goal") {
    NUVRA_TRY_LET(Goal goal, get_goal(connection, scope_id));
    project = goal.project_id;
  } else if (scope_kind == "budget_policy") {
    NUVRA_TRY_LET(BudgetPolicy policy, get_budget_policy(connection, scope_id));
    project = policy.project_id;
  } else if (scope_kind == "workflow_binding") {
    NUVRA_TRY_LET(WorkflowBinding binding, get_workflow_binding(connection, scope_id));
    project = binding.project_id;
  }
  if (project == expected_project) return ok();
  return fail("{} 的 project_id 与 {} 的 project_id 不匹配", label, scope_kind);
}

Result<BudgetPolicy> update_budget_policy_content(std::string_view id,
                                                  const BudgetPolicyContent& content) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  Connection& connection = repository.connection;
  NUVRA_TRY_LET(BudgetPolicy policy, get_budget_policy(connection, id));
  NUVRA_TRY(validate_budget_scope_kind(content.scope_kind));
  NUVRA_TRY(validate_budget_period_kind(content.period_kind));
  NUVRA_TRY(validate_budget_limits(content.hard_limit_minor, content.soft_limit_minor));
  NUVRA_TRY(validate_soft_limit_action(content.action_on_soft_limit));
  NUVRA_TRY(validate_hard_limit_action(content.action_on_hard_limit));
  BudgetPolicyContent stored_content = content;
  stored_content.currency = std::string(trim(content.currency));
  if (stored_content.currency.empty()) return fail("budget policy.currency 不能为空");
  NUVRA_TRY(
      validate_budget_scope(connection, policy.company_id, content.scope_kind, content.scope_id));
  NUVRA_TRY(check_scope_project_match(connection, content.scope_kind, content.scope_id,
                                      policy.project_id, "budget policy"));
  NUVRA_TRY_LET(BudgetPolicy stored,
                write_budget_policy_content(connection, policy.id, stored_content,
                                            repository.context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "budget_policy.updated",
                           .scope_kind = "budget_policy",
                           .scope_id = policy.id,
                           .company_id = policy.company_id,
                           .project_id = policy.project_id,
                           .details = bj::object{{"budgetPolicyId", stored.id},
                                                 {"scopeKind", stored.scope_kind},
                                                 {"scopeId", stored.scope_id},
                                                 {"periodKind", stored.period_kind}}}));
  return stored;
}

Result<ExecutionPolicy> change_execution_policy_status(std::string_view id,
                                                       std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY(validate_governance_status(status));
  NUVRA_TRY_LET(ExecutionPolicy policy, get_execution_policy(repository.connection, id));
  NUVRA_TRY(check_execution_policy_status_change(repository.connection, context.tenant_id, policy,
                                                 status));
  NUVRA_TRY_LET(ExecutionPolicy stored,
                update_execution_policy_status(repository.connection, policy.id, status,
                                               context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      context,
      {.event_type = "execution_policy.status_changed",
       .scope_kind = "execution_policy",
       .scope_id = stored.id,
       .company_id = stored.company_id,
       .details = bj::object{{"executionPolicyId", stored.id}, {"status", stored.status}}}));
  return stored;
}

Result<ExecutionPolicy> update_execution_policy_content(std::string_view id,
                                                        std::string_view policy_name,
                                                        const bj::value& context_policy,
                                                        const bj::value& tool_policy,
                                                        const bj::value& delegation_policy,
                                                        const bj::value& execution_profile) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(ExecutionPolicy policy, get_execution_policy(repository.connection, id));
  if (const bj::object* profile = execution_profile.if_object()) {
    const bj::value* mode = profile->if_contains("autonomyMode");
    if (mode && mode->is_string()) {
      NUVRA_TRY(normalize_autonomy_mode(std::string(mode->get_string())));
    }
  }
  NUVRA_TRY(check_execution_profile_runtime(repository.connection, context.tenant_id, policy.id,
                                            policy.company_role_id, execution_profile));
  ExecutionPolicyContentInput input;
  input.id = policy.id;
  input.policy_name = std::string(policy_name);
  input.updated_by = context.owner_user_id;
  input.context_policy = context_policy;
  input.tool_policy = tool_policy;
  input.delegation_policy = delegation_policy;
  input.execution_profile = execution_profile;
  NUVRA_TRY_LET(ExecutionPolicy stored,
                update_execution_policy_content(repository.connection, input));
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "execution_policy.updated",
                .scope_kind = "execution_policy",
                .scope_id = stored.id,
                .company_id = stored.company_id,
                .details = bj::object{{"executionPolicyId", stored.id},
                                      {"policyName", stored.policy_name}}}));
  return stored;
}

Result<WorkflowBinding> change_workflow_binding_status(std::string_view id,
                                                       std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY(validate_governance_status(status));
  NUVRA_TRY_LET(WorkflowBinding binding, get_workflow_binding(repository.connection, id));
  NUVRA_TRY(check_workflow_binding_status_change(repository.connection, context.tenant_id, binding,
                                                 status));
  NUVRA_TRY_LET(WorkflowBinding stored,
                write_workflow_binding_status(repository.connection, binding.id, status,
                                              context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      context,
      {.event_type = "workflow_binding.status_changed",
       .scope_kind = "workflow_binding",
       .scope_id = stored.id,
       .company_id = stored.company_id,
       .project_id = stored.project_id,
       .details = bj::object{{"workflowBindingId", stored.id}, {"status", stored.status}}}));
  return stored;
}

Result<AgentAssignment> change_agent_assignment_status(std::string_view id,
                                                       std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY(validate_governance_status(status));
  NUVRA_TRY_LET(AgentAssignment assignment, get_agent_assignment(repository.connection, id));
  NUVRA_TRY(check_agent_assignment_status_change(repository.connection, context.tenant_id,
                                                 assignment, status));
  NUVRA_TRY_LET(AgentAssignment stored,
                update_agent_assignment_status(repository.connection, assignment.id, status,
                                               context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      context,
      {.event_type = "agent_assignment.status_changed",
       .scope_kind = "agent_assignment",
       .scope_id = stored.id,
       .company_id = stored.company_id,
       .project_id = stored.project_id,
       .details = bj::object{{"agentAssignmentId", stored.id}, {"status", stored.status}}}));
  return stored;
}

Result<AgentAssignment> update_agent_assignment_content(std::string_view id,
                                                        const std::optional<std::string>& policy_id,
                                                        std::string_view assignment_kind,
                                                        std::string_view target_ref,
                                                        std::string_view target_name,
                                                        const bj::value& config) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(AgentAssignment assignment, get_agent_assignment(repository.connection, id));
  const std::optional<std::string> policy = policy_id && !is_blank(*policy_id)
                                                ? std::optional<std::string>(trim(*policy_id))
                                                : std::nullopt;
  NUVRA_TRY(check_assignment_run_target(repository.connection, context.tenant_id,
                                        assignment.company_role_id, assignment_kind, target_ref,
                                        policy, assignment.project_id));
  NUVRA_TRY(check_workflow_assignment_coverage(
      repository.connection, context.tenant_id, assignment.company_role_id, assignment.id,
      assignment_kind, target_ref, assignment.status, assignment.project_id));
  AgentAssignmentContentInput input;
  input.id = assignment.id;
  input.assignment_kind = std::string(assignment_kind);
  input.target_ref = std::string(target_ref);
  input.target_name = std::string(target_name);
  input.updated_by = context.owner_user_id;
  input.policy_id = policy;
  input.config = config;
  NUVRA_TRY_LET(AgentAssignment stored,
                update_agent_assignment_content(repository.connection, input));
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "agent_assignment.updated",
                .scope_kind = "agent_assignment",
                .scope_id = stored.id,
                .company_id = stored.company_id,
                .project_id = stored.project_id,
                .details = bj::object{{"agentAssignmentId", stored.id},
                                      {"assignmentKind", stored.assignment_kind},
                                      {"targetRef", stored.target_ref},
                                      {"policyId", text_or_null(stored.policy_id)}}}));
  return stored;
}

}  // namespace nuvra::domain::company
