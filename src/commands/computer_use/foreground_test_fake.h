// The foreground window the computer-use tests set, read by the code under test in its place.
#pragma once

#include <map>
#include <mutex>
#include <vector>
#include <optional>

#include "platform/foreground_window.h"

namespace nuvra::commands::computer_use {

class FakeForeground : public platform::ForegroundWindows {
 public:
  std::optional<platform::ForegroundWindow> foreground() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  std::vector<platform::ForegroundWindowRect> process_windows(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    // Unless a test says otherwise, a process has the foreground window when it owns it.
    if (const auto found = windows_.find(pid); found != windows_.end()) return found->second;
    if (window_ && window_->pid == pid && window_->rect) return {*window_->rect};
    return {};
  }
  void set_process_windows(std::uint32_t pid, std::vector<platform::ForegroundWindowRect> frames) {
    std::lock_guard lock(mutex_);
    windows_[pid] = std::move(frames);
  }
  void set(std::optional<platform::ForegroundWindow> w) {
    std::lock_guard lock(mutex_);
    window_ = std::move(w);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ForegroundWindow> window_;
  std::map<std::uint32_t, std::vector<platform::ForegroundWindowRect>> windows_;
};

}  // namespace nuvra::commands::computer_use
