/*
 * Keeps one holder at a time and queues the others as start functions. A release hands the lock
 * straight to the first waiter, so `held_` stays true until the queue is empty.
 */
#include "desktop_lifecycle/lifecycle_lock.h"

namespace nuvra::desktop_lifecycle {

bool LifecycleLock::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void LifecycleLock::acquire(std::function<void()> start) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiting_.push_back(std::move(start));
      return;
    }
    held_ = true;
  }
  // Called with the mutex let go, or a start that reached `release` on this thread would deadlock.
  start();
}

void LifecycleLock::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the next waiter: nobody can slip in between.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();
}

LifecycleLock& wake_lock() {
  static LifecycleLock lock;
  return lock;
}

LifecycleLock& settings_lock() {
  static LifecycleLock lock;
  return lock;
}

}  // namespace nuvra::desktop_lifecycle
