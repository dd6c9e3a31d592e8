// Role goals, bindings, policies and assignments made from the role page.
#include "domain/company/role_governance.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_slug.h"
#include "domain/company/governance_changes.h"
#include "domain/company/governance_status_changes.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

// Creates goals, workflow bindings, execution policies and assignments for a role, and budget
// policies for a company, all as drafts. The role-based creators first load the role and check the
// project, then do their reads and writes through the repository held in that context. Optional
// texts are trimmed, and a blank one counts as not given, so a default takes its place or the
// field stays empty. Checks that can refuse a request run before the insert. The audit event comes
// after it, because it needs the id of the new row.
constexpr std::uint32_t kAssignmentsRead = 100;

// The project id here is already trimmed and checked against the role's company, so the creators
// use it and not the raw argument. The struct owns the repository, so references to its tenant
// context are valid only while it lives.
struct RoleContext {
  CompanyRepository repository;
  CompanyRole role;
  std::optional<std::string> project_id;
};

// The role, and the given project when it is one of the role's company's.
Result<RoleContext> open_role(std::string_view role_id,
                              const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // Loaded before the project is looked at, because the project check needs the role's company. An
  // unknown role therefore fails first.
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, role_id));
  std::optional<std::string> project = trimmed_non_blank_owned(project_id);
  if (project) NUVRA_TRY(check_project_in_company(repository, role.company_id, *project));
  // The moves come last because the project check above still reads all three values.
  return RoleContext{std::move(repository), std::move(role), std::move(project)};
}

// The role's configured runtime as written, else "openclaw".
std::string role_runtime(const CompanyRole& role) {
  const bj::object* config = role.config_json.if_object();
  const bj::value* runtime = config ? config->if_contains("recommendedRuntime") : nullptr;
  // A blank, null or non-string runtime counts as unset. Roles adopted from a draft without a
  // recommendation carry a null here and so get the default. Blankness only decides the choice: a
  // value with padding is returned with it.
  if (runtime && runtime->is_string() && !is_blank(runtime->as_string())) {
    return std::string(runtime->as_string());
  }
  return "openclaw";
}

Result<std::vector<AgentAssignment>> role_assignments(RoleContext& c) {
  AgentAssignmentListQuery query;
  query.company_role_id = c.role.id;
  query.project_id = c.project_id;
  // Bounds the read, so the workflow check in the binding creator judges by at most this many
  // assignments.
  query.limit = kAssignmentsRead;
  return list_agent_assignments(c.repository.connection, c.repository.context.tenant_id, query);
}

}  // namespace

Result<Goal> create_goal_for_role(std::string_view role_id,
                                  const std::optional<std::string>& project_id) {
  // Fails on an unknown role or a project of another company, before anything is built.
  NUVRA_TRY_LET(RoleContext c, open_role(role_id, project_id));
  const LocalTenantContext& context = c.repository.context;
  Goal row;
  row.tenant_id = context.tenant_id;
  row.company_id = c.role.company_id;
  row.project_id = c.project_id;
  row.owner_role_id = c.role.id;
  // For the title "Growth Lead" the slug is "growth-lead-goal" and the goal's title "Growth Lead
  // Goal". Nothing here looks for an earlier goal, so a second call builds the same slug again.
  row.slug = slugify_company_name(c.role.title) + "-goal";
  row.title = c.role.title + " Goal";
  row.description = "Primary operating goal for " + c.role.title;
  row.status = "draft";
  row.priority = "medium";
  // Holds the role's title as it is now; the link that survives a rename is owner_role_id.
  row.success_criteria_json = bj::object{{"fromRole", c.role.title}};
  row.kpi_snapshot_json = bj::object();
  row.created_by = row.updated_by = context.owner_user_id;
  // The row is moved away here, so everything after this line reads the returned goal, which also
  // carries the id that was never set on the row.
  NUVRA_TRY_LET(Goal goal, create_goal(c.repository.connection, std::move(row)));
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "goal.created",
                .scope_kind = "goal",
                .scope_id = goal.id,
                .company_id = goal.company_id,
                .project_id = goal.project_id,
                .details = bj::object{{"companyRoleId", c.role.id}, {"companyId", goal.company_id}}}));
  return goal;
}

