// The skill visibility scope: a project, a company role and an organisation, normalised and
// checked against app.db so that ids of different companies never widen what a session sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::size_t kGovernanceRefMaxBytes = 180;

// Trimmed, 1 to 180 bytes of ASCII letters, digits and "-./:@_": the trimmed text, else the
// error `code` itself.
Result<std::string> validate_governance_ref(std::string_view text, std::string_view code);

// "skill_scope_invalid", "skill_scope_unavailable", "skill_scope_mismatch" or the database
// open error. Without a project and a role the database is not opened.
Result<SkillVisibilityScope> resolve_skill_visibility_scope(const SkillVisibilityScope& scope);

}  // namespace nuvra::commands::skills
