// The invoke commands of the sandbox preferences: read them with their defaults, and store a
// change (hosts normalized, storage folders left as they are).
#pragma once

#include "domain/sandbox/settings.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

Result<nuvra::sandbox::SandboxSettings> sandbox_settings_get();
Result<nuvra::sandbox::SandboxSettings> sandbox_settings_set(
    nuvra::sandbox::SandboxSettings settings);

Status register_sandbox_settings_commands(invoke::CommandTable& table);
invoke::CommandFamily sandbox_settings_command_family();

}  // namespace nuvra::commands::sandbox
