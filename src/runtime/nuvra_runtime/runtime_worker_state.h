// The bookkeeping of the agent runtime worker that provider changes touch. The supervisor
// itself is not part of this build: no worker is ever started, so a change only records its
// reason and marks the worker status unknown.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::runtime::nuvra_runtime {

class RuntimeWorkerState {
 public:
  // The process-wide state, created on first use.
  static RuntimeWorkerState& shared();

  // Status "unknown", the start flag cleared and `reason` recorded as the last provider change.
  void set_runtime_worker_phase(std::string_view reason);

  std::string status() const;
  std::optional<std::string> last_provider_change() const;

 private:
  mutable std::mutex mutex_;
  std::string status_ = "unknown";
  bool started_ = false;
  std::optional<std::string> last_provider_change_;
};

}  // namespace nuvra::runtime::nuvra_runtime
