// The long-lived task loop: a timer for the sleep, the blocking pool for the tick.
#include "utils/background_task.h"

#include <memory>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "utils/blocking.h"

namespace nuvra {
namespace {

class TaskLoop : public std::enable_shared_from_this<TaskLoop> {
 public:
  TaskLoop(runtime::Runtime& runtime, BackgroundTask task, std::shared_ptr<bool> over = nullptr)
      : runtime_(runtime), task_(std::move(task)), over_(std::move(over)) {
    if (task_.failure_prefix.empty()) {
      task_.failure_prefix = fmt::format("{} tick failed: ", task_.name);
    }
  }

  // When the runtime is stopping the timer is refused and the loop's last reference goes.
  void sleep_then_tick() {
    const auto pause = std::exchange(task_.first_delay, std::nullopt).value_or(task_.interval);
    runtime_.run_after(pause, [self = shared_from_this()] { self->tick(); });
  }

 private:
  void tick() {
    // Written on the blocking thread before the completion runs on that same thread; stays
    // false when the job was dropped.
    auto ran = std::make_shared<bool>(false);
    run_blocking(
        runtime_, task_.name,
        [self = shared_from_this(), ran] {
          *ran = true;
          return self->task_.tick();
        },
        [self = shared_from_this(), ran](Status status) {
          // A tick dropped because the runtime is stopping is the expected end, not a fault.
          if (!*ran && !self->runtime_.running()) return;
          if (!status) {
            spdlog::warn("{}{}", self->task_.failure_prefix, status.error().text());
          }
          if (self->over_ && *self->over_) return;
          self->sleep_then_tick();
        });
  }

  runtime::Runtime& runtime_;
  BackgroundTask task_;
  // Set by a watch's last step (on the blocking thread that then runs the completion).
  std::shared_ptr<bool> over_;
};

}  // namespace

bool start_background_task_once(runtime::Runtime& runtime, BackgroundTask task) {
  // A zero interval would make the loop spin on the blocking pool.
  if (!task.tick || task.interval <= std::chrono::nanoseconds::zero()) {
    spdlog::error("background task {} not started: it needs a tick and a positive interval",
                  task.name);
    return false;
  }
  if (!runtime.claim_task_name(task.name)) {
    spdlog::debug("background task {} is already running", task.name);
    return false;
  }
  std::make_shared<TaskLoop>(runtime, std::move(task))->sleep_then_tick();
  return true;
}

void repeat_until_done(runtime::Runtime& runtime, std::string label,
                       std::chrono::nanoseconds interval, std::function<bool()> step) {
  if (!step || interval <= std::chrono::nanoseconds::zero()) {
    spdlog::error("watch {} not started: it needs a step and a positive interval", label);
    return;
  }
  auto over = std::make_shared<bool>(false);
  BackgroundTask task{std::move(label), interval, [step = std::move(step), over] {
                        if (!step()) *over = true;
                        return ok();
                      }};
  std::make_shared<TaskLoop>(runtime, std::move(task), std::move(over))->sleep_then_tick();
}

}  // namespace nuvra
