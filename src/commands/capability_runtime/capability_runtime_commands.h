// The invoke commands of the capability runtime: the user's curation of a media job.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

Status register_capability_runtime_commands(invoke::CommandTable& table);
invoke::CommandFamily capability_runtime_command_family();

}  // namespace nuvra::commands::capability_runtime