Result<WorkflowBinding> create_workflow_binding_for_role(
    std::string_view role_id, const std::optional<std::string>& workflow_id,
    const std::optional<std::string>& goal_id, const std::optional<std::string>& project_id) {
  // The project is validated here once, which lets the goal check below compare project ids
  // directly.
  NUVRA_TRY_LET(RoleContext c, open_role(role_id, project_id));
  const LocalTenantContext& context = c.repository.context;
  // Without a workflow id, a role titled "Growth Lead" is bound to "draft/growth-lead".
  const std::string workflow = trimmed_non_blank_owned(workflow_id)
                                   .value_or("draft/" + slugify_company_name(c.role.title));
  const std::optional<std::string> goal_ref = trimmed_non_blank_owned(goal_id);
  if (goal_ref) {
    // A goal id that cannot be read ends the call here; a binding without a goal skips the whole
    // block.
    NUVRA_TRY_LET(Goal goal, get_goal(c.repository.connection, *goal_ref));
    if (goal.company_id != c.role.company_id) {
      return fail("workflow binding 不能绑定到其他 company 的 goal");
    }
    // Two absent projects count as equal, but one absent and one present do not: a goal in project
    // "p1" is refused when the call names no project.
    if (goal.project_id != c.project_id) {
      return fail("workflow binding 的 project_id 与 goal 的 project_id 不匹配");
    }
  }
  NUVRA_TRY_LET(std::vector<AgentAssignment> assignments, role_assignments(c));
  // Two flags are needed to tell a role that declares no workflow, which may bind to anything,
  // from one that declares some but not this one.
  bool declared = false;
  bool targeted = false;
  for (const AgentAssignment& a : assignments) {
    // Archived assignments and those of other kinds neither restrict the binding nor permit it.
    if (a.assignment_kind != "workflow" || a.status == "archived") continue;
    declared = true;
    // Once a match is found it stays found, whatever the later assignments target.
    targeted = targeted || a.target_ref == workflow;
  }
  // The match is exact. If the role's only workflow assignment targets "workflow/growth-lead" and
  // no workflow id was passed, the default "draft/growth-lead" does not equal it and the binding
  // is refused; the caller must then name the declared target.
  if (declared && !targeted) {
    return fail(
        "当前 company role 已存在 workflow 类型 assignment，workflow binding 必须绑定到已声明的 "
        "workflow target_ref");
  }
  // Writes an absent id as an explicit null, so the key is present in the stored JSON either way.
  auto optional_json = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  WorkflowBinding row;
  row.tenant_id = context.tenant_id;
  row.company_id = c.role.company_id;
  row.project_id = c.project_id;
  row.goal_id = goal_ref;
  row.company_role_id = c.role.id;
  row.workflow_id = workflow;
  row.binding_kind = "role_capability";
  row.trigger_mode = "manual";
  // The task is the role's title, and the goal id is repeated here besides its own column.
  row.input_template_json = bj::object{{"task", c.role.title}, {"goalId", optional_json(goal_ref)}};
  row.guard_policy_json = bj::object{{"source", "opc-default"}, {"companyRoleId", c.role.id}};
  row.status = "draft";
  row.created_by = row.updated_by = context.owner_user_id;
  // Last step that can leave no binding behind: the refusals above have all returned before it.
  NUVRA_TRY_LET(WorkflowBinding binding,
                create_workflow_binding(c.repository.connection, std::move(row)));
  // Apart from the role's id, the details are taken from the returned binding, so the event shows
  // what was stored.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "workflow_binding.created",
                .scope_kind = "workflow_binding",
                .scope_id = binding.id,
                .company_id = binding.company_id,
                .project_id = binding.project_id,
                .details = bj::object{{"companyRoleId", c.role.id},
                                      {"companyId", binding.company_id},
                                      {"workflowId", binding.workflow_id},
                                      {"goalId", optional_json(binding.goal_id)}}}));
  return binding;
}

