// The family "code mode": the workspace commands, the session records and their files.
#pragma once

#include "invoke/command_family.h"

namespace nuvra::commands::code_mode {

invoke::CommandFamily code_mode_command_family();

}  // namespace nuvra::commands::code_mode
