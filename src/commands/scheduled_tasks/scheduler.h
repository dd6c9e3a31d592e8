// The desktop's scheduler of scheduled tasks: a tick at once, then one every 30 s after the
// previous one ended; each tick asks the operations guard, claims up to 8 due tasks under the
// scheduler lock and runs them one after another through the run entry.
#pragma once

#include <chrono>

#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

inline constexpr std::chrono::seconds kSchedulerPollInterval{30};

// Starts the loop once per process on the shared runtime; later calls do nothing.
void start_task_scheduler();

// One tick of the loop; a failed claim is its error (the loop logs it and goes on).
Status run_task_scheduler_tick();

}  // namespace nuvra::commands::scheduled_tasks
