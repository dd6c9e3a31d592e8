// Ingest job workers and their tool processes.
#include "commands/video_editor/ingest_jobs.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/video_editor/job_processes.h"
#include "commands/video_editor/video_ingest.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/blocking.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;

namespace {

// Runs ingest jobs as blocking work and lets the exit or a cancel end the tools they wait on. The
// runner's start hands a job id to run_ingest_job_worker, which binds the job to its thread while
// run_video_ingest works, so enter_ingest_stage and run_ingest_tool find the job without being
// passed it. Tool pids sit in a shared process table, from which other threads stop them. The exit
// flag and the record's status tell the worker why a tool ended.
constexpr std::string_view kCancelled = "Video ingest job was cancelled.";
constexpr std::string_view kExiting = "Video ingest was stopped by the program's exit.";

// Per thread: a stage or tool call made from a thread other than the worker's sees no job and runs
// unlogged, out of a cancel's reach.
thread_local std::optional<std::string> bound_job;
// Whether the exit refused or ended a tool of the bound job: the ingest, which goes on past a
// failed tool, then did not really finish.
thread_local bool stopped_by_exit = false;

JobProcessTable& process_table() {
  static JobProcessTable table;
  return table;
}

// Asks the record afresh at each call, since a cancel comes from another thread; an unknown job
// counts as not cancelled.
bool job_cancelled(std::string_view job_id) {
  auto job = sh::find_ingest_job(job_id);
  return job && job->status == "cancelled";
}

// Binds the job for one scope. The exit flag is cleared on entry because a pooled thread may still
// carry it from an earlier job.
struct BoundJob {
  explicit BoundJob(const std::string& id) {
    bound_job = id;
    stopped_by_exit = false;
  }
  ~BoundJob() { bound_job.reset(); }
};

WorkerCount& worker_count() {
  static auto* count = new WorkerCount;  // never destroyed: workers may end during exit
  return *count;
}

std::atomic<bool>& exit_begun() {
  static std::atomic<bool> begun{false};
  return begun;
}

class ThreadIngestRunner final : public sh::VideoIngestRunner {
 public:
  // Blocking work of the shared runtime: the exit ends its tools and the runtime's stop awaits
  // it, so no worker runs on into the exit.
  Status start(const sh::VideoEditorIngestJobRecord& job) const override {
    // Shared by both callbacks, so the completion can tell work that ran from work that was
    // refused.
    auto ran = std::make_shared<bool>(false);
    // Counted before the hand-over, so a waiter cannot see zero while the job is still queued in
    // the runtime.
    worker_count().started();
    try {
      (void)run_blocking(
          runtime::Runtime::shared(), "video_ingest",
          [id = job.job_id, ran] {
            *ran = true;
            run_ingest_job_worker(id);
          },
          [id = job.job_id, ran](Status) {
            // Refused because the program is stopping: the job reads interrupted, as the next
            // start would read it.
            if (!*ran) (void)sh::update_ingest_job(id, sh::recover_interrupted_ingest_job);
            // Comes after the record update, so whoever waits for the count to reach zero then
            // reads the job's final state.
            worker_count().ended();
          });
    } catch (const std::system_error& e) {
      // Takes back the count from above; otherwise later waits would run to their deadline.
      worker_count().ended();
      return fail("spawn video ingest worker failed: {}", e.what());
    }
    return {};
  }
};

}  // namespace

fs::path ingest_jobs_dir() { return storage_plane::temp_dir() / "video-ingest" / "jobs"; }

fs::path ingest_job_file_path(std::string_view job_id) {
  return ingest_jobs_dir() / (std::string(job_id) + ".json");
}

Status write_ingest_job_file(const sh::VideoEditorIngestJobRecord& job) {
  NUVRA_TRY(storage::validate_path_segment(job.job_id, "ingest job id"));
  std::error_code ec;
  fs::create_directories(ingest_jobs_dir(), ec);
  if (ec) return fail("create ingest jobs directory failed: {}", ec.message());
  return storage::write_file_atomic(ingest_job_file_path(job.job_id),
                                    to_json_text(job, json::Style::kPretty));
}

std::optional<sh::VideoEditorIngestJobRecord> read_ingest_job_file(std::string_view job_id) {
  // The id comes from the caller: only a plain name may pick a file of the jobs folder.
  if (!storage::validate_path_segment(job_id, "ingest job id")) return std::nullopt;
  auto text = storage::read_file_if_exists(ingest_job_file_path(job_id));
  // The first test catches a failed read, the second a file that does not exist.
  if (!text || !*text) return std::nullopt;
  auto job = from_json_text<sh::VideoEditorIngestJobRecord>(**text);
  if (!job) return std::nullopt;
  return std::move(*job);
}

