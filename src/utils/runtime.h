// The process-wide asynchronous runtime: an event loop served by a pool of threads for tasks
// and timers, and a separate, larger pool for blocking database and file work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::runtime {

struct RuntimeOptions {
  // Event-loop threads; 0 means one per hardware thread, and never fewer than 2.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool; its threads are started on demand.
  std::size_t max_blocking_threads = 512;
  // An idle blocking thread ends after this long.
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
  // The name the event-loop threads carry (cut to the system's 15 bytes); empty keeps the
  // process's.
  std::string thread_name;
};

// One unit of work for the blocking pool. run() executes on a pool thread; afterwards exactly
// one of finish() (run() returned normally) or abandon() (run() threw, or the job was dropped
// because the runtime stopped) is called, with the runtime's text for the failed task.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  virtual void finish() = 0;
  virtual void abandon(std::string join_error) = 0;
};

// Cancels a timer set with Runtime::run_after. Copies share the same timer; a default-made or
// moved-from handle cancels nothing.
class TimerHandle {
 public:
  struct State;

  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // True when this call kept the function from running; false when it already ran, is
  // running, was cancelled before, or was never accepted.
  bool cancel();
  // True while the function has neither run nor been cancelled.
  bool pending() const;

 private:
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops and joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime; it starts on first use.
  static Runtime& shared();

  // Starts the threads. Idempotent; after stop() it starts a fresh runtime.
  void start();
  // Drops every blocking job that has not started (each is abandoned as cancelled), waits
  // for the running ones, then stops the event loop (tasks and timers not yet run are
  // dropped) and joins every thread. New work is refused until start() is called again.
  // Called from one of this runtime's own threads it only signals the stop; the joining is
  // then left to a later stop() or the destructor.
  void stop();
  bool running() const;
  // True from the moment a stop begins until the next start. Unlike !running(), false for a
  // runtime that was never started, so work that may run off the runtime (and start it on
  // demand) reads a stop only when there was one.
  bool stopping() const;

  // Runs `task` once on an event-loop thread. A throw is caught and logged. False when the
  // runtime is stopping or stopped; the task is then dropped without running.
  bool spawn(std::string label, std::move_only_function<void()> task);

  // Runs `fn` once on an event-loop thread after `delay`, unless cancelled first.
  TimerHandle run_after(std::chrono::nanoseconds delay, std::move_only_function<void()> fn);

  // Queues `job` on the blocking pool and returns its task number. When the runtime is
  // stopping or stopped, the job is abandoned as cancelled before this returns.
  std::uint64_t submit_blocking(std::unique_ptr<BlockingJob> job);

  // The boost::asio::io_context behind the event loop, for the .cc files that serve sockets
  // (see utils/runtime_asio.h). Valid until stop().
  void* native_io_context();

  std::size_t worker_threads() const;
  // Blocking threads alive now (running or idle).
  std::size_t blocking_threads() const;

  // True on one of this runtime's threads.
  bool on_runtime_thread() const;

  // Names of the long-lived tasks already started here; see background_task.h.
  bool claim_task_name(std::string_view name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The next task number; one counter for the whole process, starting at 1.
std::uint64_t next_task_id();

// The runtime's text for a task that threw: "task {id} panicked", or "task {id} panicked with
// message \"...\"" with the message quoted and escaped.
std::string panicked_text(std::uint64_t id, std::optional<std::string_view> message);
// "task {id} was cancelled".
std::string cancelled_text(std::uint64_t id);

}  // namespace nuvra::runtime
