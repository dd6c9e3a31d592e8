// The render job commands over the render job registry and worker.
#include "commands/video_editor/render_job_commands.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/video_editor/export_content.h"
#include "commands/video_editor/media_tiles.h"
#include "commands/video_editor/native_audio_mix.h"
#include "commands/video_editor/preview_sessions.h"
#include "commands/video_editor/render_frame_sets.h"
#include "commands/video_editor/render_worker.h"
#include "invoke/handler_frame.h"
#include "domain/video_records/audio_edit_records.h"
#include "storage/read_only_guard.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
using invoke::json_arg;

namespace {

// The list query: every member optional; a query that is absent or null lists every job.
struct VideoEditorRenderJobListQuery {
  // The two filters act in different places: this one is handed to `list_render_jobs`, while the
  // status is compared in the list command itself.
  std::optional<std::string> project_id;
  std::optional<std::string> status;
  friend bool operator==(const VideoEditorRenderJobListQuery&,
                         const VideoEditorRenderJobListQuery&) = default;
};
// Ties the members to their JSON names; a renamed string here changes what callers must send.
NUVRA_RECORD(VideoEditorRenderJobListQuery, "VideoEditorRenderJobListQuery",
             field("projectId", &T::project_id), field("status", &T::status))

Result<domain::video_records::VideoEditorAudioMixResult> mix_output(
    Result<NativeAudioMixResult> mixed) {
  // The error of the mix goes on unchanged, so callers see the mixer's own message.
  if (!mixed) return std::unexpected(mixed.error());
  // The values are given by position, so their order must follow the members of the result record.
  // The notes can be moved because `mixed` is this function's own copy.
  return domain::video_records::VideoEditorAudioMixResult{
      mixed->output_path, mixed->duration_seconds, mixed->clip_count, std::move(mixed->notes)};
}

// Writes the bytes as the whole content of the file, creating its directory if needed, and gives
// back the path exactly as it was passed in.
Result<std::string> write_export_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (path.empty()) return fail("Output path is empty.");
  const std::filesystem::path target(path);
  std::error_code ec;
  // A bare file name has no parent, and there is then no directory to create.
  if (target.has_parent_path()) {
    // Directories that already exist are no error; only a real failure sets `ec`.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail("{}", ec.message());
  }
  // Binary mode keeps newline bytes from being translated on Windows, and truncation keeps the
  // tail of a longer old file from surviving behind the new content.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check because buffered bytes may reach the disk only now, and a full disk
  // would otherwise go unnoticed. The stream keeps its failed state, so the one check below covers
  // opening, writing and closing.
  out.close();
  if (!out) return fail("{}", std::strerror(errno));
  return path;
}

}  // namespace

