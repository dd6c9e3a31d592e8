// The scheduled-task daemon as an operating-system task: each data directory has its own task,
// which runs this very program with "--nuvra-scheduled-tasks-daemon" from a start script in
// that directory.
// Registered, refreshed and started at every desktop start and by `daemon-repair`, disabled and
// ended before an update and by `daemon-stop`; packaged and portable installations have none.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tool_launch/task_scheduler_daemon.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kScheduledTaskDaemonName = "\\Nuvra\\ScheduledTasks";
// The task of `data_dir`: kScheduledTaskDaemonName for the profile's data directory, and
// kScheduledTaskDaemonName + "-" + 16 hex digits of the SHA-256 of its identity for any other.
// One task for every data directory would run only the last one registered at the next logon
// and let a status or stop of one directory answer for another's daemon.
std::string scheduled_task_daemon_name(const std::filesystem::path& data_dir);

inline constexpr std::string_view kScheduledTaskDaemonFlag = "--nuvra-scheduled-tasks-daemon";
// The daemon's standard output and error, in the observability folder's "logs".
inline constexpr std::string_view kScheduledTaskDaemonLog = "scheduled-tasks-daemon.log";
inline constexpr std::string_view kScheduledTaskDaemonErrLog = "scheduled-tasks-daemon.err.log";

// One record for every daemon operation here; `supported` is the status's os_daemon and
// `installed` its registered.
using ScheduledTaskDaemonStatus = tool_launch::DaemonReport;

// The "app_process" form, every flag false.
ScheduledTaskDaemonStatus app_process_daemon_status(std::string_view detail);

// Packaged and portable installations answer "app_process"; otherwise the registration with a
// start.
Result<ScheduledTaskDaemonStatus> ensure_scheduled_task_daemon();
Result<ScheduledTaskDaemonStatus> register_scheduled_task_daemon(bool start);
// Never fails.
ScheduledTaskDaemonStatus stop_scheduled_task_daemon();
// Deletes the task named `task_name` (schtasks /Delete /F): the task of a data directory that
// is gone. Packaged and portable installations have none; the outcome is the detail, or the
// error text.
Result<std::string> delete_scheduled_task_daemon_task(std::string_view task_name);

// The operations below act on the task of the current data directory.
// What the Task Scheduler says of the task: installed when /Query knows it, started when its
// status reads "running" (ASCII case ignored) or "正在运行"; a failed query is the detail.
ScheduledTaskDaemonStatus query_scheduled_task_daemon_status();

// The start-up's line for the outcome of ensure_scheduled_task_daemon.
void log_scheduled_task_daemon_startup(const Result<ScheduledTaskDaemonStatus>& outcome);

}  // namespace nuvra::desktop_lifecycle
