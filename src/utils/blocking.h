// run_blocking: runs a labelled closure once on the runtime's blocking pool and hands back the
// closure's own result, or "{label}_worker_failed: ..." when the task threw or was cancelled.
// Other names of the same helper: run_blocking_poll, run_labelled_blocking_task,
// run_labelled_blocking, poll_blocking_task.
#pragma once

#include <concepts>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/error.h"
#include "utils/runtime.h"

namespace nuvra {

namespace blocking_detail {

// A closure returning Result<T> keeps it; one returning a plain T (or nothing) is wrapped.
template <class R>
struct Outcome {
  using type = Result<R>;
};
template <class T>
struct Outcome<Result<T>> {
  using type = Result<T>;
};

template <class F>
using outcome_t = typename Outcome<std::invoke_result_t<F&>>::type;

// "{label}_worker_failed: {join error}".
Error worker_failed(std::string_view label, std::string_view join_error);

template <class F, class Done>
class Job final : public runtime::BlockingJob {
 public:
  Job(std::string label, F fn, Done done)
      : label_(std::move(label)), fn_(std::move(fn)), done_(std::move(done)) {}

  void run() override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn_();
      outcome_.emplace();
    } else {
      outcome_.emplace(fn_());
    }
  }
  void finish() override { done_(std::move(*outcome_)); }
  void abandon(std::string join_error) override {
    done_(outcome_t<F>(std::unexpect, worker_failed(label_, join_error)));
  }

 private:
  std::string label_;
  F fn_;
  Done done_;
  std::optional<outcome_t<F>> outcome_;
};

}  // namespace blocking_detail

// The result type run_blocking gives for a closure F.
template <class F>
using BlockingResult = blocking_detail::outcome_t<F>;

// Runs `fn` once on the blocking pool of `runtime`; `on_done` then receives its result, once.
// on_done runs on the blocking thread that ran `fn` (or, for a job cancelled at stop, on the
// thread that stopped the runtime or submitted the job), so it should only hand the result
// on. No time limit is added. Returns the task number, the {id} of the failure texts.
template <class F, class Done>
requires std::invocable<F&> && std::invocable<Done&, BlockingResult<F>> std::uint64_t run_blocking(
    runtime::Runtime& runtime, std::string_view label, F fn, Done on_done) {
  return runtime.submit_blocking(std::make_unique<blocking_detail::Job<F, Done>>(
      std::string(label), std::move(fn), std::move(on_done)));
}

template <class F, class Done>
requires std::invocable<F&> && std::invocable<Done&, BlockingResult<F>> std::uint64_t run_blocking(
    std::string_view label, F fn, Done on_done) {
  return run_blocking(runtime::Runtime::shared(), label, std::move(fn), std::move(on_done));
}

// Waits on the calling thread for the result: for plain threads and tests, never for an
// event-loop thread, and not from a blocking job while the pool may be full.
template <class F>
requires std::invocable<F&> BlockingResult<F> run_blocking_wait(runtime::Runtime& runtime,
                                                                std::string_view label, F fn) {
  std::promise<BlockingResult<F>> promise;
  auto future = promise.get_future();
  run_blocking(runtime, label, std::move(fn),
               [promise = std::move(promise)](BlockingResult<F> result) mutable {
                 promise.set_value(std::move(result));
               });
  return future.get();
}

template <class F>
requires std::invocable<F&> BlockingResult<F> run_blocking_wait(std::string_view label, F fn) {
  return run_blocking_wait(runtime::Runtime::shared(), label, std::move(fn));
}

}  // namespace nuvra
