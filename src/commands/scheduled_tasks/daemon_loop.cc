// The daemon tick, its loop and its runtime.
#include "commands/scheduled_tasks/daemon_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "commands/scheduled_tasks/background_workers.h"
#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/work_pack_slots.h"
#include "domain/workflow/workflow_runner.h"
#include "platform/file_handle.h"
#include "platform/folder_watch.h"
#include "platform/process.h"
#include "storage/data_root_guard.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;
constexpr std::string_view kDaemonLoopLog = "nuvra::commands::scheduled_tasks::daemon_loop";
constexpr std::string_view kDesktopLog = "nuvra_desktop";
// How often a pause looks whether the data directory is still there.
constexpr std::chrono::seconds kDataDirLook{1};
// How long a loop woken by its data directory's removal may take to end the process.
constexpr std::chrono::seconds kDaemonStopGrace{5};

// The folder's identity: a folder made again at the same path is another one.
std::optional<platform::FileIdentity> folder_identity(const std::filesystem::path& folder) {
  auto handle = platform::FileHandle::open_directory(folder);
  if (!handle) return std::nullopt;
  auto identity = handle->identity();
  if (!identity) return std::nullopt;
  return *identity;
}

// A daemon outlives no uninstall: once its data directory is gone, being removed (its app.db
// went) or another folder stands in its place, it stops rather than work on or make a new,
// empty one there, and takes its own task entry with it.
class DataDirWatch {
 public:
  explicit DataDirWatch(std::filesystem::path folder)
      : folder_(std::move(folder)),
        app_db_(storage_plane::app_db_path()),
        identity_(folder_identity(folder_)),
        task_name_(desktop_lifecycle::scheduled_task_daemon_name(folder_)) {}
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& app_db() const { return app_db_; }
  Status present() const {
    if (identity_ && folder_identity(folder_) == identity_ && storage::check_data_root(app_db_)) {
      return ok();
    }
    return gone();
  }
  // The line, the task entry, and the error the loop ends with. The first caller says and
  // deletes; any other waits until that is done, so no caller ends the process before the task
  // is gone.
  Status gone() const {
    std::call_once(said_, [this] {
      NUVRA_LOG_WARN(kDaemonLoopLog,
                     "[ScheduledTasks] OS daemon stopped: data directory {} is gone",
                     folder_.string());
      // A folder made again at the path is another data directory, and the task of the path
      // is now its own: the daemon of the removed one leaves it.
      if (const auto now = folder_identity(folder_); now && now != identity_) {
        NUVRA_LOG_INFO(kDaemonLoopLog,
                       "[ScheduledTasks] task {} kept: another data directory stands at {}",
                       task_name_, folder_.string());
        return;
      }
      if (auto deleted = desktop_lifecycle::delete_scheduled_task_daemon_task(task_name_);
          !deleted) {
        NUVRA_LOG_WARN(kDaemonLoopLog, "[ScheduledTasks] task {} not deleted: {}", task_name_,
                       deleted.error());
      }
    });
    return fail("scheduled_task_daemon_data_dir_missing: the data directory {} is gone",
                folder_.string());
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path app_db_;
  std::optional<platform::FileIdentity> identity_;
  std::string task_name_;
  mutable std::once_flag said_;
};

// The folder as the daemon first found it; made once, kept for the process.
const DataDirWatch& held_data_dir() {
  static const auto* held = [] {
    auto* watch = new DataDirWatch(storage_plane::data_dir());
    // Neither the start-up steps, the ticks nor the workers may bring the removed folder back,
    // nor make a file in it once its app.db is gone.
    storage::never_recreate_data_root(watch->folder(), watch->app_db());
    return watch;
  }();
  return *held;
}

// The loop's pauses, which the removal's notice cuts short.
struct LoopWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool removed = false;
};

LoopWake& loop_wake() {
  static auto* wake = new LoopWake();
  return *wake;
}

// Up to `length`, or until the removal is noticed.
void pause_loop(std::chrono::seconds length) {
  LoopWake& wake = loop_wake();
  std::unique_lock lock(wake.mutex);
  wake.cv.wait_for(lock, length, [&wake] { return wake.removed; });
}

// The removal, as it happens, wakes the loop, which ends the daemon the usual way once its
// pause is cut short. A tick may run for minutes, and every write meanwhile could land in the
// folder being removed: a loop that has not ended the process within the grace is cut off. The
// task is deleted and every log line written (each is flushed) before either.
void stop_when_data_dir_goes(const DataDirWatch& data_dir) {
  Status watched =
      platform::watch_folder_removal(data_dir.folder(), data_dir.app_db(), [&data_dir] {
        (void)data_dir.gone();
        LoopWake& wake = loop_wake();
        {
          std::lock_guard lock(wake.mutex);
          wake.removed = true;
        }
        wake.cv.notify_all();
        std::this_thread::sleep_for(kDaemonStopGrace);
        NUVRA_LOG_WARN(kDaemonLoopLog,
                       "[ScheduledTasks] OS daemon cut off: a tick still ran {} s after its data "
                       "directory went",
                       kDaemonStopGrace.count());
        std::_Exit(kDaemonDataDirGoneExit);
      });
  if (!watched) {
    NUVRA_LOG_WARN(kDaemonLoopLog, "[ScheduledTasks] data directory not watched: {}",
                   watched.error());
  }
}

}  // namespace

