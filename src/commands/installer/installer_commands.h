// The installer's environment checks that this build answers: detect_system_proxy.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::installer {

Status register_installer_commands(invoke::CommandTable& table);
invoke::CommandFamily installer_command_family();

}  // namespace nuvra::commands::installer
