// The length preference of a personal agent's brief, set from the page: kept as the role's own
// context memory entry, whose metadata is the preference record the brief runs freeze.
#pragma once

#include <optional>
#include <string_view>

#include "commands/workflow/personal_brief_freeze.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::commands::personal_agents {

// The role's stored preference after its scope check; none when nothing is stored, and
// "personal_agent_preference_unavailable" for a record of another shape under its id.
Result<std::optional<workflow::PersonalAgentPreference>> read_personal_agent_preference(
    storage::Connection& c, std::string_view project_id, std::string_view role_id);
Result<std::optional<workflow::PersonalAgentPreference>> read_personal_agent_preference_in_db(
    std::string_view project_id, std::string_view role_id);

// "standard" or "concise" exactly ("personal_agent_invalid_preference"). The same value again
// answers the stored record unchanged; a new value gets a new version.
Result<workflow::PersonalAgentPreference> set_personal_agent_preference(
    std::string_view project_id, std::string_view role_id, std::string_view preference);

}  // namespace nuvra::commands::personal_agents
