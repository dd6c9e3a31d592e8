// The scheduled-task daemon: due tasks run without a window, claimed under the scheduler lock
// as "os-daemon:<pid>" beside the desktop's scheduler and other daemons. One tick, the loop of
// ticks, and the runner both programs use for their head-less daemon modes.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

inline constexpr std::uint32_t kDaemonTickLimit = 8;
inline constexpr std::chrono::seconds kDaemonPollInterval{30};
// The exit status of a daemon that its data directory's removal cut off inside a tick.
inline constexpr int kDaemonDataDirGoneExit = 1;

// The guard, the claim of up to `limit` (1..20) due tasks for 7,200 s, and each task through
// the run entry in turn: the number of tasks whose execution returned a run.
Result<std::uint32_t> run_scheduled_task_daemon_tick(std::uint32_t limit);

// The daemon's data directory as the process found it, held from the first call on: nothing
// makes it again once it is gone, no database below it is created and no file is made in it
// once its app.db is gone; this and every later call answer
// "scheduled_task_daemon_data_dir_missing: ..." once the folder is gone, is being removed (its
// app.db went) or another stands in its place, and the first such answer deletes the folder's
// Task Scheduler task, unless another folder now stands at the path (the task is then that
// one's). A program's daemon mode calls it before any start-up step touches the folder.
Status hold_daemon_data_dir();

// With `run_once` one tick and its line; otherwise the three workers and a tick every
// `poll_interval` after the previous one ended, until the data directory is gone
// ("scheduled_task_daemon_data_dir_missing: ..."); nothing recreates it meanwhile. The folder's
// removal, seen as it happens, cuts the pause short, so the loop returns at once between ticks;
// a tick that has not let it return within a few seconds ends the process with
// kDaemonDataDirGoneExit, its task deleted first.
Status run_scheduled_task_daemon_loop(bool run_once,
                                      std::chrono::seconds poll_interval = kDaemonPollInterval);

// The loop on a runtime of its own whose threads are named "nuvra-scheduled-tasks"; returns
// when the loop does, with its result.
Status run_scheduled_task_daemon(bool run_once,
                                 std::chrono::seconds poll_interval = kDaemonPollInterval);

}  // namespace nuvra::commands::scheduled_tasks
