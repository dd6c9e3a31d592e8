// Ingest job workers and their tool processes.
#include "commands/video_editor/ingest_jobs.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/video_editor/video_ingest.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;

namespace {

constexpr std::string_view kCancelled = "Video ingest job was cancelled.";

thread_local std::optional<std::string> bound_job;

struct ProcessTable {
  std::mutex mutex;
  std::map<std::string, std::vector<int>, std::less<>> pids;
};
ProcessTable& process_table() {
  static ProcessTable table;
  return table;
}

bool job_cancelled(std::string_view job_id) {
  auto job = sh::find_ingest_job(job_id);
  return job && job->status == "cancelled";
}

void forget_process(const std::string& job_id, int pid) {
  std::lock_guard lock(process_table().mutex);
  auto it = process_table().pids.find(job_id);
  if (it == process_table().pids.end()) return;
  std::erase(it->second, pid);
  if (it->second.empty()) process_table().pids.erase(it);
}

struct BoundJob {
  explicit BoundJob(const std::string& id) { bound_job = id; }
  ~BoundJob() { bound_job.reset(); }
};

struct WorkerCount {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};
WorkerCount& worker_count() {
  static auto* count = new WorkerCount;  // never destroyed: workers may end during exit
  return *count;
}
void worker_ended() {
  WorkerCount& count = worker_count();
  std::lock_guard guard(count.mutex);
  --count.running;
  count.ended.notify_all();
}

class ThreadIngestRunner final : public sh::VideoIngestRunner {
 public:
  Status start(const sh::VideoEditorIngestJobRecord& job) const override {
    {
      std::lock_guard guard(worker_count().mutex);
      ++worker_count().running;
    }
    try {
      std::thread worker([id = job.job_id] {
        pthread_setname_np(pthread_self(), "nuvra-ingest");
        run_ingest_job_worker(id);
        worker_ended();
      });
      worker.detach();
    } catch (const std::system_error& e) {
      worker_ended();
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
  if (!text || !*text) return std::nullopt;
  auto job = from_json_text<sh::VideoEditorIngestJobRecord>(**text);
  if (!job) return std::nullopt;
  return std::move(*job);
}

std::vector<sh::VideoEditorIngestJobRecord> read_ingest_job_files() {
  std::vector<sh::VideoEditorIngestJobRecord> out;
  std::error_code ec;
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
  if (job_cancelled(job_id)) return std::unexpected(cancelled);
  int started = 0;
  auto run = platform::run_captured(request, timeout, [&](int pid) {
    started = pid;
    {
      std::lock_guard lock(process_table().mutex);
      process_table().pids[job_id].push_back(pid);
    }
    (void)sh::update_ingest_job(job_id, [&](sh::VideoEditorIngestJobRecord& job) {
      if (!sh::is_terminal_job_status(job.status)) {
        job.log.push_back(fmt::format("{} process started pid={}", now_rfc3339(), pid));
      }
    });
    // A cancel that came before the pid was kept cannot have ended this tool.
    if (job_cancelled(job_id)) stop_ingest_job_processes(job_id);
  });
  if (started != 0) forget_process(job_id, started);
  if (job_cancelled(job_id)) return std::unexpected(cancelled);
  return run;
}

void stop_ingest_job_processes(std::string_view job_id) {
  std::vector<int> pids;
  {
    std::lock_guard lock(process_table().mutex);
    auto it = process_table().pids.find(job_id);
    if (it == process_table().pids.end()) return;
    pids = std::move(it->second);
    process_table().pids.erase(it);
  }
  for (int pid : pids) {
    platform::SpawnRequest kill;
    kill.program = "taskkill";
    kill.args = {"/PID", std::to_string(pid), "/T", "/F"};
    (void)platform::run_captured(kill, std::chrono::seconds(30));
  }
}

void run_ingest_job_worker(const std::string& job_id) {
  std::optional<domain::video_records::VideoEditorIngestLocalMediaInput> request;
  bool taken = false;
  (void)sh::update_ingest_job(job_id, [&](sh::VideoEditorIngestJobRecord& job) {
    if (job.status != "queued") return;
    sh::begin_ingest_job(job);
    request = job.request;
    taken = true;
  });
  if (!taken) return;
  Result<domain::video_records::VideoEditorIngestResult> outcome =
      fail(std::string("Video ingest job has no request."));
  if (request) {
    BoundJob bound(job_id);
    outcome = run_video_ingest(*request);
  }
  (void)sh::update_ingest_job(
      job_id, [&](sh::VideoEditorIngestJobRecord& job) { sh::finish_ingest_job(job, outcome); });
}

bool wait_for_ingest_workers(std::chrono::milliseconds timeout) {
  WorkerCount& count = worker_count();
  std::unique_lock guard(count.mutex);
  return count.ended.wait_for(guard, timeout, [&] { return count.running == 0; });
}

void install_video_ingest_runner() {
  static const ThreadIngestRunner runner;
  static const platform::ScopedOverride<const sh::VideoIngestRunner> installed(runner);
}

}  // namespace nuvra::commands::video_editor
