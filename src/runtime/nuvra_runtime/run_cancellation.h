// The cancellation state of one prompt run, shared by the worker loop, the prompt thread, its
// output writer and its model calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/nuvra_runtime/managed_step_scope.h"

namespace nuvra::runtime::nuvra_runtime {

// Copies share one state. The lock guards `stop_requested` and `answered`; the change signal
// is what model calls wait on, so reading it takes no lock.
class RunCancellation {
 public:
  RunCancellation();

  // Under the lock: when the prompt has not been answered, sets stop_requested, publishes the
  // signal and returns true; otherwise changes nothing and returns false.
  bool cancel() const;
  bool is_cancel_requested() const;
  bool is_answered() const;
  bool is_stop_requested() const;
  // The change signal, for model calls that hold only a cancellation handle.
  CancellationHandle signal() const { return state_->signal; }

  // Blocks until cancel is requested or `timeout` passes; true when cancelled.
  bool wait_for_cancel(std::chrono::milliseconds timeout) const;

  // Runs `fn` while holding the lock; fn gets the two flags. The prompt writer checks, writes
  // and marks its final answer inside one such call, so it never races cancel().
  template <class F>
  auto with_lock(F&& fn) const {
    std::unique_lock lock(state_->mutex);
    return fn(state_->stop_requested, state_->answered);
  }

 private:
  struct State {
    std::mutex mutex;
    bool stop_requested = false;
    bool answered = false;
    std::condition_variable changed;
    CancellationHandle signal = std::make_shared<std::atomic<bool>>(false);
  };
  std::shared_ptr<State> state_;
};

}  // namespace nuvra::runtime::nuvra_runtime
