// The token's flags change only under its lock, so a cancel and a finish never cross.
#include "runtime/nuvra_runtime/model_request_cancellation.h"

namespace nuvra::runtime {

bool ModelRequestCancellation::cancel_model_request() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    cancel_requested_ = true;
    flag_->store(true);
  }
  signal_.notify_all();
  return true;
}

void ModelRequestCancellation::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  signal_.notify_all();
}

bool ModelRequestCancellation::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

bool ModelRequestCancellation::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ModelRequestCancellation::wait_for_cancel(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return signal_.wait_for(lock, limit, [this] { return cancel_requested_; });
}

}  // namespace nuvra::runtime