Result<ExecutionPolicy> create_execution_policy_for_role(std::string_view role_id) {
  // No project is passed because the policy belongs to the role as a whole, whichever projects it
  // works in.
  NUVRA_TRY_LET(RoleContext c, open_role(role_id, std::nullopt));
  const LocalTenantContext& context = c.repository.context;
  CreateExecutionPolicyInput input;
  input.tenant_id = context.tenant_id;
  input.company_id = c.role.company_id;
  input.company_role_id = c.role.id;
  input.policy_name = c.role.title + " Default Policy";
  input.status = "draft";
  input.created_by = input.updated_by = context.owner_user_id;
  input.context_policy =
      bj::object{{"mode", "isolated"}, {"memoryScope", "role"}, {"ioBoundary", "role_scoped"}};
  // The tool groups are fixed defaults, the same for every role; only the execution profile below
  // varies with the role.
  input.tool_policy = bj::object{{"mode", "role_scoped"},
                                 {"allowedGroups", bj::array{"skills", "workflows"}},
                                 {"blockedGroups", bj::array{"providers", "destructive"}}};
  input.delegation_policy =
      bj::object{{"mode", "explicit_only"}, {"autoDelegate", false}, {"auditRequired", true}};
  // Runtime, template and headcount mode are copied from the role at this moment. Changing the
  // role later does not touch a policy already stored. A role made without a template gets a null
  // source.
  input.execution_profile =
      bj::object{{"runtime", role_runtime(c.role)},
                 {"autonomyMode", "supervised"},
                 {"templateSource", c.role.role_template_id ? bj::value(*c.role.role_template_id)
                                                            : bj::value(nullptr)},
                 {"headcountMode", c.role.headcount_mode}};
  // Unlike the goal and binding rows, the input is passed without being moved.
  NUVRA_TRY_LET(ExecutionPolicy policy, create_execution_policy(c.repository.connection, input));
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "execution_policy.created",
                .scope_kind = "execution_policy",
                .scope_id = policy.id,
                .company_id = policy.company_id,
                .details = bj::object{{"companyRoleId", c.role.id},
                                      {"companyId", policy.company_id}}}));
  return policy;
}

Result<AgentAssignment> create_agent_assignment_for_role(std::string_view role_id,
                                                         const RoleAssignmentRequest& request) {
  NUVRA_TRY_LET(RoleContext c, open_role(role_id, request.project_id));
  const LocalTenantContext& context = c.repository.context;
  // An explicit policy id is taken as given here and is judged by the run target check further
  // down.
  std::optional<std::string> policy = trimmed_non_blank_owned(request.policy_id);
  if (!policy) {
    // The search goes by role alone and leaves the project out, so a policy can be picked up for
    // an assignment in any project of the role.
    ExecutionPolicyListQuery query;
    query.company_role_id = c.role.id;
    query.limit = 1;
    NUVRA_TRY_LET(std::vector<ExecutionPolicy> latest,
                  list_execution_policies(c.repository.connection, context.tenant_id, query));
    // Takes the single row the query allows. With no policy for the role the id stays empty, and
    // the assignment is submitted without one.
    if (!latest.empty()) policy = latest.front().id;
  }
  // The kind must be settled before the target and the name, since both defaults depend on it.
  const std::string kind = trimmed_non_blank_owned(request.assignment_kind).value_or("runtime_adapter");
  const std::string slug = slugify_company_name(c.role.title);
  // For "Growth Lead" the defaults are "skill/opc-growth-lead" and "workflow/growth-lead". Any
  // other kind, including the default one, takes the last branch and gives "runtime/openclaw"
  // unless the role configures another runtime.
  const std::string target = trimmed_non_blank_owned(request.target_ref).value_or(
      kind == "skill"      ? "skill/opc-" + slug
      : kind == "workflow" ? "workflow/" + slug
                           : "runtime/" + role_runtime(c.role));
  // Follows the same three-way choice as the target, so an unlisted kind is named "Growth Lead
  // Executor".
  const std::string name = trimmed_non_blank_owned(request.target_name)
                               .value_or(c.role.title + (kind == "skill"      ? " Skill Assignee"
                                                         : kind == "workflow" ? " Workflow Assignee"
                                                                              : " Executor"));
  // Placed after all defaults are filled in, so it judges exactly the kind, target, policy and
  // project that are about to be stored.
  NUVRA_TRY(check_assignment_run_target(c.repository.connection, context.tenant_id, c.role.id,
                                        kind, target, policy, c.project_id));
  CreateAgentAssignmentInput input;
  input.tenant_id = context.tenant_id;
  input.company_id = c.role.company_id;
  input.company_role_id = c.role.id;
  input.assignment_kind = kind;
  input.target_ref = target;
  input.target_name = name;
  input.status = "draft";
  input.created_by = input.updated_by = context.owner_user_id;
  input.project_id = c.project_id;
  input.policy_id = policy;
  // Repeats the kind inside the configuration, so code that changes an assignment's kind has to
  // keep the two in step.
  input.config = bj::object{{"contextMode", "isolated"},
                            {"toolScope", "role_scoped"},
                            {"delegationMode", "explicit_only"},
                            {"targetKind", kind}};
  NUVRA_TRY_LET(AgentAssignment assignment,
                create_agent_assignment(c.repository.connection, input));
  // The policy id recorded is the one actually used, including one found by the lookup above, not
  // just what the request named.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "agent_assignment.created",
                .scope_kind = "agent_assignment",
                .scope_id = assignment.id,
                .company_id = assignment.company_id,
                .project_id = assignment.project_id,
                .details = bj::object{{"companyRoleId", c.role.id},
                                      {"companyId", assignment.company_id},
                                      {"policyId", policy ? bj::value(*policy) : bj::value(nullptr)},
                                      {"assignmentKind", kind},
                                      {"targetRef", target}}}));
  return assignment;
}

