// The runtime supervisor's invoke commands: protocol requests and answers, warm start and
// status.
#pragma once

#include "invoke/command_family.h"

namespace nuvra::commands::nuvra_runtime {

Status register_nuvra_runtime_commands(invoke::CommandTable& table);
invoke::CommandFamily nuvra_runtime_command_family();

}  // namespace nuvra::commands::nuvra_runtime
