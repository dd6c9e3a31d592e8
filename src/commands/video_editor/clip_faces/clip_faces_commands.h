// `video_editor_sample_clip_faces` on the blocking pool.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::clip_faces {

Status register_clip_face_commands(invoke::CommandTable& table);
invoke::CommandFamily clip_face_command_family();

}  // namespace nuvra::commands::video_editor::clip_faces
