// The company and company project commands of the organisation center, and the read of a
// project's founder programs workspace.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::projects {

Status register_company_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
