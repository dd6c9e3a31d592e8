// The skill listings of the skills page: the registry's entries with descriptions read from
// SKILL.md where the registry has none and the number of company roles using each skill.
// Listing only reads the registry.
#pragma once

#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

// Registry order (the body of get_skills).
Result<std::vector<SkillEntry>> list_skills();
// Sorted by lower-cased name, then id (the body of get_all_skills).
Result<std::vector<SkillEntry>> list_all_skills();

// Once per process, unless read-only: the built-in skills are synchronised before the first
// listing; a failure is logged and the listing goes on.
void sync_builtin_skills_once();

}  // namespace nuvra::commands::skills
