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

inline constexpr std::string_view kWorkScopeMembershipAllowed = "work_scope_membership_allowed";
inline constexpr std::string_view kWorkScopeMembershipDenied = "work_scope_membership_denied";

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

// The workspace access check (also named workspace_access_request_scope): the granted decision,
// or a refused one as the error "<code>:<detail>" ("<code>:request_workspace_access" without a
// detail). Levels the callers pass: 0 reads, 1 a run, 2 a delivery or a publication, 3 a
// change, 5 an organisation promotion.
Result<WorkspaceAccessDecision> request_workspace_access(storage::Connection& c,
                                                         std::optional<std::string_view> project_id,
                                                         std::uint8_t level);

// request_workspace_access at level 0 as a pass or its refusal.
Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id);

// The code-mode membership check of an organisation promotion: passes only a granted decision
// made at level 5; otherwise "work_scope_membership_denied".
Status check_work_scope_membership(const WorkspaceAccessDecision& decision);

}  // namespace nuvra::domain::company
