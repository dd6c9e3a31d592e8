// The process-wide runtime: a Boost.Asio io_context on a pool of threads, and a blocking pool
// of our own whose threads start on demand and whose queued jobs can be cancelled at stop.
#include "utils/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/text.h"

namespace nuvra::runtime {
namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> g_next_task_id{1};

// The runtime whose thread this is; lets stop() avoid joining the thread it runs on.
thread_local const void* t_owner = nullptr;

// What a thrown value says, when it says anything.
std::optional<std::string> current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    if (s != nullptr) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

// The message quoted with escapes for quotes, backslashes and control characters, so a
// message can never break out of its quotes or the line it is logged on.
std::string quote_escaped(std::string_view message) {
  const std::string text = utf8_lossy(message);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080..U+009F).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::uint64_t next_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_relaxed); }

std::string panicked_text(std::uint64_t id, std::optional<std::string_view> message) {
  if (!message) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, quote_escaped(*message));
}

std::string cancelled_text(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

// ---- timers ----

struct TimerHandle::State {
  enum : int { kPending = 0, kFired = 1, kCancelled = 2 };
  std::atomic<int> phase{kPending};
};

bool TimerHandle::cancel() {
  if (!state_) return false;
  int expected = State::kPending;
  return state_->phase.compare_exchange_strong(expected, State::kCancelled);
}

bool TimerHandle::pending() const { return state_ && state_->phase.load() == State::kPending; }

// ---- blocking pool ----

namespace {

class BlockingPool {
 public:
  BlockingPool(const void* owner, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : owner_(owner),
        max_threads_(std::max<std::size_t>(1, max_threads)),
        keep_alive_(keep_alive) {}

  ~BlockingPool() {
    close();
    wait_idle();
  }

  void submit(std::uint64_t id, std::unique_ptr<BlockingJob> job) {
    std::vector<std::thread> exited;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (!accepting_) {
        lock.unlock();
        abandon(id, std::move(job), cancelled_text(id));
        return;
      }
      queue_.push_back(Entry{id, std::move(job)});
      if (queue_.size() > idle_ && threads_ < max_threads_) {
        ++threads_;
        std::thread worker([this] { work(); });
        const auto worker_id = worker.get_id();
        live_.emplace(worker_id, std::move(worker));
      } else {
        wake = true;
      }
      exited.swap(exited_);
    }
    // Outside the lock, so the woken thread does not block on it at once.
    if (wake) cv_.notify_one();
    for (auto& t : exited) t.join();
  }

  // Refuses new jobs and abandons the queued ones as cancelled. Idempotent.
  void close() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      accepting_ = false;
      dropped.swap(queue_);
      cv_.notify_all();
    }
    for (auto& entry : dropped) {
      abandon(entry.id, std::move(entry.job), cancelled_text(entry.id));
    }
  }

  // Waits for the running jobs and joins every thread; only after close().
  void wait_idle() {
    std::vector<std::thread> exited;
    {
      std::unique_lock lock(mu_);
      all_exited_.wait(lock, [this] { return threads_ == 0; });
      exited.swap(exited_);
    }
    for (auto& t : exited) t.join();
  }

  std::size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::unique_ptr<BlockingJob> job;
  };

  static void abandon(std::uint64_t id, std::unique_ptr<BlockingJob> job, std::string text) {
    try {
      job->abandon(std::move(text));
      job.reset();
    } catch (...) {
      spdlog::error("blocking task {} failed while reporting its cancellation", id);
    }
  }

  static void execute(Entry entry) {
    std::optional<std::string> failure;
    try {
      entry.job->run();
    } catch (...) {
      failure = panicked_text(entry.id, current_exception_message());
    }
    try {
      if (failure) {
        entry.job->abandon(std::move(*failure));
      } else {
        entry.job->finish();
      }
      entry.job.reset();
    } catch (...) {
      // The completion itself threw; the pool thread must survive it.
      const auto message = current_exception_message();
      spdlog::error("blocking task {} completion failed: {}", entry.id,
                    panicked_text(entry.id, message));
    }
  }

  void work() {
    t_owner = owner_;
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        if (!accepting_) break;
        ++idle_;
        const bool woken =
            cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || !accepting_; });
        --idle_;
        if (!woken) break;
        continue;
      }
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      execute(std::move(entry));
      lock.lock();
    }
    // A thread cannot join itself: hand it to whoever next submits or waits.
    auto self = live_.find(std::this_thread::get_id());
    exited_.push_back(std::move(self->second));
    live_.erase(self);
    --threads_;
    if (threads_ == 0) all_exited_.notify_all();
  }

  const void* owner_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_exited_;
  std::deque<Entry> queue_;
  bool accepting_ = true;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::unordered_map<std::thread::id, std::thread> live_;
  std::vector<std::thread> exited_;
};

}  // namespace

// ---- runtime ----

struct Runtime::Impl {
  enum class Phase {
    kIdle,      // never started
    kRunning,   // everything accepted
    kDraining,  // blocking jobs refused; the event loop still serves the running ones
    kStopping,  // event loop stopped; threads may still need joining
    kStopped,
  };

  explicit Impl(RuntimeOptions opts) : options(opts) {
    if (options.worker_threads == 0) {
      options.worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    }
  }