// Each block gives the command name, a lambda that forwards to the function doing the work, and
// one `json_arg` per lambda parameter. The arguments are matched by position, so the two orders
// have to be kept the same.
Status register_render_job_commands(invoke::CommandTable& table) {
  // Comes before the first command is added, so no job command can be in the table ahead of the
  // store.
  install_render_job_store();
  // The 1 and the empty optional are fixed here; a caller controls only `input`. Retries go
  // through their own command.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_start_render_job", "video_editor_start_render_job",
      [](VideoEditorStartRenderJobInput input) { return start_render_job(input, 1, std::nullopt); },
      json_arg<VideoEditorStartRenderJobInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_get_render_job", "video_editor_get_render_job",
      [](std::string job_id) { return read_render_job(job_id); }, json_arg<std::string>("jobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_list_render_jobs", "video_editor_list_render_jobs",
      [](std::optional<VideoEditorRenderJobListQuery> query)
          -> Result<std::vector<VideoEditorRenderJobRecord>> {
        // A missing query becomes one with both filters absent, so the loop needs no separate case
        // for it.
        const VideoEditorRenderJobListQuery q = query.value_or(VideoEditorRenderJobListQuery{});
        std::vector<VideoEditorRenderJobRecord> out;
        for (auto& job : list_render_jobs(q.project_id)) {
          // An exact comparison: a status that no job has gives an empty list, not an error.
          if (q.status && job.status != *q.status) continue;
          out.push_back(std::move(job));
        }
        return out;
      },
      json_arg<std::optional<VideoEditorRenderJobListQuery>>("query")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_cancel_render_job", "video_editor_cancel_render_job",
      [](std::string job_id) { return cancel_render_job(job_id); },
      json_arg<std::string>("jobId")));
  // The second name is that of the start command here, while in the other registrations it repeats
  // the command's own name. Only the job id is taken; a caller cannot send changed input with a
  // retry.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_retry_render_job", "video_editor_start_render_job",
      [](std::string job_id) { return retry_render_job(job_id); }, json_arg<std::string>("jobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_write_export_file", "video_editor_write_export_file",
      [](std::string path, std::vector<std::uint8_t> bytes) { return write_export_file(path, bytes); },
      json_arg<std::string>("path"), json_arg<std::vector<std::uint8_t>>("bytes")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_measure_export_content", "video_editor_measure_export_content",
      [](std::string path) { return measure_export_content(path); },
      json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_write_assembly_bundle", "video_editor_write_assembly_bundle",
      [](VideoEditorWriteAssemblyBundleInput input) { return write_assembly_bundle(input); },
      json_arg<VideoEditorWriteAssemblyBundleInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_render_preview_frame", "video_editor_render_preview_frame",
      [](VideoEditorPreviewFrameRequest input) {
        // The editor's preview frames are JPEG; whether the frame comes inline stays the
        // caller's choice.
        if (!input.output) input.output.emplace();
        // Set whatever the caller asked for: a request for "png" still gets "jpeg", and the other
        // output options stay as sent. The output must exist by now, since writing through an
        // empty optional is undefined.
        input.output->format = "jpeg";
        return render_native_preview_frame(input);
      },
      json_arg<VideoEditorPreviewFrameRequest>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_create_preview_session", "video_editor_create_preview_session",
      [](VideoEditorPreviewSessionCreateInput input) { return create_preview_session(input); },
      json_arg<VideoEditorPreviewSessionCreateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_seek_preview_session", "video_editor_seek_preview_session",
      [](VideoEditorPreviewSessionSeekInput input) {
        // The request record is taken apart here; the session code gets the plain id and frame.
        return seek_preview_session(input.session_id, input.playhead_frame);
      },
      json_arg<VideoEditorPreviewSessionSeekInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_get_preview_session_status", "video_editor_get_preview_session_status",
      [](std::string session_id) { return preview_session_status(session_id); },
      json_arg<std::string>("sessionId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_render_media_tile", "video_editor_render_media_tile",
      [](VideoEditorMediaTileRequest input) { return render_media_tile(input); },
      json_arg<VideoEditorMediaTileRequest>("input")));
  // Both mix commands take the same request and answer with the same record through `mix_output`;
  // they differ only in the mixing function called.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_mix_timeline_audio", "video_editor_mix_timeline_audio",
      [](VideoEditorAudioMixRequest input) { return mix_output(mix_timeline_audio(input)); },
      json_arg<VideoEditorAudioMixRequest>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_mix_preview_audio", "video_editor_mix_preview_audio",
      [](VideoEditorAudioMixRequest input) {
        return mix_output(mix_preview_audio(std::move(input)));
      },
      json_arg<VideoEditorAudioMixRequest>("input")));
  // The first three arguments are all strings, so swapping two of them would still compile and
  // would clear with the wrong ids. Keep the names below in the order of the lambda's parameters.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_render_frames_clear", "video_render_frames_clear",
      [](std::string nuvra_project_id, std::string video_project_id, std::string expected,
         std::vector<std::string> restorable) -> Result<VideoRenderFramesClearResult> {
        // The read-only guard comes first, so a refused write returns before any frame is touched.
        NUVRA_TRY(storage::guard_read_only_write("video.render_frames.clear"));
        return clear_render_frames(nuvra_project_id, video_project_id, expected, restorable);
      },
      json_arg<std::string>("nuvraProjectId"), json_arg<std::string>("videoProjectId"),
      json_arg<std::string>("expectedRevisionId"),
      json_arg<std::vector<std::string>>("restorableRenderDigests")));
  // Only asks which frames are missing, so it has no read-only guard. The video project comes
  // first here and the other id is optional, the reverse of the clear command's order.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_render_frames_missing", "video_render_frames_missing",
      [](std::string video_project_id, std::optional<std::string> nuvra_project_id) {
        return missing_render_frames(video_project_id, nuvra_project_id);
      },
      json_arg<std::string>("videoProjectId"),
      json_arg<std::optional<std::string>>("nuvraProjectId")));
  return {};
}

// Hands out the registration function by pointer; nothing is registered until the receiver of the
// family calls it.
invoke::CommandFamily render_job_command_family() {
  return {"video editor rendering", &register_render_job_commands, {}};
}

}  // namespace nuvra::commands::video_editor
