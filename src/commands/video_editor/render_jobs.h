// The render job registry: one process-wide map of job records behind one lock, one job file
// per job (written through a temporary file and a rename) with its history entry, the per-job
// lock file a live worker holds, the current job of a worker thread, progress and stage
// processes, and the process table a cancel ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_records/render_job.h"
#include "platform/locked_file.h"
#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorRenderJobDiagnostic;
using domain::video_records::VideoEditorRenderJobRecord;

std::filesystem::path video_render_root();
std::filesystem::path render_jobs_dir();
std::filesystem::path render_job_file_path(std::string_view job_id);
std::filesystem::path render_job_working_dir(std::string_view job_id);
// Held locked by the job's worker for its whole life, so another process (or a restart) can
// tell a job that is still rendering from one whose worker died.
std::filesystem::path render_job_lock_path(std::string_view job_id);
Result<platform::LockedFile> lock_render_job(std::string_view job_id);

// Every change of a job: under the registry lock, loaded from its file when not in memory,
// changed, written, old terminal jobs evicted; a copy of the changed record, or none for a
// job that exists nowhere.
std::optional<VideoEditorRenderJobRecord> update_render_job(
    std::string_view job_id, const std::function<void(VideoEditorRenderJobRecord&)>& change);
void register_render_job(VideoEditorRenderJobRecord record);
// Runs `read` under the registry lock with the job (loaded from its file when not in memory), or
// with null for a job that exists nowhere; nothing is written.
void with_render_job_locked(std::string_view job_id,
                            const std::function<void(const VideoEditorRenderJobRecord*)>& read);
// The record from the registry, else from its job file.
std::optional<VideoEditorRenderJobRecord> find_render_job(std::string_view job_id);
// Every job of the registry and the jobs directory, newest first; only `project_id`'s when set.
std::vector<VideoEditorRenderJobRecord> list_render_jobs(const std::optional<std::string>& project_id);
// Reads the job file. A queued or running job whose lock is free lost its worker: it comes
// back failed and interrupted and is written so. One whose lock is held is read as it is.
std::optional<VideoEditorRenderJobRecord> load_render_job_record(std::string_view job_id);
// The job file and the history entry; errors end it silently (the next update writes again).
void persist_render_job_record(const VideoEditorRenderJobRecord& record);
Status write_render_job_files(const VideoEditorRenderJobRecord& record);
// The cancel of a queued or running job under the registry lock (a final job stays as it is);
// none for a job that exists nowhere. Its tools are not touched here.
std::optional<VideoEditorRenderJobRecord> cancel_render_job_in_registry(std::string_view job_id);
void append_render_job_diagnostic(std::string_view job_id, std::string level, std::string code,
                                  std::string message);
// The history form of a record and its key text.
boost::json::value render_job_history_form(const VideoEditorRenderJobRecord& record);
std::string render_job_history_key(const VideoEditorRenderJobRecord& record);
std::filesystem::path render_job_history_entry_path(const VideoEditorRenderJobRecord& record);
std::size_t render_jobs_in_memory();
void clear_render_jobs_for_testing();

// The worker thread's current job.
void bind_current_render_job(std::optional<std::string> job_id);
std::optional<std::string> current_render_job();
// "Video render job was cancelled." once the current job reads cancelled.
Status check_render_job_not_cancelled();
// Stage and percent (held to 0..99) of the current job unless cancelled, with its events line.
void update_video_job_progress(std::string_view stage, double percent);
// The percent a stage starts at.
double render_stage_percent(std::string_view stage);

struct StageProcessRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};
// Runs one tool of the current job under `stage`: the stage's progress, the process id in the
// job's record and in the process table (so a cancel ends it), output written to the two log
// files when given (else to temporary files beside them) and read back. Errors:
// "spawn {stage} failed: ..." and "wait for {stage} failed: ...".
Result<StageProcessRun> run_render_stage_process(platform::SpawnRequest request,
                                                 std::string_view stage,
                                                 const std::optional<std::filesystem::path>& stdout_log,
                                                 const std::optional<std::filesystem::path>& stderr_log);
// Ends every tool process of the job with its process tree; a job without any is a no-op.
void stop_render_job_processes(std::string_view job_id);
// The program is quitting: from here on no stage process starts ("spawn {stage} failed: the
// program is exiting"), and every running tool of every job is ended.
void begin_render_exit();
bool render_exit_begun();

}  // namespace nuvra::commands::video_editor
