// A queue between one producing thread and one consuming thread, with a closed state: the
// consumer drains what is left after the producer closed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace nuvra {

template <class T>
class ClosableQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  enum class Wait { kItem, kClosed, kStalled };
  // An item, the end (closed and drained), or a stall when `timeout` passes first.
  Wait pop(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) {
      return Wait::kStalled;
    }
    return take(out);
  }
  // The next item, or nothing once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    T out;
    if (take(out) == Wait::kClosed) return std::nullopt;
    return out;
  }

 private:
  Wait take(T& out) {
    if (items_.empty()) return Wait::kClosed;
    out = std::move(items_.front());
    items_.pop_front();
    return Wait::kItem;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace nuvra
