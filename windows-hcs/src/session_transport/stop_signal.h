// The service's stop signal: a boolean that only becomes true, with a handle that wakes every
// waiter when it does.
#pragma once

#include <atomic>

#include "platform/wait.h"

namespace nuvra::sandbox_vm {

class StopSignal {
 public:
  void set() {
    flag_.store(true);
    event_.set();
  }
  bool is_set() const { return flag_.load(); }
  platform::NativeHandle handle() const { return event_.handle(); }

 private:
  std::atomic<bool> flag_{false};
  platform::WakeEvent event_;
};

}  // namespace nuvra::sandbox_vm
