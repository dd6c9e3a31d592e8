// Pipe channels and the line transport.
#include "domain/foreign_hosts/foreign_host_transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace nuvra::domain::foreign_hosts {

namespace {

// Has the same code as session_unavailable() but a different message, so callers that branch on
// the code treat both alike.
ForeignHostFailure transport_failure() {
  return {"foreign_host_session_unavailable", std::string(kTransportUnavailable)};
}

// Never returns a negative number, which poll would take as waiting forever. Fractions are cut
// off, so 0.9 ms left counts as 0.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap of 1,073,741,824 ms (about 12 days) keeps the conversion to int from overflowing.
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<void, std::string> wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // The time left is computed anew on each pass, so signals that interrupt the wait cannot
    // extend the deadline. With no time left, poll still reports a descriptor that is ready now.
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // A hang-up or error also counts as ready; the read or write that follows reports it.
    if (n > 0) return {};
    if (n == 0) return std::unexpected(std::string("timed out"));
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

}  // namespace

ForeignHostFailure session_unavailable() {
  return {"foreign_host_session_unavailable", "foreign host session is unavailable"};
}

ForeignHostFailure identity_mismatch() {
  return {"foreign_host_identity_mismatch", "foreign host identity does not match"};
}

PipeChannel::PipeChannel(int read_fd, int write_fd, std::unique_ptr<platform::ChildProcess> process)
    : read_fd_(read_fd), write_fd_(write_fd), process_(std::move(process)) {}

PipeChannel::~PipeChannel() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  // Waiting after the kill reaps the child, so no zombie stays behind. Both results are dropped
  // because a destructor has no way to report them.
  if (process_) {
    (void)process_->kill();
    (void)process_->wait();
  }
}

std::expected<std::optional<char>, std::string> PipeChannel::read_byte(Deadline deadline) {
  if (auto ready = wait_ready(read_fd_, POLLIN, deadline); !ready) {
    return std::unexpected(ready.error());
  }
  char c = 0;
  while (true) {
    const ssize_t n = ::read(read_fd_, &c, 1);
    if (n == 1) return std::optional<char>(c);
    // Zero bytes means that the writing side is closed, which is a regular end and not an error.
    if (n == 0) return std::optional<char>();
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<void, std::string> PipeChannel::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait_ready(write_fd_, POLLOUT, deadline); !ready) {
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::write(write_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Both cases go back to the wait above, so retries stay bound by the deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // A pipe may take only part of the bytes: if 4 of 10 are written, the remaining 6 go into the
    // next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Nothing is buffered here; write_all hands its bytes straight to the descriptor.
std::expected<void, std::string> PipeChannel::flush() { return {}; }

ForeignHostLineTransport::ForeignHostLineTransport(std::unique_ptr<ForeignHostChannel> channel,
                                                   Deadline deadline)
    : channel_(std::move(channel)), deadline_(deadline) {}

ForeignHostResult<void> ForeignHostLineTransport::write_line(std::string_view bytes,
                                                             Deadline limit) {
  if (!channel_ || std::chrono::steady_clock::now() >= deadline_) {
    return std::unexpected(transport_failure());
  }
  if (!channel_->write_all(bytes, std::min(deadline_, limit)) || !channel_->flush()) {
    return std::unexpected(transport_failure());
  }
  return {};
}

ForeignHostResult<std::optional<std::string>> ForeignHostLineTransport::read_line(Deadline limit) {
  if (!channel_) return std::unexpected(transport_failure());
  std::string line;
  while (true) {
    // Checked for every byte, because the channel may still deliver waiting bytes after the
    // deadline and a steady sender could otherwise keep the loop going.
    if (std::chrono::steady_clock::now() >= deadline_) return std::unexpected(transport_failure());
    auto byte = channel_->read_byte(std::min(deadline_, limit));
    if (!byte) return std::unexpected(transport_failure());
    // The end of the stream is regular only between lines; after a partial line it is a failure.
    // An empty line returns an empty string, which differs from none.
    if (!*byte) {
      if (line.empty()) return std::optional<std::string>();
      return std::unexpected(transport_failure());
    }
    if (**byte == '\n') return std::optional<std::string>(std::move(line));
    // Comes after the line feed test, so 65,536 bytes followed by a line feed still pass, and one
    // more byte of content fails.
    if (line.size() == kForeignHostLineLimit) return std::unexpected(transport_failure());
    line.push_back(**byte);
  }
}

ForeignHostResult<void> ForeignHostLineTransport::finish() { return {}; }

// Releasing the channel runs its destructor, which for a pipe closes both ends and ends the
// process. Later reads and writes fail, and a second call does nothing.
ForeignHostResult<void> ForeignHostLineTransport::shut_down() {
  channel_.reset();
  return {};
}

}  // namespace nuvra::domain::foreign_hosts
