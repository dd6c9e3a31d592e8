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

// The body of refresh_skills: the built-in skills synced unless read-only (a failure is
// logged), then the reconciled entries.
Result<std::vector<SkillEntry>> refresh_installed_skills();
// The command: the read-only guard ("skills.refresh"), then the body.
Result<std::vector<SkillEntry>> refresh_skills();

}  // namespace nuvra::commands::skills
