// The reference breakdown command: "source", a local video path or a web address.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::reference_breakdown {

Status register_reference_breakdown_commands(invoke::CommandTable& table);
invoke::CommandFamily reference_breakdown_command_family();

}  // namespace nuvra::commands::video_editor::reference_breakdown
