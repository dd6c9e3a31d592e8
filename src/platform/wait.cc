/*
 * Builds a manual-reset event on an eventfd counter and waits on descriptors with poll until an
 * optional deadline. A set WakeEvent has a readable descriptor, so its handle can go to wait_any
 * beside pipes and sockets. Both waits work out their timeout anew through poll_timeout on each
 * turn, so a signal that interrupts poll does not push the deadline back.
 */
#include "platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nuvra::platform {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) std::abort();
}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::set() {
  const std::uint64_t one = 1;
  // A counter at its limit is set already.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// One read takes the whole count back to zero, so a single reset undoes any number of sets.
// EFD_NONBLOCK makes it return at once when the event is not set.
void WakeEvent::reset() {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool WakeEvent::is_set() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

int poll_timeout(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  // With 0.4 ms left the cast gives 0, so callers poll again without sleeping until the clock
  // reaches the deadline.
  if (left.count() <= 0) return 0;
  // Rounded up, so a wait never ends just before its deadline.
  return static_cast<int>(left.count()) + 1;
}

std::optional<std::size_t> wait_any(std::span<const NativeHandle> handles, Deadline deadline,
                                    std::size_t first) {
  std::vector<pollfd> fds(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) fds[i] = pollfd{handles[i], POLLIN, 0};
  for (;;) {
    const int timeout = poll_timeout(deadline);
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        // With three handles and `first` 2, the order is 2, 0, 1.
        const std::size_t i = (first + k) % fds.size();
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return i;
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
  }
}

bool wait_writable(NativeHandle handle, Deadline deadline) {
  pollfd p{handle, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

}  // namespace nuvra::platform
