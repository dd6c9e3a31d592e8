// Render jobs from start to end: job creation and retry, the worker's fixed sequence of
// stages on a thread of its own, the one-process ffmpeg encode of the timeline, the output
// moved into place through a temporary file, and the cancel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <chrono>

#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/render_graph.h"
#include "commands/video_editor/render_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// Registers a queued job ("video-render-" and a UUID) and starts its worker thread.
Result<VideoEditorRenderJobRecord> start_render_job(const VideoEditorStartRenderJobInput& request,
                                                    std::uint32_t attempt,
                                                    std::optional<std::string> retry_of_job_id);
// A new attempt of a failed (retryable) or cancelled job, decided under the registry lock.
Result<VideoEditorRenderJobRecord> retry_render_job(std::string_view job_id);
// The cancel command's body: "cancelled" for a queued or running job, its tools ended.
Result<VideoEditorRenderJobRecord> cancel_render_job(std::string_view job_id);
// "Video editor render job not found: {id}" for a job that exists nowhere.
Result<VideoEditorRenderJobRecord> read_render_job(std::string_view job_id);

// Waits until no worker thread of this process runs (a cancelled job's worker winds down after
// its record already reads "cancelled"); false when some still run at the deadline.
bool wait_for_render_workers(std::chrono::milliseconds timeout);
// The program's exit: every running job's tools are ended and its worker, ending, leaves the job
// interrupted (as a restart would find it); waits at most `timeout` for the workers.
bool finish_render_workers_for_exit(std::chrono::milliseconds timeout);

// The worker; blocks its thread until the job ends. `lock` is the job's lock, held to the end.
void run_render_job(const std::string& job_id, const VideoEditorStartRenderJobInput& request,
                    platform::LockedFile lock);

// The failure category and retry hint of an error text.
std::string classify_render_failure(std::string_view error);
// The request's container, else the output path's extension in lower case, else "mp4".
std::string render_job_container(const VideoEditorStartRenderJobInput& request);
// "partial." and the container.
std::string partial_output_name(const VideoEditorStartRenderJobInput& request);
// Moves the partial file to `output`: a rename, else a copy to a temporary file beside the
// output renamed over it, so the output path never holds a torn file.
Status move_into_place(const std::filesystem::path& partial, const std::filesystem::path& output);

// The ffmpeg arguments of the timeline encode (program excluded) and its run.
std::vector<std::string> timeline_render_arguments(const RenderGraph& graph,
                                                   const std::filesystem::path& partial,
                                                   const VideoEditorRenderEncodeOptions& options,
                                                   const std::optional<std::string>& audio);
// One AAC file of the timeline from the clips that must carry sound, when they tile one track
// from frame 0; none otherwise (the encode then takes its first input's audio).
Result<std::optional<std::filesystem::path>> compile_timeline_audio(
    std::string_view job_id, const std::vector<RenderGraphClip>& clips, double fps,
    const std::string& ffmpeg);
// The concat list line of one piece.
std::string concat_list_line(const std::string& path);
std::vector<std::string> timeline_required_filters(const RenderGraph& graph);
// What the plan needs besides the base filters: "xfade", "split" and "color" when a transition
// has a kind the crossfade table knows, then "ass" when a caption is drawn as karaoke.
std::vector<std::string> required_render_filters(const RenderGraph& graph);
Status render_timeline_with_ffmpeg(std::string_view job_id, const RenderGraph& graph,
                                   const std::filesystem::path& partial,
                                   const VideoEditorRenderEncodeOptions& options);

// Fills the video editor's render seam (start and snapshot reads) for this process.
void install_render_job_store();

}  // namespace nuvra::commands::video_editor
