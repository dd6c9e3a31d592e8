// Background ingest jobs: a worker per job runs the media ingest, its stages and tool
// processes are followed on the job's record, kept in a file per job, and a cancel ends the
// tools it still runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// One file per ingest job, "{jobId}.json" in <data dir>/temp/video-ingest/jobs, replaced whole
// at every change.
std::filesystem::path ingest_jobs_dir();
std::filesystem::path ingest_job_file_path(std::string_view job_id);
Status write_ingest_job_file(const domain::shared_helpers::VideoEditorIngestJobRecord& job);
// None for an id that is not a plain file name, a missing file or one that does not read.
std::optional<domain::shared_helpers::VideoEditorIngestJobRecord> read_ingest_job_file(
    std::string_view job_id);
std::vector<domain::shared_helpers::VideoEditorIngestJobRecord> read_ingest_job_files();
void remove_ingest_job_file(std::string_view job_id);

// The ingest job the calling thread works for; none outside a job.
std::optional<std::string> current_ingest_job();

// Inside a job: "Video ingest job was cancelled." once the job has been cancelled, else the
// stage, its percent and its log line on the record. Outside a job nothing happens.
Status enter_ingest_stage(std::string_view stage, double percent);

// One tool run of the ingest. Inside a job the child is kept for a cancel to end and the log
// line "process started pid={pid}" is added; a cancelled job starts no tool, and a tool whose
// job is cancelled while it runs answers the same: kWait with "Video ingest job was cancelled.".
std::expected<platform::CapturedRun, platform::CaptureFailure> run_ingest_tool(
    const platform::SpawnRequest& request, std::optional<std::chrono::milliseconds> timeout);

// Ends every tool process the job still runs, with its process tree; no-op for a job without.
void stop_ingest_job_processes(std::string_view job_id);

// The worker's body for one registered job: takes it up unless cancelled, runs the ingest of
// its request on this thread and ends the job with the result or the error.
void run_ingest_job_worker(const std::string& job_id);

// Waits until no ingest worker runs (a cancelled job's worker winds down after its record
// already reads "cancelled"); false when some still run at the deadline.
bool wait_for_ingest_workers(std::chrono::milliseconds timeout);

// The program's exit: no tool starts from here on, the tools under way are ended, and the jobs
// they served read interrupted, as the next start reads a job a dead process left; then waits
// up to `timeout` for the workers.
bool finish_ingest_workers_for_exit(std::chrono::milliseconds timeout);
// Tests: tools start again after finish_ingest_workers_for_exit.
void resume_ingest_after_exit_for_testing();

// From here on a started ingest job runs as blocking work of the shared runtime.
void install_video_ingest_runner();

}  // namespace nuvra::commands::video_editor
