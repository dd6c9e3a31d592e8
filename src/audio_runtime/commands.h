// The audio runtime's invoke commands: status, health check, inspect, prepare, start, stop.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::audio_runtime {

Status register_audio_runtime_commands(invoke::CommandTable& table);

// The family "audio runtime"; its commands use the process-wide runtime, no managed state.
invoke::CommandFamily audio_runtime_command_family();

}  // namespace nuvra::audio_runtime
