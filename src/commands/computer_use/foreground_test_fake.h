// The foreground window the computer-use tests set, read by the code under test in its place.
#pragma once

#include <mutex>
#include <optional>

#include "platform/foreground_window.h"

namespace nuvra::commands::computer_use {

class FakeForeground : public platform::ForegroundWindows {
 public:
  std::optional<platform::ForegroundWindow> foreground() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void set(std::optional<platform::ForegroundWindow> w) {
    std::lock_guard lock(mutex_);
    window_ = std::move(w);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ForegroundWindow> window_;
};

}  // namespace nuvra::commands::computer_use
