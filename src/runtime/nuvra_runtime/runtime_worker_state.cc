// Runtime worker bookkeeping for provider changes.
#include "runtime/nuvra_runtime/runtime_worker_state.h"

namespace nuvra::runtime::nuvra_runtime {

// Keeps one mutex-guarded record for the process, built on first use. A change writes its fields
// under one lock; the getters return copies and lock separately, so two getter calls may straddle
// a change.
RuntimeWorkerState& RuntimeWorkerState::shared() {
  static RuntimeWorkerState state;
  return state;
}

void RuntimeWorkerState::set_runtime_worker_phase(std::string_view reason) {
  std::lock_guard lock(mutex_);
  status_ = "unknown";
  started_ = false;
  last_provider_change_ = std::string(reason);
}

std::string RuntimeWorkerState::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<std::string> RuntimeWorkerState::last_provider_change() const {
  std::lock_guard lock(mutex_);
  return last_provider_change_;
}

}  // namespace nuvra::runtime::nuvra_runtime
