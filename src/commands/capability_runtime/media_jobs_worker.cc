// The media job worker, one poll of a job and the lease heartbeat around its step.
#include "commands/capability_runtime/media_jobs_worker.h"

#include <atomic>
#include <mutex>


#include "commands/capability_runtime/media_lifecycle.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace wc = domain::workflow_capabilities;
using wc::MediaJobRecord;
using wc::MediaJobRecoveryLease;

std::atomic<const MediaLifecycle*>& installed_lifecycle() {
  static std::atomic<const MediaLifecycle*> slot{nullptr};
  return slot;
}

// The job after its step; gone is an error without the id, as the step already named it.
Result<MediaJobRecord> reread_after_step(storage::Connection& db, std::string_view id) {
  NUVRA_TRY_LET(std::optional<MediaJobRecord> job, wc::get_media_job(db, id));
  if (!job) return fail("媒体任务不存在");
  return std::move(*job);
}

// Not due while its next poll time reads and lies ahead; text that does not read counts as due.
bool scheduled_later(const MediaJobRecord& job) {
  if (!wc::is_active_media_job_status(job.status) || !job.next_poll_at) return false;
  auto next = parse_rfc3339(*job.next_poll_at);
  return next && nuvra::now() < *next;
}

Result<std::vector<MediaJobRecord>> due_jobs(std::string_view now) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<MediaJobRecord> jobs,
                wc::list_due_media_jobs(db, "image", now, kMediaJobsPerTick));
  if (jobs.size() < kMediaJobsPerTick) {
    NUVRA_TRY_LET(
        std::vector<MediaJobRecord> videos,
        wc::list_due_media_jobs(db, "video", now, kMediaJobsPerTick - std::uint32_t(jobs.size())));
    for (MediaJobRecord& v : videos) jobs.push_back(std::move(v));
  }
  return jobs;
}

}  // namespace

Result<MediaJobRecord> MediaLifecycle::advance_media_job(
    const MediaJobRecord& job, const std::optional<MediaJobRecoveryLease>& lease) const {
  return run_media_job_poll(job, lease);
}

const MediaLifecycle& media_lifecycle() {
  static const MediaLifecycle kStandIn;
  const MediaLifecycle* installed = installed_lifecycle().load();
  return installed ? *installed : kStandIn;
}

void install_media_lifecycle(const MediaLifecycle* lifecycle) {
  installed_lifecycle().store(lifecycle);
}

namespace {

// The renewals of one step: a timer on the runtime, each renewal a blocking job that sets the
// next timer. No thread is made per step; most steps end long before the first renewal.
struct Heartbeat : std::enable_shared_from_this<Heartbeat> {
  Heartbeat(MediaJobRecoveryLease lease, std::chrono::nanoseconds every)
      : lease(std::move(lease)), every(every) {}

  void arm() {
    std::lock_guard lock(mutex);
    if (done) return;
    timer = runtime::Runtime::shared().run_after(every, [self = shared_from_this()] {
      (void)run_blocking(
          "media_job_renew",
          [self]() -> Status {
            NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
            return wc::renew_media_job_recovery_lease(db, self->lease, wc::kMediaJobLeaseSeconds);
          },
          [self](Status renewed) {
            if (!renewed) {
              std::lock_guard lock(self->mutex);
              if (!self->done) self->lost = renewed.error();
              return;
            }
            self->arm();
          });
    });
  }
  // The renewal error, if one came before the step ended.
  std::optional<Error> stop() {
    std::lock_guard lock(mutex);
    done = true;
    timer.cancel();
    return lost;
  }

  const MediaJobRecoveryLease lease;
  const std::chrono::nanoseconds every;
  std::mutex mutex;
  bool done = false;
  std::optional<Error> lost;
  runtime::TimerHandle timer;
};

}  // namespace

Result<MediaJobRecord> with_media_job_lease(const std::optional<MediaJobRecoveryLease>& lease,
                                            const std::function<Result<MediaJobRecord>()>& step,
                                            std::chrono::nanoseconds heartbeat) {
  if (!lease) return step();
  auto beat = std::make_shared<Heartbeat>(*lease, heartbeat);
  beat->arm();
  Result<MediaJobRecord> outcome = step();
  // A renewal that found the lease lost is the outcome: the step's writes were refused by then.
  if (std::optional<Error> lost = beat->stop()) outcome = fail(*lost);
  Status released = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    return wc::release_media_job_recovery_lease(db, lease);
  }();
  if (outcome && !released) return fail(released.error());
  return outcome;
}

