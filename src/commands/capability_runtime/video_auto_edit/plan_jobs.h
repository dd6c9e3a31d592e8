// Auto-edit plan jobs ahead of the planner: the job record, the request check, the job store
// (one file per job plus a compact history entry, written under one lock), the process-wide
// registry in front of it, and the start of a job on its own named worker thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/job_history.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/usize.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

// What a plan job hands to the planner: the caller's request, unchanged (null is a value).
struct VideoAutoEditModelPlanInput {
  boost::json::value request;
  friend bool operator==(const VideoAutoEditModelPlanInput&,
                         const VideoAutoEditModelPlanInput&) = default;
};
NUVRA_RECORD(VideoAutoEditModelPlanInput, "VideoAutoEditModelPlanInput",
             field("request", &T::request))

// What the planner answers: the plan (the first of several), all of them and their
// deliverables when there are several, and its notes.
struct VideoAutoEditModelPlanResult {
  std::uint32_t schema_version = 1;
  std::string provider_id;
  std::string model;
  boost::json::value plan;
  std::optional<std::vector<boost::json::value>> plans;
  std::optional<std::vector<boost::json::value>> deliverables;
  std::vector<std::string> diagnostics;
  friend bool operator==(const VideoAutoEditModelPlanResult&,
                         const VideoAutoEditModelPlanResult&) = default;
};
NUVRA_RECORD(VideoAutoEditModelPlanResult, "VideoAutoEditModelPlanResult",
             field("schemaVersion", &T::schema_version), field("providerId", &T::provider_id),
             field("model", &T::model), field("plan", &T::plan),
             field("plans", &T::plans).omit_if_none(),
             field("deliverables", &T::deliverables).omit_if_none(),
             field("diagnostics", &T::diagnostics))

struct VideoAutoEditPlanJobRecord {
  std::uint32_t schema_version = 1;
  std::string job_id;
  std::string status;
  double progress_percent = 0;
  std::string stage;
  std::string queued_at;
  std::optional<std::string> started_at, finished_at;
  // The caller's auto-edit request itself, as the start command's "input" held it.
  boost::json::value request;
  std::optional<VideoAutoEditModelPlanResult> result;
  std::uint32_t attempt = 1;  // a stored record without it reads 0
  std::optional<std::string> retry_of_job_id;
  std::vector<std::string> log;
  std::vector<std::string> diagnostics;
  std::optional<std::string> error, error_code;
  bool retryable = false;
  friend bool operator==(const VideoAutoEditPlanJobRecord&,
                         const VideoAutoEditPlanJobRecord&) = default;
};
// An array may stop after `error`: errorCode then reads none and retryable false.
NUVRA_RECORD(VideoAutoEditPlanJobRecord, "VideoAutoEditPlanJobRecord",
             field("schemaVersion", &T::schema_version), field("jobId", &T::job_id),
             field("status", &T::status), field("progressPercent", &T::progress_percent),
             field("stage", &T::stage), field("queuedAt", &T::queued_at),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
             field("request", &T::request), field("result", &T::result),
             field("attempt", &T::attempt).defaulted(0u),
             field("retryOfJobId", &T::retry_of_job_id), field("log", &T::log),
             field("diagnostics", &T::diagnostics), field("error", &T::error),
             field("errorCode", &T::error_code), field("retryable", &T::retryable).defaulted(),
             optional_tail())

// The planner failure's error code and whether a retry may help; first matching rule wins.
std::pair<std::string, bool> classify_planner_error(std::string_view message);

// The first of the three planner refusals the request meets, or nothing when it may run.
std::optional<std::string> validate_auto_edit_plan_request(const boost::json::value& request);

// <data>/state/video-auto-edit/plan-jobs and the job's file in it; an id that is not a plain
// file name (empty, "." or "..", or holding "/", "\" or ":") names no file.
std::filesystem::path auto_edit_plan_jobs_dir();
std::optional<std::filesystem::path> auto_edit_plan_job_path(std::string_view job_id);

// The compact copy the history keeps: request cut to its prompt (500 characters) and source
// title, no result, log or diagnostics, the error cut to 500 characters.
boost::json::value auto_edit_job_history_entry(const VideoAutoEditPlanJobRecord& record);

// The job file and its history entry under the store's lock file; the "ready" marker is taken
// away first and put back only after both are written, so a crash leaves a history that the
// next reader rebuilds.
Status write_plan_job_and_history(const std::filesystem::path& job_path,
                                  const VideoAutoEditPlanJobRecord& record);
// The record from its job file, or nothing when the file is missing or not a record.
std::optional<VideoAutoEditPlanJobRecord> load_auto_edit_plan_job(std::string_view job_id);

