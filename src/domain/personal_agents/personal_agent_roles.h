// Finding a personal agent's project and role, and the user's own personal assistant: the
// tenant's copy of its role template and the project and role made for it the first time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/company/personal_agent_scope.h"
#include "domain/company/records.h"
#include "domain/company/role_template_markdown.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::personal_agents {

inline constexpr std::string_view kScopeUnavailable = "personal_agent_scope_unavailable";
inline constexpr std::string_view kPersonalAssistantTemplatePack = "nuvra-curated-roles";
inline constexpr std::string_view kPersonalAssistantTemplatePath = "personal/personal-assistant";

// The membership a scope check is made for; only these two pass.
inline constexpr company::MemberAction kAssignment = company::MemberAction::kStartExecution;
inline constexpr company::MemberAction kWorkPack = company::MemberAction::kManageScheduledTask;

struct PersonalAgentScope {
  company::Project project;
  company::CompanyRole role;
};

// A blank or absent id: the default personal assistant, created when missing. Otherwise the
// role by its trimmed id when it is a personal agent with a project that passes the scope check
// ("personal_agent_scope_unavailable" when it cannot be read or is none; the check's own text).
Result<PersonalAgentScope> resolve_personal_agent_role(const std::optional<std::string>& role_id);

// The tenant's "builtin_copy" of the personal assistant role template, copied once.
Result<company::OpcRoleTemplate> ensure_personal_assistant_role_template();

// The personal assistant of the local owner, made with its own project the first time; one
// BEGIN IMMEDIATE transaction and ids fixed per tenant and owner, so racing callers meet.
Result<PersonalAgentScope> provision_personal_assistant(const company::OpcRoleTemplate& tmpl);

Result<PersonalAgentScope> ensure_default_personal_assistant();

// For a resident: the group role named by "teamRoleId" when it is active and lists the
// resident among its members.
std::optional<std::string> resident_team_role_id(storage::Connection& c,
                                                 const company::CompanyRole& role);

}  // namespace nuvra::domain::personal_agents
