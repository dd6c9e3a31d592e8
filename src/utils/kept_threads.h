// KeptThreads: the threads one owner starts instead of detaching them, each joined once a later
// start finds it ended, and the rest at the owner's end, so none runs on into the exit.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nuvra {

class KeptThreads {
 public:
  KeptThreads() = default;
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
  ~KeptThreads() { close_and_join(); }

  // Starts `body` on a kept thread, and joins the kept ones that have ended. False, and nothing
  // started, once the list is closed. The thread is made under the list's lock, so a join of the
  // whole list never misses it. Throws std::system_error as std::thread does.
  bool start(std::function<void()> body) {
    std::vector<Kept> finished;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      finished = take_ended();
      auto ended = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([body = std::move(body), ended] {
        body();
        ended->store(true);
      });
      threads_.push_back(Kept{std::move(thread), std::move(ended)});
    }
    for (Kept& t : finished) t.thread.join();
    return true;
  }

  // Joins the kept threads that have ended; the others stay kept.
  void join_ended() {
    std::vector<Kept> finished;
    {
      std::lock_guard lock(mutex_);
      finished = take_ended();
    }
    for (Kept& t : finished) t.thread.join();
  }

  // Joins every kept thread, those started meanwhile too, then closes the list: nothing starts
  // after it. `while_waiting`, when given, is called over and over while a thread has not yet
  // ended (for an owner that must serve what its threads wait for). The caller's own thread,
  // should it be kept, stays kept: it cannot join itself.
  void close_and_join(const std::function<void()>& while_waiting = {}) {
    join_every(true, while_waiting);
  }

  // As close_and_join, but the list stays open: for an owner whose threads all end at a stop
  // it may start again from (a later start is taken at once).
  void join_all() { join_every(false, {}); }

  // Joins the kept threads that end within `limit` (the caller's own excepted); those still
  // running then stay kept, and the list stays open. True when none is left running. For an
  // exit whose threads end with its stop but must not hold it up should one not.
  bool join_ended_within(std::chrono::milliseconds limit) {
    const auto self = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      join_ended();
      {
        std::lock_guard lock(mutex_);
        const bool left = std::any_of(threads_.begin(), threads_.end(),
                                      [&](const Kept& t) { return t.thread.get_id() != self; });
        if (!left) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A closed list takes threads again (an owner that starts once more, as tests do).
  void reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

 private:
  struct Kept {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void join_every(bool close, const std::function<void()>& while_waiting) {
    const auto self = std::this_thread::get_id();
    while (true) {
      std::vector<Kept> joining;
      {
        std::lock_guard lock(mutex_);
        auto own = std::partition(threads_.begin(), threads_.end(),
                                  [&](const Kept& t) { return t.thread.get_id() == self; });
        std::move(own, threads_.end(), std::back_inserter(joining));
        threads_.erase(own, threads_.end());
        if (joining.empty()) {
          if (close) closed_ = true;
          return;
        }
      }
      for (Kept& t : joining) {
        if (while_waiting) {
          while (!t.ended->load()) while_waiting();
        }
        t.thread.join();
      }
    }
  }

  // Under the lock: the ended threads, out of the list, to be joined outside it.
  std::vector<Kept> take_ended() {
    auto running = std::partition(threads_.begin(), threads_.end(),
                                  [](const Kept& t) { return !t.ended->load(); });
    std::vector<Kept> ended(std::make_move_iterator(running),
                            std::make_move_iterator(threads_.end()));
    threads_.erase(running, threads_.end());
    return ended;
  }

  std::mutex mutex_;
  std::vector<Kept> threads_;
  bool closed_ = false;
};

}  // namespace nuvra
