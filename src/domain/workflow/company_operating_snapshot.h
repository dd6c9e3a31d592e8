// The company home at a glance: headline counts, every role's scheduling state, approvals,
// autonomy, deliverables, recent changes, the bootstrap receipt, recent runs and the execution
// board, kept a few seconds in the company snapshot cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct OperatingHeadline {
  std::string company_id;
  std::string company_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::uint32_t active_projects = 0;
  std::uint32_t roles_enabled = 0;
  std::uint32_t ready_roles = 0;
  std::uint32_t waiting_roles = 0;
  std::uint32_t blocked_roles = 0;
  std::uint32_t skipped_roles = 0;
  std::uint32_t active_goals = 0;
  std::uint32_t active_routes = 0;
  std::uint32_t pending_approvals = 0;
  std::uint32_t recent_run_count = 0;
  std::uint32_t running_run_count = 0;
  std::uint32_t completed_run_count = 0;
  std::uint32_t bootstrap_warning_count = 0;
};
NUVRA_RECORD(OperatingHeadline, "OperatingHeadline", field("companyId", &T::company_id),
             field("companyName", &T::company_name), field("projectId", &T::project_id),
             field("projectName", &T::project_name), field("activeProjects", &T::active_projects),
             field("rolesEnabled", &T::roles_enabled), field("readyRoles", &T::ready_roles),
             field("waitingRoles", &T::waiting_roles), field("blockedRoles", &T::blocked_roles),
             field("skippedRoles", &T::skipped_roles), field("activeGoals", &T::active_goals),
             field("activeRoutes", &T::active_routes),
             field("pendingApprovals", &T::pending_approvals),
             field("recentRunCount", &T::recent_run_count),
             field("runningRunCount", &T::running_run_count),
             field("completedRunCount", &T::completed_run_count),
             field("bootstrapWarningCount", &T::bootstrap_warning_count))

// Blank project ids count as none; a project outside the company is refused. Answered from the
// cache when a snapshot of the same tenant, company and project is under 5 seconds old.
Result<OrderedJson> get_company_operating_snapshot(std::string_view company_id,
                                                   const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::workflow
