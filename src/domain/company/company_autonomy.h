// Changing a company's autonomy mode: the mode lives in the execution profile of each of the
// company's execution policies, so a change rewrites the policies that have another mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/autonomy.h"
#include "domain/company/execution_policies.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct CompanyAutonomyUpdate {
  std::string company_id;
  std::string mode;
  std::uint32_t updated_policy_count = 0;
  std::uint32_t updated_role_count = 0;
  std::vector<std::string> updated_policy_ids;
  std::vector<ExecutionPolicy> updated_policies;
  AutonomySummary summary;
};
NUVRA_RECORD(CompanyAutonomyUpdate, "CompanyAutonomyUpdate", field("companyId", &T::company_id),
             field("mode", &T::mode), field("updatedPolicyCount", &T::updated_policy_count),
             field("updatedRoleCount", &T::updated_role_count),
             field("updatedPolicyIds", &T::updated_policy_ids),
             field("updatedPolicies", &T::updated_policies), field("summary", &T::summary))

// A profile naming runtime-adapter assignments of the policy must carry their runtime: none
// bound (of at most 100 of the role's assignments) passes; else the profile's "runtime" must
// be set and each assignment's target "runtime/<runtime>". Other name:
// ensure_policy_runtime_consistent.
Status check_execution_profile_runtime(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view policy_id, std::string_view company_role_id,
                                       const boost::json::value& execution_profile);

// Sets every listed policy of the company (at most 500, newest first, any status) to the mode
// ("supervised" when blank) and records "company.autonomy_mode_updated".
Result<CompanyAutonomyUpdate> change_company_autonomy_mode(std::string_view company_id,
                                                           const std::optional<std::string>& mode);

}  // namespace nuvra::domain::company
