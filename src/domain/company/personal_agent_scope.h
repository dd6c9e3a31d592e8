// Whether a company role is a personal agent of a project for the single local owner. A
// personal agent is a role whose config_json holds a "personalAgent" object naming its purpose,
// its owner and its project; only the local single-user workspace hosts them.
#pragma once

#include <string_view>

#include "domain/company/workspace_access.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::company {

inline constexpr std::string_view kPersonalScopeRequired =
    "personal_scope_local_bound_role_required";

// "personal_assistant", "resident" or "group", exactly.
bool is_personal_agent_purpose(std::string_view purpose);

// Whether a cloud workspace link names the project; "resolve cloud workspace binding failed: "
// and the cause when it cannot be read.
Result<bool> is_project_linked_to_cloud_workspace(storage::Connection& c,
                                                  std::string_view project_id);

// Reads only, on the caller's connection. Callers start work (a brief run) or change a
// scheduled task; no other action is accepted. Blank ids, another tenant mode, a project linked
// to a cloud workspace, a role that is the owner, the workspace lead or the project's owner
// role, or a "personalAgent" object whose purpose, "ownerRef" ("user:" + the owner's id) or
// "projectId" does not match give kPersonalScopeRequired; a failed owner read gives
// "personal_scope_lookup_failed".
Status check_personal_agent_role_scope(storage::Connection& c, std::string_view project_id,
                                       std::string_view role_id, MemberAction action);

}  // namespace nuvra::domain::company

namespace nuvra::domain::company {

// The chat session a personal agent writes to in a project: its current conversation
// ("personal-agent:{role}:c:" + 32 hex digits in "personalAgent.currentSessionId"), else its
// default session "personal-agent:{role}", else "personal-agent:{role}:project:{project}",
// the first whose thread is absent, of the project, or projectless without runs. None fitting
// gives "personal_agent_session_scope_conflict"; a failed read
// "personal_agent_session_unavailable".
Result<std::string> get_personal_agent_session(std::string_view project_id,
                                               std::string_view role_id);

}  // namespace nuvra::domain::company
