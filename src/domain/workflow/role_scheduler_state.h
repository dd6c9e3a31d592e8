// The company role scheduler over the stored workflow runs: the run list it reads and the
// single-role and company forms of the role scheduler state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/role_scheduler.h"
#include "domain/company/role_scheduler_rows.h"
#include "domain/workflow/run_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// Workflow runs, of the project when one is given, newest start (then creation) first.
Result<std::vector<WorkflowRun>> list_workflow_execution_runs(
    storage::Connection& c, const std::optional<std::string>& project_id);

company::RoleRun role_run_of(const WorkflowRun& run);

// The role's state; a requested project outside the company fails with "project 不存在: {id}".
Result<company::RoleSchedulerState> build_role_scheduler_state(
    std::string_view role_id, const std::optional<std::string>& project_id);

// Every live role of the company (at most 200), sorted by role id; one failing role fails all.
Result<std::vector<company::RoleSchedulerState>> list_role_scheduler_states(
    std::string_view company_id, const std::optional<std::string>& project_id);
// The same over runs the caller has already read with list_workflow_execution_runs for the
// (trimmed) project, so a caller that needs them too reads them once.
Result<std::vector<company::RoleSchedulerState>> list_role_scheduler_states(
    std::string_view company_id, const std::optional<std::string>& project_id,
    const std::vector<WorkflowRun>& runs);

}  // namespace nuvra::domain::workflow