Result<MediaJobRecord> poll_media_job_once(std::string_view job_id, bool respect_schedule) {
  // The poll's own reads and writes share one connection; the step and the lease frame open
  // theirs.
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::optional<MediaJobRecord> read, wc::get_media_job(db, job_id));
  if (!read) return fail("媒体任务不存在: {}", job_id);
  const MediaJobRecord job = std::move(*read);
  if (respect_schedule && scheduled_later(job)) return job;
  if (job.status == "ready" && storage::system_mode_is_read_only()) return job;
  if (job.status == "failed") return job;

  Result<MediaJobRecord> outcome = [&]() -> Result<MediaJobRecord> {
    NUVRA_TRY_LET(MediaJobRecoveryLease lease,
                  wc::claim_media_job_recovery_lease(db, job.id, job.record_version,
                                                     wc::kMediaJobLeaseSeconds));
    return with_media_job_lease(lease,
                                [&] { return media_lifecycle().advance_media_job(job, lease); });
  }();
  if (outcome) return reread_after_step(db, job.id);
  // Someone else holds the job, or it changed since the read: handled elsewhere.
  if (outcome.error().text() == "media_job_operation_busy_or_stale") {
    return reread_after_step(db, job.id);
  }
  const Timestamp now = nuvra::now();
  NUVRA_TRY_LET(auto receipt, wc::stop_polling_after_receipt_window(db, std::nullopt, job.id, now));
  if (receipt) return reread_after_step(db, job.id);
  NUVRA_TRY_LET(auto remote, wc::stop_polling_after_remote_window(db, std::nullopt, job.id, now));
  if (remote) return reread_after_step(db, job.id);
  return fail(outcome.error());
}

std::string remote_status_log_text(const std::optional<std::string>& remote_status) {
  return remote_status ? "Some(" + json::string_text(*remote_status) + ")" : "None";
}

void run_media_jobs_tick() {
  // Read-only mode pauses the worker before it opens the database.
  if (Status guard = storage::guard_read_only_write("media_job.worker"); !guard) {
    NUVRA_LOG_WARN(kMediaJobsLogTarget, "[MediaJobs] async worker paused by operations guard: {}",
                   guard.error());
    return;
  }
  const std::string now = wc::media_job_time_text(nuvra::now());
  auto jobs = due_jobs(now);
  if (!jobs) {
    NUVRA_LOG_WARN(kMediaJobsLogTarget, "[MediaJobs] async worker tick failed: {}", jobs.error());
    return;
  }
  if (jobs->empty()) return;
  NUVRA_LOG_INFO(kMediaJobsLogTarget, "[MediaJobs] async worker polling due media jobs count={}",
                 jobs->size());
  for (const MediaJobRecord& due : *jobs) {
    auto polled = poll_media_job_once(due.id, true);
    if (polled) {
      NUVRA_LOG_INFO(kMediaJobsLogTarget,
                     "[MediaJobs] poll completed job_id={} status={} remote_status={}", polled->id,
                     polled->status, remote_status_log_text(polled->remote_status));
      continue;
    }
    NUVRA_LOG_WARN(kMediaJobsLogTarget, "[MediaJobs] poll failed job_id={}: {}", due.id,
                   polled.error());
    // Its own outcome does not matter: a job gone or finished meanwhile changes nothing.
    auto db = storage::open_app_database();
    if (db) {
      (void)wc::record_media_job_poll_error(
          *db, std::nullopt, {due.id, polled.error().text(), kMediaJobPollRetrySeconds});
    }
  }
}

void start_media_jobs_worker() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  NUVRA_LOG_INFO(kMediaJobsLogTarget, "[MediaJobs] async worker started poll_interval_secs={}",
                 kMediaJobsPollInterval.count());
  (void)start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{"media_jobs.worker", kMediaJobsPollInterval,
                     [] {
                       run_media_jobs_tick();
                       return ok();
                     },
                     "[MediaJobs] async worker tick failed: ", std::chrono::nanoseconds::zero()});
}

}  // namespace nuvra::commands::capability_runtime
