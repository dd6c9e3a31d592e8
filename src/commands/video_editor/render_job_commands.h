// The video editor's rendering commands: start, get, list, cancel and retry of render jobs,
// the export file write and the export content measurement, the preview frame and sessions,
// the filmstrip media tiles, and the timeline and preview soundtrack mixes.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// video_editor_start_render_job, video_editor_get_render_job, video_editor_list_render_jobs,
// video_editor_cancel_render_job, video_editor_retry_render_job, video_editor_write_export_file
// and video_editor_measure_export_content.
Status register_render_job_commands(invoke::CommandTable& table);
invoke::CommandFamily render_job_command_family();

}  // namespace nuvra::commands::video_editor