std::vector<sh::VideoEditorIngestJobRecord> read_ingest_job_files() {
  std::vector<sh::VideoEditorIngestJobRecord> out;
  std::error_code ec;
  // A missing folder gives an empty list, and an error midway ends the walk with the records read
  // so far. A file that does not read or parse is skipped without hiding the others.
  for (fs::directory_iterator it(ingest_jobs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto text = storage::read_file_if_exists(it->path());
    if (!text || !*text) continue;
    if (auto job = from_json_text<sh::VideoEditorIngestJobRecord>(**text)) {
      out.push_back(std::move(*job));
    }
  }
  return out;
}

void remove_ingest_job_file(std::string_view job_id) {
  if (!storage::validate_path_segment(job_id, "ingest job id")) return;
  std::error_code ec;
  fs::remove(ingest_job_file_path(job_id), ec);
}

std::optional<std::string> current_ingest_job() { return bound_job; }

Status enter_ingest_stage(std::string_view stage, double percent) {
  if (!bound_job) return {};
  bool cancelled = false;
  (void)sh::update_ingest_job(*bound_job, [&](sh::VideoEditorIngestJobRecord& job) {
    // Noted in the same update that applies the stage, so the answer matches the record the stage
    // met. The error returned below is how the ingest learns of the cancel.
    cancelled = job.status == "cancelled";
    sh::apply_ingest_job_stage(job, stage, percent);
  });
  if (cancelled) return fail(std::string(kCancelled));
  return {};
}

std::expected<platform::CapturedRun, platform::CaptureFailure> run_ingest_tool(
    const platform::SpawnRequest& request, std::optional<std::chrono::milliseconds> timeout) {
  if (!bound_job) return platform::run_captured(request, timeout);
  const std::string job_id = *bound_job;
  const platform::CaptureFailure cancelled{platform::CaptureFailure::Kind::kWait,
                                           std::string(kCancelled)};
  const platform::CaptureFailure exiting{platform::CaptureFailure::Kind::kWait,
                                         std::string(kExiting)};
  if (exit_begun().load()) {
    stopped_by_exit = true;
    return std::unexpected(exiting);
  }
  if (job_cancelled(job_id)) return std::unexpected(cancelled);
  // Stays 0 when no child was started, and then there is no pid to forget.
  int started = 0;
  auto run = platform::run_captured(request, timeout, [&](int pid) {
    started = pid;
    process_table().track(job_id, pid);
    (void)sh::update_ingest_job(job_id, [&](sh::VideoEditorIngestJobRecord& job) {
      // A job that has already ended gets no further log line, so a cancelled record stays as the
      // cancel left it.
      if (!sh::is_terminal_job_status(job.status)) {
        job.log.push_back(fmt::format("{} process started pid={}", now_rfc3339(), pid));
      }
    });
    // A cancel or the exit that came before the pid was kept cannot have ended this tool.
    if (exit_begun().load() || job_cancelled(job_id)) stop_ingest_job_processes(job_id);
  });
  // Dropped once the run is over: the system may give the pid to another process, which a later
  // stop would then kill.
  if (started != 0) process_table().forget(job_id, started);
  // Checked again because a killed tool may come back as an ordinary run with a bad exit code.
  // Even a tool that finished well answers cancelled here, and a cancel takes precedence over the
  // exit.
  if (job_cancelled(job_id)) return std::unexpected(cancelled);
  if (exit_begun().load()) {
    stopped_by_exit = true;
    return std::unexpected(exiting);
  }
  return run;
}

void stop_ingest_job_processes(std::string_view job_id) { process_table().stop(job_id); }

void run_ingest_job_worker(const std::string& job_id) {
  std::optional<domain::video_records::VideoEditorIngestLocalMediaInput> request;
  bool taken = false;
  (void)sh::update_ingest_job(job_id, [&](sh::VideoEditorIngestJobRecord& job) {
    // A job cancelled while it waited is no longer queued, so the worker leaves its record alone.
    if (job.status != "queued") return;
    sh::begin_ingest_job(job);
    // Copied out so that the long ingest runs after this update has returned; its stages update
    // the same record.
    request = job.request;
    taken = true;
  });
  if (!taken) return;
  Result<domain::video_records::VideoEditorIngestResult> outcome =
      fail(std::string("Video ingest job has no request."));
  bool interrupted = false;
  if (request) {
    BoundJob bound(job_id);
    outcome = run_video_ingest(*request);
    // Read while the job is still bound; the flag belongs to this thread and this run. It
    // outweighs the outcome below, even a successful one.
    interrupted = stopped_by_exit;
  }
  (void)sh::update_ingest_job(job_id, [&](sh::VideoEditorIngestJobRecord& job) {
    // A job the program's exit stopped did not finish, through no fault of its own.
    if (interrupted && !sh::is_terminal_job_status(job.status)) {
      sh::recover_interrupted_ingest_job(job);
      return;
    }
    sh::finish_ingest_job(job, outcome);
  });
}

bool wait_for_ingest_workers(std::chrono::milliseconds timeout) {
  return worker_count().wait(timeout);
}

bool finish_ingest_workers_for_exit(std::chrono::milliseconds timeout) {
  // Set before the table is read. A tool's start callback tracks its pid first and checks this
  // flag after, so a tool starting now is either found by the loop or stops itself.
  exit_begun().store(true);
  for (const auto& id : process_table().jobs()) stop_ingest_job_processes(id);
  return wait_for_ingest_workers(timeout);
}

void resume_ingest_after_exit_for_testing() { exit_begun().store(false); }

void install_video_ingest_runner() {
  note_hook_installed("video_ingest_runner");
  // Local statics make a second call install nothing new. The runner is built first and so
  // outlives the override that refers to it.
  static const ThreadIngestRunner runner;
  static const platform::ScopedOverride<const sh::VideoIngestRunner> installed(runner);
}

}  // namespace nuvra::commands::video_editor
