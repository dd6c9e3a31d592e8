// Whether work may run in a project's workspace: only a project of the local single user's
// tenant is open here; membership of any other tenant cannot be resolved in this build.
#pragma once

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

inline constexpr std::string_view kWorkScopeMembershipAllowed = "work_scope_membership_allowed";
inline constexpr std::string_view kWorkScopeMembershipDenied = "work_scope_membership_denied";

// The decision for one project and access mode (the numbered action a caller asks for).
struct WorkspaceAccessDecision {
  std::string code;
  std::optional<std::string> project_id;
  int access_mode = 0;
};

// The decision when access is granted: a stored project of a "local_single_user" tenant;
// otherwise "work_scope_membership_unresolved:connect_or_sync_membership".
Result<WorkspaceAccessDecision> workspace_access_request_scope(
    storage::Connection& c, std::optional<std::string_view> project_id, int access_mode);

// workspace_access_request_scope as a pass or its refusal.
Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id);

// The code-mode membership check of an organisation promotion: passes only a granted decision
// made for access mode 5; otherwise "work_scope_membership_denied".
Status check_work_scope_membership(const WorkspaceAccessDecision& decision);

}  // namespace nuvra::domain::company
