// Waiting on several things at once with a deadline: the handles of pipes, sockets and wake
// events (a manual-reset event: set stays set until reset), as WaitForMultipleObjects does.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace nuvra::platform {

// The host's waitable handle (a file descriptor here).
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadline_after(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void set();
  void reset();
  bool is_set() const;
  NativeHandle handle() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until one handle is ready to read (or has hung up), polling them from `first` on so
// that no handle has priority; the index of a ready one, or nothing when the deadline passed
// first. A handle of kNoHandle is never ready.
std::optional<std::size_t> wait_any(std::span<const NativeHandle> handles, Deadline deadline,
                                    std::size_t first = 0);

// Waits until `handle` is ready to write, or the deadline passes (false).
bool wait_writable(NativeHandle handle, Deadline deadline);

// Milliseconds left until the deadline (0 when past), or -1 for none, as poll takes them.
int poll_timeout(Deadline deadline);

}  // namespace nuvra::platform
