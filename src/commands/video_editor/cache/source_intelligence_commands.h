// `video_editor_read_source_intelligence_index` on the blocking pool.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::cache {

Status register_source_intelligence_commands(invoke::CommandTable& table);
invoke::CommandFamily source_intelligence_command_family();

}  // namespace nuvra::commands::video_editor::cache
