// The governance objects a role is given from the role page (its goal, a workflow binding, its
// default execution policy and an agent assignment) and a company's budget policy, each made
// as a draft with the defaults it implies and recorded as one audit event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/company/budget_policies.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// "<title slug>-goal", titled after the role; a given project must be one of its company's.
Result<Goal> create_goal_for_role(std::string_view role_id,
                                  const std::optional<std::string>& project_id);
// The workflow defaults to "draft/<title slug>"; a goal must be of the role's company and
// project; a role with workflow assignments binds only one of their targets.
Result<WorkflowBinding> create_workflow_binding_for_role(
    std::string_view role_id, const std::optional<std::string>& workflow_id,
    const std::optional<std::string>& goal_id, const std::optional<std::string>& project_id);
// "<title> Default Policy" with the isolated, role-scoped defaults and the role's runtime.
Result<ExecutionPolicy> create_execution_policy_for_role(std::string_view role_id);

struct RoleAssignmentRequest {
  std::optional<std::string> assignment_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> target_name;
  std::optional<std::string> policy_id;
  std::optional<std::string> project_id;
};
// Kind runtime_adapter by default, the target and name derived from the role when not given,
// the role's latest policy when none is named; the target rules apply.
Result<AgentAssignment> create_agent_assignment_for_role(std::string_view role_id,
                                                         const RoleAssignmentRequest& request);

// A company's budget policy with the default limits (monthly, USD 5000.00 hard, 3500.00 soft),
// scoped to the company unless a role, goal or binding of it is named.
Result<BudgetPolicy> create_governed_budget_policy(std::string_view company_id,
                                                   const std::optional<std::string>& scope_kind,
                                                   const std::optional<std::string>& scope_id,
                                                   const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::company
