// RunCancellation: the flags under one lock and the signal beside them.
#include "runtime/nuvra_runtime/run_cancellation.h"

namespace nuvra::runtime::nuvra_runtime {

RunCancellation::RunCancellation() : state_(std::make_shared<State>()) {}

// Repeated calls before the answer return true again; after the answer the signal stays as it was.
bool RunCancellation::cancel() const {
  std::unique_lock lock(state_->mutex);
  if (state_->answered) return false;
  state_->stop_requested = true;
  // Set after the flag and under the same lock, so whoever sees the signal and then takes the lock
  // finds stop_requested true.
  state_->signal->store(true, std::memory_order_seq_cst);
  state_->changed.notify_all();
  return true;
}

bool RunCancellation::is_cancel_requested() const {
  return state_->signal->load(std::memory_order_seq_cst);
}

bool RunCancellation::is_answered() const {
  std::unique_lock lock(state_->mutex);
  return state_->answered;
}

bool RunCancellation::is_stop_requested() const {
  std::unique_lock lock(state_->mutex);
  return state_->stop_requested;
}

bool RunCancellation::wait_for_cancel(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate absorbs spurious wake-ups and makes a cancel that came before the wait return at
  // once.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->stop_requested; });
}

}  // namespace nuvra::runtime::nuvra_runtime
