// The two process-wide lifecycle locks (every wake holds one, every change of the background
// settings the other): single holders whose waiters occupy no thread and are served in the
// order they arrived, each holder's body running on the blocking pool.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "utils/blocking.h"

namespace nuvra::desktop_lifecycle {

class LifecycleLock {
 public:
  // Queues `fn` behind the earlier holders; once the lock is its, `fn` runs on the blocking
  // pool under `label` (run_blocking), `done` gets the result, and only then is the lock
  // handed to the next waiter. Returns at once.
  template <class F, class Done>
  void run(std::string_view label, F fn, Done done) {
    // Shared, so the queued start stays copyable whatever the closures hold.
    auto held = std::make_shared<Held<F, Done>>(std::string(label), std::move(fn), std::move(done));
    acquire([this, held] {
      run_blocking(held->label, std::move(held->fn), [this, held](BlockingResult<F> result) {
        held->done(std::move(result));
        release();
      });
    });
  }

  // Waits on the calling thread (never the main thread, never a pool job) for `fn` to have
  // run under the lock; its result.
  template <class F>
  BlockingResult<F> run_wait(std::string_view label, F fn) {
    std::promise<BlockingResult<F>> promise;
    auto future = promise.get_future();
    run(label, std::move(fn), [promise = std::move(promise)](BlockingResult<F> r) mutable {
      promise.set_value(std::move(r));
    });
    return future.get();
  }

  // Whether a holder is running now (for tests and the health of the lock).
  bool held() const;

 private:
  template <class F, class Done>
  struct Held {
    Held(std::string l, F f, Done d) : label(std::move(l)), fn(std::move(f)), done(std::move(d)) {}
    std::string label;
    F fn;
    Done done;
  };

  void acquire(std::function<void()> start);
  void release();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  bool held_ = false;
};

// Held by every wake (background wakes and the wake commands).
LifecycleLock& wake_lock();
// Held by every settings change (tray toggles and the settings commands).
LifecycleLock& settings_lock();

}  // namespace nuvra::desktop_lifecycle
