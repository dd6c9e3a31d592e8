// adapter_detect_list (the cached detection, detecting once when none is cached) and
// adapter_refresh_detection (always anew), both on the blocking pool.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::adapter {

Status register_adapter_commands(invoke::CommandTable& table);
invoke::CommandFamily adapter_command_family();

}  // namespace nuvra::commands::adapter
