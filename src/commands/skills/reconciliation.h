// Rebuilding the registry's skill list from the skill folders on disk: each folder becomes one
// entry, keeping what the registry knows of it, built-in copies classified by their marker,
// entries whose folder is gone dropped. Runs under ".bundled-sync.lock".
#pragma once

#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

// The new entries sorted by name; the registry is saved and the sync status refreshed.
Result<std::vector<SkillEntry>> reconcile_skills_registry();

}  // namespace nuvra::commands::skills
