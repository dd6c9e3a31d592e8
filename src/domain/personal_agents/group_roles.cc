// The group role loader.
#include "domain/personal_agents/group_roles.h"

#include <string>

#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "utils/text.h"

namespace nuvra::domain::personal_agents {

Result<company::CompanyRole> resolve_group_role(std::string_view role_id) {
  const std::string_view id = trim(role_id);
  // A blank id would resolve to the personal assistant, which is never a team.
  if (id.empty()) return fail("assistant_group_unavailable");
  auto scope = resolve_personal_agent_role(std::string(id));
  if (!scope || personal_agent_purpose(scope->role.config_json) != "group") {
    return fail("assistant_group_unavailable");
  }
  return std::move(scope->role);
}

}  // namespace nuvra::domain::personal_agents
