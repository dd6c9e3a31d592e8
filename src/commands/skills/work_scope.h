// The work scope record a workflow or scheduled run stores under "resolvedWorkScope": what its
// surface's skill governance selected, left out and requires. The acting identity is not
// resolved yet, so the actor is null and the record is always "partial".
#pragma once

#include <boost/json/value.hpp>

#include "commands/skills/skill_visibility.h"

namespace nuvra::commands::skills {

// Keys in byte order at every level; never fails.
boost::json::value build_work_scope_record(const SurfaceSkillGovernance& governance);

}  // namespace nuvra::commands::skills
