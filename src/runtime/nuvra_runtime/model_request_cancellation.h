// The cancellation token of one model request, shared by the code running the request and the
// code that may stop it: two flags under one lock and a signal that wakes every waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

namespace nuvra::runtime {

inline constexpr std::string_view kModelRequestCancelledText =
    "Nuvra Runtime model request cancelled";

class ModelRequestCancellation {
 public:
  // Asks the request to stop; false once it has finished, when nothing changes.
  bool cancel_model_request();
  // The request has ended; later cancels answer false.
  void mark_finished();
  bool cancel_requested() const;
  bool finished() const;
  // True when cancelled within `limit`.
  bool wait_for_cancel(std::chrono::milliseconds limit) const;
  // Set by a cancel that took effect: the flag a model route checks between its steps.
  const std::shared_ptr<std::atomic<bool>>& request_flag() const { return flag_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable signal_;
  bool cancel_requested_ = false;
  bool finished_ = false;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace nuvra::runtime
