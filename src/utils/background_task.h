// Long-lived tasks: each sleeps for its interval, runs one tick on the blocking pool, logs a
// failed tick and goes on, until the runtime stops. A task name starts once per runtime.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/runtime.h"

namespace nuvra {

struct BackgroundTask {
  // Also the label of each tick on the blocking pool.
  std::string name;
  std::chrono::nanoseconds interval{};
  // Never called twice at once: the next sleep starts when a tick has ended.
  std::function<Status()> tick;
  // A failed tick is logged as a warning: this text, then the error. Empty gives
  // "<name> tick failed: ".
  std::string failure_prefix;
  // The sleep before the first tick, when it differs from the interval.
  std::optional<std::chrono::nanoseconds> first_delay = std::nullopt;
};

// Starts the task unless a task of the same name was started on this runtime before; returns
// whether this call started it. A task with no tick or a zero interval is refused (false).
bool start_background_task_once(runtime::Runtime& runtime, BackgroundTask task);

// On the process's runtime.
inline bool start_background_task_once(std::string_view name, std::chrono::nanoseconds interval,
                                       std::function<Status()> tick,
                                       std::string failure_prefix = {}) {
  return start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{std::string(name), interval, std::move(tick), std::move(failure_prefix)});
}

// A watch of one subject, in the same loop: sleeps for `interval`, runs `step` on the blocking
// pool, and goes on until `step` returns false or the runtime stops. Not claimed by name, so
// watches of several subjects may run at once; like a task, none outlives the runtime's stop.
void repeat_until_done(runtime::Runtime& runtime, std::string label,
                       std::chrono::nanoseconds interval, std::function<bool()> step);

}  // namespace nuvra
