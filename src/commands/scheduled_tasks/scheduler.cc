// The scheduler loop.
#include "commands/scheduled_tasks/scheduler.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/work_pack_slots.h"
#include "storage/read_only_guard.h"
#include "utils/background_task.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;

// The poll interval; process tests shorten it with NUVRA_SCHEDULED_TASK_POLL_INTERVAL_MS
// (100 ms at the least), so a slot comes due within a test's patience.
std::chrono::nanoseconds poll_interval() {
  if (const char* text = std::getenv("NUVRA_SCHEDULED_TASK_POLL_INTERVAL_MS")) {
    // Text that is no number, or a number below 100, falls through to the default; 50 is ignored,
    // not raised to 100.
    if (auto ms = parse_decimal_u32(text); ms && *ms >= 100) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kSchedulerPollInterval;
}

std::atomic<bool>& scheduler_started() {
  static std::atomic<bool> started{false};
  return started;
}

}  // namespace

// Claims the due tasks under a lock and runs them one after another on the calling thread, so a
// long run delays the tasks behind it.
Status run_task_scheduler_tick() {
  // Asked before claiming, so a read-only pass takes no locks. It ends as ok, since a pause is no
  // failure of the tick.
  if (Status allowed = storage::guard_read_only_write("scheduled_task.scheduler"); !allowed) {
    NUVRA_LOG_WARN(kScheduledTasksLog, "[ScheduledTasks] scheduler paused by operations guard: {}",
                   allowed.error());
    return ok();
  }
  auto claimed = st::acquire_scheduler_lock(st::kDesktopClaimLimit, st::desktop_scheduler_owner(),
                                            st::kSchedulerLockSeconds);
  if (!claimed) return fail(claimed.error());
  if (claimed->empty()) return ok();
  NUVRA_LOG_INFO(kScheduledTasksLog, "[ScheduledTasks] executing due tasks count={}",
                 claimed->size());
  for (const st::ScheduledTask& task : *claimed) {
    // A failed overlap check ends the tick: the tasks not yet run keep their locks until they
    // lapse or this process is gone.
    NUVRA_TRY_LET(bool deferred, st::defer_overlapping_work_pack_slot(task, true));
    if (deferred) continue;
    auto run = run_scheduled_task(
        ScheduledRunRequest{task, "scheduled", "scheduled_task.run", std::nullopt, true});
    // An error from one task is logged and the loop goes on to the next. A task that is no longer
    // active is an expected case, for instance when it was paused after the claim, and is logged
    // as information.
    if (!run && run.error().code() == st::kScheduledTaskNotActive) {
      NUVRA_LOG_INFO(kScheduledTasksLog, "[ScheduledTasks] claimed task not started: {}",
                     run.error());
    } else if (!run) {
      NUVRA_LOG_WARN(kScheduledTasksLog, "[ScheduledTasks] task execution failed task_id={}: {}",
                     task.id, run.error());
    }
  }
  return ok();
}

void start_task_scheduler() {
  // exchange returns the earlier value, so of several callers, even at the same time, one gets
  // past this line.
  if (scheduler_started().exchange(true)) return;
  // Read once at the start; a later change of the variable has no effect on the running loop.
  const std::chrono::nanoseconds interval = poll_interval();
  NUVRA_LOG_INFO(kScheduledTasksLog, "[ScheduledTasks] scheduler started poll_interval_secs={}",
                 std::chrono::duration_cast<std::chrono::seconds>(kSchedulerPollInterval).count());
  start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{"scheduled_task.scheduler", interval, run_task_scheduler_tick,
                     "[ScheduledTasks] scheduler tick failed: ", std::chrono::nanoseconds(0)});
}

}  // namespace nuvra::commands::scheduled_tasks
