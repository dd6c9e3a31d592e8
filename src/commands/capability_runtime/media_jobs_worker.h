// The media job worker: one task per process follows the due jobs every 15 s, moving each one
// life-cycle step under its recovery lease; a failed step records the poll error unless the
// job's receipt or remote window ran out. Also the lease heartbeat around a step and the
// life-cycle step the worker hands each job to.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::string_view kMediaJobsLogTarget = "nuvra::commands::capability_runtime";
inline constexpr std::chrono::seconds kMediaJobsPollInterval{15};
inline constexpr std::uint32_t kMediaJobsPerTick = 8;
inline constexpr std::chrono::seconds kMediaJobLeaseHeartbeat{20};
inline constexpr std::int64_t kMediaJobPollRetrySeconds = 60;

// The media life cycle's step of one job: the lifecycle poll (a ready job's result restored).
// Tests install their own.
class MediaLifecycle {
 public:
  virtual ~MediaLifecycle() = default;
  virtual Result<domain::workflow_capabilities::MediaJobRecord> advance_media_job(
      const domain::workflow_capabilities::MediaJobRecord& job,
      const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease) const;
};
const MediaLifecycle& media_lifecycle();
// Null restores the default; the replacement must outlive its use.
void install_media_lifecycle(const MediaLifecycle* lifecycle);

// Runs the step while a heartbeat renews the lease for 90 s every `heartbeat`, then releases
// the lease whatever happened. A lost renewal is the outcome (the step's own writes are refused
// by then, so the step is waited for rather than dropped); a failed release replaces only a
// success. Without a lease the step runs alone.
Result<domain::workflow_capabilities::MediaJobRecord> with_media_job_lease(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const std::function<Result<domain::workflow_capabilities::MediaJobRecord>()>& step,
    std::chrono::nanoseconds heartbeat = kMediaJobLeaseHeartbeat);

// One step of one job and its record as read afterwards. A job held elsewhere (busy or stale)
// is not an error; a failed step first lets the store stop a job past its windows.
Result<domain::workflow_capabilities::MediaJobRecord> poll_media_job_once(std::string_view job_id,
                                                                          bool respect_schedule);

// One tick: the read-only guard, the due images then videos (8 at most), each polled in turn.
// Failures are logged, not returned.
void run_media_jobs_tick();

// Starts the worker at most once per process; the first tick runs at once.
void start_media_jobs_worker();

// "None", or "Some(\"...\")" with the text escaped as a JSON string, as the log lines show it.
std::string remote_status_log_text(const std::optional<std::string>& remote_status);

}  // namespace nuvra::commands::capability_runtime
