// The render job commands: start, get, list, cancel and retry of video editor render jobs.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// video_editor_start_render_job, video_editor_get_render_job, video_editor_list_render_jobs,
// video_editor_cancel_render_job and video_editor_retry_render_job.
Status register_render_job_commands(invoke::CommandTable& table);
invoke::CommandFamily render_job_command_family();

}  // namespace nuvra::commands::video_editor
