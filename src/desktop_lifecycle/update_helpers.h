// The helpers the desktop owns must not run while an application update installs: the stop
// right before the installer takes over, and the resume when the install call returns. And the
// scheduled-task daemon's status as the update sees it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

// ScheduledTaskDaemonStatus: "app_process" (the running program's own loop) or
// "windows_scheduled_task" (an operating-system task).
struct ScheduledTaskDaemonStatus {
  std::string method;
  std::string detail;
  bool os_daemon = false;
  bool registered = false;
  bool started = false;
  bool repaired = false;
};

ScheduledTaskDaemonStatus app_process_daemon_status(std::string_view detail);

// The scheduled-task daemon is not registered with an operating-system scheduler in this
// build: both answer the program's own loop, so an update never stops or restarts one.
Result<ScheduledTaskDaemonStatus> ensure_scheduled_task_daemon();
ScheduledTaskDaemonStatus stop_scheduled_task_daemon();

std::atomic<bool>& scheduler_daemon_stopped_for_update();

// Sets `update_install_in_progress` (and leaves it set), stops the owned manager service and
// the work bar (without "quit"), and the scheduled-task daemon. Never fails.
void prepare_for_update_install();

// Runs the updater's install (which calls prepare_for_update_install through its before-exit
// hook and normally ends the process). When it returns, whatever its result: re-registers a
// daemon that was stopped for the update, clears the flag, and hands the result back.
Status finish_update_install(const std::function<Status()>& install);

}  // namespace nuvra::desktop_lifecycle
