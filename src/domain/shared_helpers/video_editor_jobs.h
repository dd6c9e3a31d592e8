// Video editor job operations ahead of the video editor: the cancel of an ingest job in the
// process-wide ingest registry (with its file and the eviction of old finished jobs), the
// refresh of active render-history entries, and the stream counts of ffprobe's output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "domain/video_records/ingest_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct VideoEditorIngestJobRecord {
  std::uint32_t schema_version = 1;
  std::string job_id;
  std::string source_path;
  std::string status;
  double progress_percent = 0;
  std::string stage;
  std::string queued_at;
  std::optional<std::string> started_at, finished_at;
  std::optional<video_records::VideoEditorIngestResult> result;
  std::optional<video_records::VideoEditorIngestLocalMediaInput> request;
  std::vector<std::string> log;
  std::vector<std::string> diagnostics;
  std::optional<std::string> error;
  friend bool operator==(const VideoEditorIngestJobRecord&,
                         const VideoEditorIngestJobRecord&) = default;
};
NUVRA_RECORD(VideoEditorIngestJobRecord, "VideoEditorIngestJobRecord",
             field("schemaVersion", &T::schema_version), field("jobId", &T::job_id),
             field("sourcePath", &T::source_path), field("status", &T::status),
             field("progressPercent", &T::progress_percent), field("stage", &T::stage),
             field("queuedAt", &T::queued_at), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("result", &T::result),
             field("request", &T::request), field("log", &T::log),
             field("diagnostics", &T::diagnostics), field("error", &T::error))

// The video editor's job files and render registry, which the video editor installs in every
// program that reaches it (platform::ScopedOverride<const VideoEditorJobStore>).
class VideoEditorJobStore {
 public:
  virtual ~VideoEditorJobStore() = default;
  virtual std::optional<VideoEditorIngestJobRecord> load_ingest_job_file(
      std::string_view job_id) const = 0;
  // Every stored ingest job that reads; files that do not are left out.
  virtual std::vector<VideoEditorIngestJobRecord> load_ingest_job_files() const = 0;
  virtual Status write_ingest_job_file(const VideoEditorIngestJobRecord& job) const = 0;
  virtual void remove_ingest_job_file(std::string_view job_id) const = 0;
  virtual Result<boost::json::value> get_render_job_snapshot(std::string_view job_id) const = 0;
  // Starts one render job of `input` (the start input of the video editor's render command)
  // and answers the job's id.
  virtual Result<std::string> start_render_job(const boost::json::value& input) const = 0;
  virtual boost::json::value render_job_provenance_json(const boost::json::value& job) const {
    return job;
  }
  // Delivery evidence's proof that the file at `output_path` with `output_sha256` is the verified
  // render of `current_revision` of the video project.
  virtual Status check_render_authority(const company::Project& project,
                                        std::string_view video_project_id,
                                        const boost::json::value& current_revision,
                                        std::string_view job_id, const std::string& output_path,
                                        std::string_view output_sha256) const = 0;
};
// The installed store; a program that reaches it without having installed one is miswired and
// ends with a message naming the store.
const VideoEditorJobStore& video_editor_job_store();

// "failed", "succeeded" and "cancelled" end a job.
bool is_terminal_job_status(std::string_view status);

// What runs an ingest job in the background, installed by the video editor like the store; a
// start it refuses takes the job out of the registry again.
class VideoIngestRunner {
 public:
  virtual ~VideoIngestRunner() = default;
  virtual Status start(const VideoEditorIngestJobRecord& job) const = 0;
};
// The installed runner; ends a miswired program as video_editor_job_store() does.
const VideoIngestRunner& video_ingest_runner();

// The process-wide ingest registry the ingest worker fills.
void put_ingest_job(VideoEditorIngestJobRecord record);
std::optional<VideoEditorIngestJobRecord> find_ingest_job(std::string_view job_id);
// The job from memory, else from its file (recovered as interrupted when it was left
// unfinished, then held); "Video editor ingest job not found: {job id}" when neither has it.
Result<VideoEditorIngestJobRecord> read_ingest_job(std::string_view job_id);
// Every job held or stored, the held record preferred, `queuedAt` greatest first.
std::vector<VideoEditorIngestJobRecord> list_ingest_jobs();
// A queued or running job whose request writes as the same compact text is taken over;
// otherwise a new queued job ("video-ingest-" + UUID v4) is registered, stored and started.
// A job whose file cannot be written, or that nothing can run, is refused and leaves no trace.
Result<VideoEditorIngestJobRecord> start_ingest_job(
    const video_records::VideoEditorIngestLocalMediaInput& request);
// The same from the request's JSON value, refused with the reader's text when it does not read.
Result<VideoEditorIngestJobRecord> start_ingest_job(const boost::json::value& request);
// Applies `change` to the registered job, stores it and drops old finished jobs; the record
// after the change, or nothing when the registry lacks the job.
std::optional<VideoEditorIngestJobRecord> update_ingest_job(
    std::string_view job_id, const std::function<void(VideoEditorIngestJobRecord&)>& change);
std::size_t ingest_job_count();
void clear_ingest_jobs_for_testing();

// A queued or running record read from its file belongs to a worker that did not survive a
// restart: it becomes failed at stage "interrupted" with its note and log line. Others pass.
void recover_interrupted_ingest_job(VideoEditorIngestJobRecord& job);
// A worker's step on a job not cancelled: the stage, the percent held to 0..99 (not a number
// as 0) and the log line "stage={name}".
void apply_ingest_job_stage(VideoEditorIngestJobRecord& job, std::string_view stage,
                            double percent);
// The worker takes up a job still queued: running from now, at stage "analyze" and 5 percent.
void begin_ingest_job(VideoEditorIngestJobRecord& job);
// The worker's end of a running job: succeeded with the result (its notes become the job's),
// or failed with the error text. A job that has already ended keeps its record.
void finish_ingest_job(VideoEditorIngestJobRecord& job,
                       const Result<video_records::VideoEditorIngestResult>& outcome);

// The record after the call, or nothing when the job is neither registered nor on disk. A job
// read from its file is first recovered as interrupted.
std::optional<VideoEditorIngestJobRecord> cancel_ingest_job(std::string_view job_id);
Result<std::vector<boost::json::value>> refresh_active_render_history(
    std::vector<boost::json::value> records);

std::size_t count_video_streams(const boost::json::array& streams);
std::size_t count_audio_streams(const boost::json::array& streams);
const boost::json::value* first_video_stream(const boost::json::array& streams);

}  // namespace nuvra::domain::shared_helpers
