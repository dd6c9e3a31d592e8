// Status changes and content updates of execution policies, workflow bindings and agent
// assignments, with the rules that keep them consistent: a policy with active assignments
// stays active, an active binding needs its workflow assignment, an assignment's target fits
// its kind, its policy and its role's bindings. Each change records one audit event.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/budget_policies.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

Result<WorkflowBinding> get_workflow_binding(storage::Connection& connection, std::string_view id);
Result<WorkflowBinding> write_workflow_binding_status(storage::Connection& connection,
                                                      std::string_view id, std::string_view status,
                                                      std::string_view updated_by);

// The targets of the non-archived workflow assignments, leaving out `except_id`.
std::set<std::string, std::less<>> workflow_assignment_targets(
    const std::vector<AgentAssignment>& assignments, std::string_view except_id);

// The kind, the trimmed target's prefix, for a workflow the role's bindings, then the policy:
// same role, and for a runtime adapter the policy's runtime when it names one.
// Other names: check_assignment_target (with ensure_workflow_assignment_bound inside it).
Status check_assignment_run_target(storage::Connection& connection, std::string_view tenant_id,
                                   std::string_view company_role_id,
                                   std::string_view assignment_kind, std::string_view target_ref,
                                   const std::optional<std::string>& policy_id,
                                   const std::optional<std::string>& project_id);
// A workflow binding of the role that a workflow assignment covers now stays covered once the
// assignment has the new kind, target and status. Other name: ensure_bindings_stay_covered.
Status check_workflow_assignment_coverage(storage::Connection& connection,
                                          std::string_view tenant_id,
                                          std::string_view company_role_id,
                                          std::string_view assignment_id, std::string_view new_kind,
                                          std::string_view new_target, std::string_view status,
                                          const std::optional<std::string>& project_id);
// The status gates; other names check_policy_status_change, check_binding_status_change and
// check_assignment_status_change.
Status check_execution_policy_status_change(storage::Connection& connection,
                                            std::string_view tenant_id,
                                            const ExecutionPolicy& policy, std::string_view status);
Status check_workflow_binding_status_change(storage::Connection& connection,
                                            std::string_view tenant_id,
                                            const WorkflowBinding& binding,
                                            std::string_view status);
Status check_agent_assignment_status_change(storage::Connection& connection,
                                            std::string_view tenant_id,
                                            const AgentAssignment& assignment,
                                            std::string_view status);

// The scope object exists and belongs to the company ("role", "goal", "workflow_binding" read;
// "company" is the company itself); the scope id is trimmed first.
Status validate_budget_scope(storage::Connection& connection, std::string_view company_id,
                             std::string_view scope_kind, std::string_view scope_id);
// The project of the scope object (goals, workflow bindings and budget policies have one) must
// equal the expected one; "<label> 的 project_id 与 <kind> 的 project_id 不匹配" otherwise.
Status check_scope_project_match(storage::Connection& connection, std::string_view scope_kind,
                                 std::string_view scope_id,
                                 const std::optional<std::string>& expected_project,
                                 std::string_view label);

Result<BudgetPolicy> update_budget_policy_content(std::string_view id,
                                                  const BudgetPolicyContent& content);
Result<ExecutionPolicy> change_execution_policy_status(std::string_view id,
                                                       std::string_view status);
Result<ExecutionPolicy> update_execution_policy_content(
    std::string_view id, std::string_view policy_name, const boost::json::value& context_policy,
    const boost::json::value& tool_policy, const boost::json::value& delegation_policy,
    const boost::json::value& execution_profile);
Result<WorkflowBinding> change_workflow_binding_status(std::string_view id,
                                                       std::string_view status);
Result<AgentAssignment> change_agent_assignment_status(std::string_view id,
                                                       std::string_view status);
Result<AgentAssignment> update_agent_assignment_content(std::string_view id,
                                                        const std::optional<std::string>& policy_id,
                                                        std::string_view assignment_kind,
                                                        std::string_view target_ref,
                                                        std::string_view target_name,
                                                        const boost::json::value& config);

}  // namespace nuvra::domain::company
