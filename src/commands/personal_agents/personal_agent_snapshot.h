// What the page shows of a personal agent: its scope (project, conversation, switches), the
// briefs and last check of its mail follow-up runs, its brief preference, its delegation and
// that delegation's mail sync.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::personal_agents {

// Without a role: the one personal assistant of the workspace, the four-member empty snapshot
// when there is none, "personal_agent_scope_ambiguous" for two. With one (blank: the personal
// assistant, created when missing): that agent after its scope check.
Result<OrderedJson> personal_agent_snapshot(const std::optional<std::string>& role_id);

}  // namespace nuvra::commands::personal_agents
