// What a company's roles work from, read together for one company (and project): its roles,
// goals, workflow bindings and agent assignments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

struct CompanyRoleWork {
  std::vector<CompanyRole> roles;  // at most 200
  std::vector<Goal> goals;         // the rest at most 500 each, of the project when given
  std::vector<WorkflowBinding> bindings;
  std::vector<AgentAssignment> assignments;
};

// The first failing read fails the whole, in the order roles, goals, bindings, assignments.
Result<CompanyRoleWork> load_company_role_work(storage::Connection& c, std::string_view tenant_id,
                                               std::string_view company_id,
                                               const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::company
