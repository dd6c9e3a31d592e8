// Why a company role would or would not run if woken now: its project, its workspace, eight
// gates, an open run and the assignment a wake would start. Read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/approval_records.h"
#include "domain/company/company_audit.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/records.h"
#include "domain/company/role_config.h"
#include "domain/company/role_scheduler_rows.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// What the scheduler reads of a workflow run; the run store fills it.
struct RoleRun {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  // The run document's "companyRoleId", when it is a string.
  std::optional<std::string> company_role_id;
  std::string status;
  std::string started_at;
};

// Its company (trimmed, not blank) is the company, its project the given one when one is given
// (blank counts as none), and its trimmed "companyRoleId" the role.
bool role_run_matches(const RoleRun& run, std::string_view role_id, std::string_view company_id,
                      const std::optional<std::string>& project_id);

// A company's lists, at most 200 rows each, read once and shared by every role.
struct RoleSchedulerLists {
  std::vector<Project> projects;
  std::vector<WorkflowBinding> bindings;
  std::vector<ExecutionPolicy> policies;
  std::vector<AgentAssignment> assignments;
  std::vector<ApprovalRecord> approvals;
  std::vector<RoleRun> runs;  // newest start first
};
Result<RoleSchedulerLists> load_role_scheduler_lists(CompanyRepository& repository,
                                                     std::string_view company_id);

RoleWorkspaceTrace trace_role_workspace(const std::optional<Project>& project,
                                        const RoleRuntimeConfig& runtime,
                                        const RoleAssetConfig& assets,
                                        const std::optional<RoleFilePaths>& defaults,
                                        std::string_view selection_source);

// `now` is the computation time (UTC RFC 3339), given as `nextWakeAt` of a ready role.
Result<RoleSchedulerState> compute_role_scheduler_state(
    CompanyRepository& repository, const CompanyRole& role,
    const std::optional<std::string>& requested_project_id, const RoleSchedulerLists& lists,
    std::string_view now);

}  // namespace nuvra::domain::company
