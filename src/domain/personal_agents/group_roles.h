// Recognising a team: the personal agent of purpose "group" behind a role id.
#pragma once

#include <string_view>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::personal_agents {

// The role when it loads as a personal agent whose purpose is "group"; every other outcome,
// whatever its cause, is "assistant_group_unavailable".
Result<company::CompanyRole> resolve_group_role(std::string_view role_id);

}  // namespace nuvra::domain::personal_agents
