// Whether work may run in a project's workspace: only a project of the local single user's
// tenant is open here; membership of any other tenant cannot be resolved in this build.
#pragma once

#include <optional>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::company {

inline constexpr std::string_view kWorkScopeMembershipUnresolved =
    "work_scope_membership_unresolved:connect_or_sync_membership";

// Passes for a stored project of a "local_single_user" tenant; otherwise
// "work_scope_membership_unresolved:connect_or_sync_membership".
Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id);

}  // namespace nuvra::domain::company