Status hold_daemon_data_dir() { return held_data_dir().present(); }

Result<std::uint32_t> run_scheduled_task_daemon_tick(std::uint32_t limit) {
  if (Status allowed = storage::guard_read_only_write("scheduled_task.daemon"); !allowed) {
    NUVRA_LOG_WARN(kScheduledTasksLog, "[ScheduledTasks] OS daemon paused by operations guard: {}",
                   allowed.error());
    return 0u;
  }
  const std::string owner = fmt::format("os-daemon:{}", platform::current_process_id());
  NUVRA_TRY_LET(std::vector<st::ScheduledTask> claimed,
                st::acquire_scheduler_lock(std::clamp<std::uint32_t>(limit, 1, 20), owner,
                                           st::kSchedulerLockSeconds));
  if (!claimed.empty()) {
    NUVRA_LOG_INFO(kScheduledTasksLog, "[ScheduledTasks] OS daemon executing due tasks count={}",
                   claimed.size());
  }
  std::uint32_t executed = 0;
  for (const st::ScheduledTask& task : claimed) {
    NUVRA_TRY_LET(bool deferred, st::defer_overlapping_work_pack_slot(task, true));
    if (deferred) continue;
    auto run = run_scheduled_task(
        ScheduledRunRequest{task, "scheduled", "scheduled_task.daemon_run", std::nullopt, true});
    if (!run && run.error().code() == st::kScheduledTaskNotActive) {
      NUVRA_LOG_INFO(kScheduledTasksLog, "[ScheduledTasks] OS daemon claimed task not started: {}",
                     run.error());
      continue;
    }
    if (!run) {
      NUVRA_LOG_WARN(kScheduledTasksLog,
                     "[ScheduledTasks] OS daemon task execution failed task_id={}: {}", task.id,
                     run.error());
      continue;
    }
    ++executed;
    NUVRA_LOG_INFO(kScheduledTasksLog,
                   "[ScheduledTasks] OS daemon task completed task_id={} run_id={} status={}",
                   task.id, run->id, run->status);
  }
  return executed;
}

Status run_scheduled_task_daemon_loop(bool run_once, std::chrono::seconds poll_interval) {
  if (run_once) {
    NUVRA_TRY_LET(std::uint32_t count, run_scheduled_task_daemon_tick(kDaemonTickLimit));
    NUVRA_LOG_INFO(kDesktopLog, "[ScheduledTasks] one-shot daemon executed {} tasks", count);
    return ok();
  }
  const DataDirWatch& data_dir = held_data_dir();
  NUVRA_TRY(data_dir.present());
  stop_when_data_dir_goes(data_dir);
  // The removal may have begun before the watch did.
  NUVRA_TRY(data_dir.present());
  NUVRA_LOG_INFO(kDaemonLoopLog, "[ScheduledTasks] OS daemon loop started poll_interval_secs={}",
                 poll_interval.count());
  if (Status runner = domain::workflow::start_workflow_runner(); !runner) {
    NUVRA_LOG_WARN(kDaemonLoopLog, "[ScheduledTasks] workflow runner failed to start: {}",
                   runner.error());
  }
  start_settle_worker_once();
  start_personal_followup_worker_once();
  while (true) {
    NUVRA_TRY(data_dir.present());
    if (auto tick = run_scheduled_task_daemon_tick(kDaemonTickLimit); !tick) {
      NUVRA_LOG_WARN(kDaemonLoopLog, "[ScheduledTasks] OS daemon tick failed: {}", tick.error());
    }
    for (auto slept = std::chrono::seconds::zero(); slept < poll_interval; slept += kDataDirLook) {
      NUVRA_TRY(data_dir.present());
      pause_loop(std::min<std::chrono::seconds>(kDataDirLook, poll_interval - slept));
    }
  }
}

Status run_scheduled_task_daemon(bool run_once, std::chrono::seconds poll_interval) {
  runtime::Runtime daemon_runtime(
      runtime::RuntimeOptions{.worker_threads = 2, .thread_name = "nuvra-scheduled-tasks"});
  daemon_runtime.start();
  std::promise<Status> finished;
  std::future<Status> result = finished.get_future();
  const bool spawned = daemon_runtime.spawn(
      "scheduled_task.daemon_loop", [&finished, run_once, poll_interval]() mutable {
        try {
          finished.set_value(run_scheduled_task_daemon_loop(run_once, poll_interval));
        } catch (const std::exception& e) {
          finished.set_value(fail("scheduled_task.daemon_loop_worker_failed: {}", e.what()));
        }
      });
  if (!spawned) return fail("创建计划任务 daemon runtime 失败: the runtime refused the loop");
  Status outcome = result.get();
  daemon_runtime.stop();
  return outcome;
}

}  // namespace nuvra::commands::scheduled_tasks
