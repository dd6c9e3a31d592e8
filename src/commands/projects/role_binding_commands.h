// The role binding commands: a role's skill list checked against the installed skills (office
// document kinds standing for their built-in skills) and its workflow list checked against the
// workflow definitions, each replaced whole, plus the two reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/company/role_bindings.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::projects {

Result<std::vector<domain::company::RoleSkillBinding>> set_role_skill_bindings(
    std::string_view role_id, std::vector<std::string> skill_ids);
Result<std::vector<domain::company::RoleWorkflowBinding>> set_role_workflow_bindings(
    std::string_view role_id, std::vector<std::string> workflow_ids);

Status register_role_binding_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
