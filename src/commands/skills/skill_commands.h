// The skill store's invoke commands that are not installs: the listings, version snapshots
// and rollback, the governance decisions (review, publish, promote, revoke), the refresh from
// disk and the projection of a session's skills.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

Status register_skill_commands(invoke::CommandTable& table);
invoke::CommandFamily skill_command_family();

}  // namespace nuvra::commands::skills
