/*
 * The two halves of one update. The first raises the shared in-progress flag and stops the
 * helpers; the second runs the installer and, if that call returns, undoes both. A second flag
 * carries from one to the other whether the scheduler daemon must be registered again.
 */
#include "desktop_lifecycle/update_helpers.h"

#include <atomic>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "desktop_lifecycle/work_bar.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

}  // namespace

std::atomic<bool>& scheduler_daemon_stopped_for_update() {
  static std::atomic<bool> flag{false};
  return flag;
}

void prepare_for_update_install() {
  // Raised before the stops, so that a start asked for meanwhile is refused instead of replacing a
  // helper just ended.
  update_install_in_progress().store(true);
  stop_owned_manager_service();
  stop_work_bar_for_update();
  if (stop_scheduled_task_daemon().supported) scheduler_daemon_stopped_for_update().store(true);
}

Status finish_update_install(const UpdaterInstall& install) {
  std::optional<Status> returned =
      install ? install() : std::optional<Status>(fail("no updater install operation"));
  // The program ends with the installer: nothing may start again meanwhile.
  if (!returned) return ok();
  Status result = std::move(*returned);
  // A failed registration is only logged, so the caller still gets the install's own result.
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
