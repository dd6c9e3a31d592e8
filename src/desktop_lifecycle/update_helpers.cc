#include "desktop_lifecycle/update_helpers.h"

#include <atomic>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "desktop_lifecycle/work_bar.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";
constexpr std::string_view kNoOsDaemon =
    "scheduled tasks run in the app-owned loop; this build registers no OS scheduled task daemon";

}  // namespace

ScheduledTaskDaemonStatus app_process_daemon_status(std::string_view detail) {
  return ScheduledTaskDaemonStatus{.method = "app_process", .detail = std::string(detail)};
}

Result<ScheduledTaskDaemonStatus> ensure_scheduled_task_daemon() {
  return app_process_daemon_status(kNoOsDaemon);
}

ScheduledTaskDaemonStatus stop_scheduled_task_daemon() {
  return app_process_daemon_status(kNoOsDaemon);
}

std::atomic<bool>& scheduler_daemon_stopped_for_update() {
  static std::atomic<bool> flag{false};
  return flag;
}

void prepare_for_update_install() {
  update_install_in_progress().store(true);
  stop_owned_manager_service();
  stop_work_bar_for_update();
  if (stop_scheduled_task_daemon().os_daemon) scheduler_daemon_stopped_for_update().store(true);
}

Status finish_update_install(const std::function<Status()>& install) {
  Status result = install ? install() : Status(fail("no updater install operation"));
  if (scheduler_daemon_stopped_for_update().exchange(false)) {
    if (auto restarted = ensure_scheduled_task_daemon(); !restarted) {
      NUVRA_LOG_WARN(kLog, "[AppUpdate] could not restart the scheduler daemon: {}",
                     restarted.error());
    }
  }
  update_install_in_progress().store(false);
  return result;
}

}  // namespace nuvra::desktop_lifecycle