  // Caller holds mu.
  void start_locked() {
    if (phase == Phase::kRunning || phase == Phase::kDraining) return;
    if (phase == Phase::kStopping) return;  // a stop is still being finished
    io = std::make_unique<asio::io_context>(static_cast<int>(options.worker_threads));
    guard.emplace(asio::make_work_guard(*io));
    pool = std::make_shared<BlockingPool>(this, options.max_blocking_threads,
                                          options.blocking_keep_alive);
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      io_threads.emplace_back([this, ctx = io.get(), name = options.thread_name] {
        if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        t_owner = this;
        ctx->run();
      });
    }
    phase = Phase::kRunning;
  }

  bool accepts_tasks() const { return phase == Phase::kRunning || phase == Phase::kDraining; }

  void stop() {
    const bool own_thread = t_owner == this;
    std::unique_lock stop_lock(stop_mu, std::defer_lock);
    if (!own_thread) stop_lock.lock();

    std::shared_ptr<BlockingPool> closing;
    {
      std::lock_guard lock(mu);
      if (phase == Phase::kIdle || phase == Phase::kStopped) return;
      if (phase == Phase::kRunning) phase = Phase::kDraining;
      closing = pool;
    }
    if (closing) {
      closing->close();
      if (!own_thread) closing->wait_idle();
    }

    std::vector<std::thread> joining;
    std::unique_ptr<asio::io_context> ending;
    std::shared_ptr<BlockingPool> ending_pool;
    {
      std::lock_guard lock(mu);
      phase = Phase::kStopping;
      guard.reset();
      if (io) io->stop();
      if (own_thread) return;
      joining.swap(io_threads);
    }
    for (auto& t : joining) t.join();
    {
      std::lock_guard lock(mu);
      ending = std::move(io);
      ending_pool = std::move(pool);
      phase = Phase::kStopped;
    }
    // Destroying the io_context drops the handlers that never ran; they may own anything,
    // so no lock is held here.
    ending.reset();
    ending_pool.reset();
  }

  RuntimeOptions options;
  std::mutex stop_mu;  // one stop at a time
  mutable std::mutex mu;
  Phase phase = Phase::kIdle;
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> io_threads;
  std::shared_ptr<BlockingPool> pool;

  std::mutex names_mu;
  std::set<std::string, std::less<>> task_names;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { impl_->stop(); }

Runtime& Runtime::shared() {
  // Never destroyed: threads may still touch it while static objects go away at exit. The
  // program calls stop() before it returns.
  static Runtime* instance = new Runtime();
  return *instance;
}

void Runtime::start() {
  std::lock_guard lock(impl_->mu);
  impl_->start_locked();
}

void Runtime::stop() { impl_->stop(); }

bool Runtime::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->phase == Impl::Phase::kRunning;
}

bool Runtime::stopping() const {
  std::lock_guard lock(impl_->mu);
  return impl_->phase != Impl::Phase::kRunning && impl_->phase != Impl::Phase::kIdle;
}

bool Runtime::spawn(std::string label, std::move_only_function<void()> task) {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase == Impl::Phase::kIdle) impl_->start_locked();
  if (!impl_->accepts_tasks()) return false;
  const std::uint64_t id = next_task_id();
  asio::post(*impl_->io, [label = std::move(label), id, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      spdlog::error("{}_worker_failed: {}", label, panicked_text(id, current_exception_message()));
    }
  });
  return true;
}

TimerHandle Runtime::run_after(std::chrono::nanoseconds delay, std::move_only_function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase == Impl::Phase::kIdle) impl_->start_locked();
  if (!impl_->accepts_tasks()) return TimerHandle();
  auto state = std::make_shared<TimerHandle::State>();
  auto timer = std::make_shared<asio::steady_timer>(*impl_->io);
  timer->expires_after(std::max(delay, std::chrono::nanoseconds::zero()));
  // A cancelled timer is left to expire on its own; the flag keeps it from running, and
  // no other thread ever touches the asio timer.
  timer->async_wait(
      [timer, state, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
        if (ec) return;
        int expected = TimerHandle::State::kPending;
        if (!state->phase.compare_exchange_strong(expected, TimerHandle::State::kFired)) return;
        try {
          fn();
        } catch (...) {
          spdlog::error("timer callback failed: {}",
                        panicked_text(next_task_id(), current_exception_message()));
        }
      });
  return TimerHandle(std::move(state));
}

std::uint64_t Runtime::submit_blocking(std::unique_ptr<BlockingJob> job) {
  const std::uint64_t id = next_task_id();
  std::shared_ptr<BlockingPool> pool;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->phase == Impl::Phase::kIdle) impl_->start_locked();
    if (impl_->phase == Impl::Phase::kRunning) pool = impl_->pool;
  }
  if (!pool) {
    try {
      job->abandon(cancelled_text(id));
    } catch (...) {
      spdlog::error("blocking task {} failed while reporting its cancellation", id);
    }
    return id;
  }
  pool->submit(id, std::move(job));
  return id;
}

void* Runtime::native_io_context() {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase == Impl::Phase::kIdle) impl_->start_locked();
  return impl_->io.get();
}

std::size_t Runtime::worker_threads() const { return impl_->options.worker_threads; }

std::size_t Runtime::blocking_threads() const {
  std::shared_ptr<BlockingPool> pool;
  {
    std::lock_guard lock(impl_->mu);
    pool = impl_->pool;
  }
  return pool ? pool->threads() : 0;
}

bool Runtime::on_runtime_thread() const { return t_owner == impl_.get(); }

bool Runtime::claim_task_name(std::string_view name) {
  std::lock_guard lock(impl_->names_mu);
  return impl_->task_names.emplace(name).second;
}

}  // namespace nuvra::runtime
