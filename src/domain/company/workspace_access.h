// Whether work may run in a project's workspace: only a project of the local single user's
// tenant is open here; membership of any other tenant cannot be resolved in this build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::company {

inline constexpr std::string_view kWorkScopeMembershipUnresolved =
    "work_scope_membership_unresolved:connect_or_sync_membership";

// The membership decision for a project at an access level (0..5; the level is recorded, it
// does not change the outcome here).
struct WorkspaceAccessDecision {
  std::string code;
  std::optional<std::string> detail;
  bool refused = false;
  std::uint8_t level = 0;
};

// Granted ("work_scope_membership_allowed") for a stored project whose tenant's mode, trimmed,
// is "local_single_user"; refused ("work_scope_membership_unresolved", detail
// "connect_or_sync_membership") otherwise; "resolve project membership owner failed: <cause>"
// when the look-up fails.
Result<WorkspaceAccessDecision> resolve_project_membership_owner(
    storage::Connection& c, std::optional<std::string_view> project_id, std::uint8_t level);

// Passes for a granted decision; a refused one fails with "<code>:<detail>" (or
// "<code>:request_workspace_access" without a detail).
Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id);

}  // namespace nuvra::domain::company
