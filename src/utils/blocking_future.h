// run_blocking_future: a closure on the runtime's blocking pool whose caller may stop waiting.
// The work stays the runtime's: its stop awaits a run under way and refuses one not begun.
#pragma once

#include <concepts>
#include <future>
#include <string_view>
#include <utility>

#include "utils/blocking.h"
#include "utils/runtime.h"

namespace nuvra {

// Queues `fn` like run_blocking and hands back its result as a future, for a caller that waits
// under a limit of its own. A job refused or dropped at the stop yields "{label}_worker_failed:
// task {id} was cancelled" at once.
template <class F>
requires std::invocable<F&> std::future<BlockingResult<F>> run_blocking_future(
    runtime::Runtime& runtime, std::string_view label, F fn) {
  std::promise<BlockingResult<F>> promise;
  std::future<BlockingResult<F>> future = promise.get_future();
  (void)run_blocking(runtime, label, std::move(fn),
                     [promise = std::move(promise)](BlockingResult<F> result) mutable {
                       promise.set_value(std::move(result));
                     });
  return future;
}

template <class F>
requires std::invocable<F&> std::future<BlockingResult<F>> run_blocking_future(
    std::string_view label, F fn) {
  return run_blocking_future(runtime::Runtime::shared(), label, std::move(fn));
}

}  // namespace nuvra