Result<BudgetPolicy> create_governed_budget_policy(std::string_view company_id,
                                                   const std::optional<std::string>& scope_kind,
                                                   const std::optional<std::string>& scope_id,
                                                   const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  // There is no role to load here, so the project is checked against the company id the caller
  // passed.
  const std::optional<std::string> project = trimmed_non_blank_owned(project_id);
  if (project) NUVRA_TRY(check_project_in_company(repository, company_id, *project));
  BudgetPolicy row;
  row.tenant_id = context.tenant_id;
  row.company_id = std::string(company_id);
  row.project_id = project;
  // With neither scope argument given, the budget covers the company itself. A scope kind given
  // without an id still falls back to the company's id, and the scope check below then judges that
  // pair.
  row.scope_kind = trimmed_non_blank_owned(scope_kind).value_or("company");
  row.scope_id = trimmed_non_blank_owned(scope_id).value_or(std::string(company_id));
  // The kind is validated first because the two checks after it interpret the scope id according
  // to the kind.
  NUVRA_TRY(validate_budget_scope_kind(row.scope_kind));
  NUVRA_TRY(validate_budget_scope(repository.connection, company_id, row.scope_kind, row.scope_id));
  // Needs the trimmed project, not the raw argument: a blank project must count as none when it is
  // compared with the scope's.
  NUVRA_TRY(check_scope_project_match(repository.connection, row.scope_kind, row.scope_id, project,
                                      "budget policy"));
  row.period_kind = "monthly";
  row.currency = "USD";
  // The soft limit is 70% of the hard one (350000 of 500000), so spending reaches the notification
  // before it reaches the block. Whoever changes one figure should keep the soft limit below the
  // hard one.
  row.hard_limit_minor = 500000;
  row.soft_limit_minor = 350000;
  row.action_on_soft_limit = "notify";
  row.action_on_hard_limit = "block";
  row.status = "draft";
  row.rules_json = bj::object{{"source", "opc-default"}, {"notifications", bj::array{"finance", "ops"}}};
  row.created_by = row.updated_by = context.owner_user_id;
  // The row is given up here; the event below reads the scope from the returned policy, where the
  // defaults are already filled in.
  NUVRA_TRY_LET(BudgetPolicy policy, create_budget_policy(repository.connection, std::move(row)));
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "budget_policy.created",
                .scope_kind = "budget_policy",
                .scope_id = policy.id,
                .company_id = policy.company_id,
                .project_id = policy.project_id,
                .details = bj::object{{"companyId", policy.company_id},
                                      {"scopeKind", policy.scope_kind},
                                      {"scopeId", policy.scope_id}}}));
  return policy;
}

}  // namespace nuvra::domain::company
