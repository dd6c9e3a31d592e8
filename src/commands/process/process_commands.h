// The process and environment commands (port checks, the OpenClaw version and install state,
// folders, portable mode), the ACP launch specifications and the ACP process commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::process {

// The gateway port is asked through `openclaw health`; any other port by a TCP connection to
// 127.0.0.1 with a 500 ms limit.
Result<bool> check_port_in_use(std::uint16_t port);

// "Blender Foundation/<version folder>/blender.exe" under ProgramFiles, then ProgramFiles(x86),
// the highest folder name first; nothing when no such file exists.
std::optional<std::string> local_blender_path();

Status register_process_commands(invoke::CommandTable& table);
invoke::CommandFamily process_command_family();

}  // namespace nuvra::commands::process
