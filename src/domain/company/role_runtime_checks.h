// The decisions about one role that its scheduler view needs: the status words of runs, which
// project the role works in, which assignment a wake would run, and whether an approval holds
// the role back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/approval_records.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/overview_counters.h"
#include "domain/company/records.h"

namespace nuvra::domain::company {

bool is_failure_status(std::string_view status);
// A success is is_success_status; neither a success nor a failure is open.
bool is_open_status(std::string_view status);

// Either side absent or blank, or both trimmed texts equal.
bool project_scope_matches(const std::optional<std::string>& wanted,
                           const std::optional<std::string>& candidate);

struct RoleProjectSelection {
  std::optional<Project> project;
  // "requested_project", "assignment_project", "binding_project", "sole_company_project", "none"
  std::string source = "none";
};
// The first rule that applies; a requested id that names none of the projects fails with
// "project 不存在: {id}".
Result<RoleProjectSelection> select_role_project(
    const std::optional<std::string>& requested_project_id, const std::vector<Project>& projects,
    const std::vector<AgentAssignment>& assignments,
    const std::vector<WorkflowBinding>& bindings);

// An active workflow assignment: of the project, else without a project, else of a matching
// scope; in list order.
std::optional<AgentAssignment> choose_wake_assignment(
    const std::vector<AgentAssignment>& assignments,
    const std::optional<std::string>& project_id);

bool approval_concerns_role(const ApprovalRecord& approval, std::string_view role_id,
                            const std::optional<std::string>& project_id,
                            const std::vector<AgentAssignment>& assignments);

// configJson.runtimeConfig.workingDirectory, trimmed, when it is a non-blank string.
std::optional<std::string> role_working_directory(const CompanyRole& role);

}  // namespace nuvra::domain::company
