// `video_editor_add_sfx` and `video_editor_pick_music`: built-in sounds and music placed into a
// video project as files, answered with their asset entries.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::audio_library {

Status register_audio_library_commands(invoke::CommandTable& table);
invoke::CommandFamily audio_library_command_family();

}  // namespace nuvra::commands::video_editor::audio_library
