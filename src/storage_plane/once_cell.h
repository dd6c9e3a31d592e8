// A value computed once per process on first use, even when several threads ask at once;
// later readers see it without taking the lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace nuvra::storage_plane {

template <class T>
class OnceCell {
 public:
  template <class Init>
  const T& get_or_init(Init&& init) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(init());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Tests only: no other thread may be reading the cell.
  void reset_for_testing() {
    std::lock_guard lock(mutex_);
    ready_.store(false, std::memory_order_release);
    value_.reset();
  }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace nuvra::storage_plane