// The registry: records of this process by job id, in front of the store. Registering writes
// the job's files first; a failed write leaves the registry authoritative.
void register_auto_edit_plan_job(VideoAutoEditPlanJobRecord record);
// The registry's record, else the stored one (an unfinished one read back as interrupted),
// which the registry then holds; nothing when neither has the job.
std::optional<VideoAutoEditPlanJobRecord> read_auto_edit_plan_job(std::string_view job_id);
// One change of a job under the registry lock, then stored: a job loaded from its file when
// the registry lacks it; a cancelled job is left as it is. Nothing when the job is unknown.
std::optional<VideoAutoEditPlanJobRecord> update_auto_edit_plan_job(
    std::string_view job_id, const std::function<void(VideoAutoEditPlanJobRecord&)>& change);
// The stored job as a restarted process sees it: one that was not finished on disk comes back
// failed at the stage "interrupted", since no worker of this process is running it, and is
// stored so.
std::optional<VideoAutoEditPlanJobRecord> load_auto_edit_plan_jobs_file(std::string_view job_id);
// The worker's transitions, each under the registry lock and then stored: running (stage
// "preparing", 12 %), asking the model ("remote-model-planner", 42 %), succeeded and failed (100 %,
// their own stage). A cancelled job is left as it is; nothing when the job is unknown.
std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_running(std::string_view job_id);
std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_invoking_model(std::string_view job_id);
std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_succeeded(
    std::string_view job_id, VideoAutoEditModelPlanResult result);
std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_failed(std::string_view job_id,
                                                               const std::string& message,
                                                               std::string error_code,
                                                               bool retryable);
// The registry's record, else the stored one (not taken into the registry); false when unknown.
bool is_plan_job_cancelled(std::string_view job_id);
// Cancels a job that is not finished (status and stage "cancelled", finish time, log line) and
// stores it; a finished job comes back unchanged, stored again. A job the registry lacks is
// loaded from its file first. Nothing when the job is unknown.
std::optional<VideoAutoEditPlanJobRecord> cancel_auto_edit_plan_job(std::string_view job_id);
void clear_auto_edit_plan_jobs_for_testing();

// What runs a plan job: by default the planning run over the configured text models; tests put
// their own in its place.
class AutoEditPlanRunner {
 public:
  virtual ~AutoEditPlanRunner() = default;
  // The planner call: the plan, or the planner's error text. `cancelled` holds once the job
  // is cancelled; it and the program's stop end the model call under way.
  virtual Result<boost::json::value> plan(const boost::json::value& request,
                                          const std::function<bool()>& cancelled) const;
  // The worker body, on the job's own thread: running, the planner, then its end; a job
  // cancelled meanwhile is left as the cancel wrote it and a late plan is dropped.
  virtual void run(std::string job_id, boost::json::value request) const;
  // Starts `body` on a thread of its own named `name`, joined once it ended (at the next
  // start or at the exit); the system's reason when it cannot.
  virtual Status spawn(std::string name, std::function<void()> body) const;
};
const AutoEditPlanRunner& auto_edit_plan_runner();

// The exit's part, after the runtime's stop has ended every planner call: joins the workers,
// waiting at most `limit` for those still on their way out. One that has not ended by then is
// left to the process's end; its job reads as interrupted at the next start.
void end_auto_edit_plan_workers(std::chrono::milliseconds limit);

// Checks the request, creates a queued job ("video-auto-edit-plan-" + UUID v4) with the given
// attempt (0 counts as 1) and retried job, stores it and starts its worker thread
// "nuvra-video-auto-edit-plan-{job id}". A refused request is the error; a worker that cannot
// be started leaves the job failed and is no error here.
Result<VideoAutoEditPlanJobRecord> create_auto_edit_plan_job(
    boost::json::value request, std::optional<std::string> retry_of_job_id = std::nullopt,
    std::uint32_t attempt = 1);

// A page of the job listing: at most `limit` jobs and only those queued before the cursor.
using storage::JobHistoryCursor;
using storage::JobHistoryPage;

// Without a page: the registry's jobs and every stored one it does not hold (unfinished ones
// read back as interrupted), newest queue time first, as full records. With a page: the
// history's compact records, newest first, at most its limit (20 when absent, 1 when 0, at
// most 100) of those before its cursor, an unfinished one refreshed from the registry or its
// file; a job that is in neither is the error.
Result<std::vector<VideoAutoEditPlanJobRecord>> list_auto_edit_plan_jobs(
    const std::optional<JobHistoryPage>& page);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
