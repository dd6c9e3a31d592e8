/*
 * Moves bytes, and with them at times a descriptor, over a non-blocking socket: each transfer
 * tries the system call first and waits only when the kernel answers EAGAIN. Deadlines take effect
 * in that wait, so bytes already there are read even when the deadline has passed. Exact reads are
 * built from partial ones, and a send with a handle leaves the rest of its bytes to the plain
 * write. The object owns one descriptor, -1 standing for none.
 */
#include "platform/stream_socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvra::platform {

namespace {

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A stored time-out becomes a fixed moment once per call, so repeated waits share it: with 500 ms
// and a first wait that ends after 300, the next has 200 left. The caller's own deadline takes
// precedence.
Deadline effective(Deadline deadline, std::optional<std::chrono::milliseconds> timeout) {
  if (deadline || !timeout) return deadline;
  return std::chrono::steady_clock::now() + *timeout;
}

// Waits until `fd` is readable; false with the error when the deadline passed or `cancel` won.
IoStatus wait_readable(int fd, Deadline deadline, NativeHandle cancel, bool os_timeout) {
  // The order matters: index 0 is the socket and 1 the cancel handle, which is how the result is
  // told apart below.
  const NativeHandle handles[2] = {fd, cancel};
  auto ready = wait_any(handles, deadline);
  if (!ready) {
    // A stored time-out reports the system's socket error code, a deadline the caller gave only
    // the time-out kind.
    return io_fail(os_timeout ? IoError::os(win32::kWsaTimedOut)
                              : IoError::of_kind(IoErrorKind::kTimedOut));
  }
  if (*ready == 1) return io_fail_kind(IoErrorKind::kInterrupted);
  return io_ok();
}

}  // namespace

StreamSocket::StreamSocket(int fd) : fd_(fd) {
  if (fd_ >= 0) set_nonblocking(fd_);
}

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
  // Closing comes before taking over the other descriptor, or the old one would leak; on
  // self-assignment it would destroy the very descriptor to be kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    receive_timeout_ = other.receive_timeout_;
    send_timeout_ = other.send_timeout_;
  }
  return *this;
}

void StreamSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing; the kernel may have given the
  // number to another file by then.
  fd_ = -1;
}

IoResult<std::size_t> StreamSocket::read_some(char* out, std::size_t size, Deadline deadline,
                                              NativeHandle cancel) {
  if (fd_ < 0) return io_fail(IoError::os(win32::kInvalidHandle));
  // Has to be worked out before the next line, which fills in an empty deadline from the time-out.
  const bool os_timeout = !deadline && receive_timeout_.has_value();
  deadline = effective(deadline, receive_timeout_);
  for (;;) {
    // Looks at the cancel handle without waiting before every attempt, so a cancellation wins even
    // while bytes keep arriving.
    if (cancel != kNoHandle) {
      const NativeHandle only[1] = {cancel};
      if (wait_any(only, std::chrono::steady_clock::now())) {
        return io_fail_kind(IoErrorKind::kInterrupted);
      }
    }
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_fail_errno(errno);
    NUVRA_TRY(wait_readable(fd_, deadline, cancel, os_timeout));
  }
}

IoStatus StreamSocket::read_exact(char* out, std::size_t size, Deadline deadline,
                                  NativeHandle cancel) {
  std::size_t done = 0;
  // With no deadline given, each pass starts the receive time-out anew, so it limits the pauses
  // between pieces and not the whole read. On failure the pieces read so far are already gone from
  // the stream.
  while (done < size) {
    auto n = read_some(out + done, size - done, deadline, cancel);
    if (!n) return io_fail(n.error());
    if (*n == 0) {
      return io_fail(
          IoError::with_message(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return io_ok();
}

IoStatus StreamSocket::write_all(std::string_view bytes, Deadline deadline, NativeHandle cancel) {
  if (fd_ < 0) return io_fail(IoError::os(win32::kInvalidHandle));
  const bool os_timeout = !deadline && send_timeout_.has_value();
  deadline = effective(deadline, send_timeout_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the signal could end the
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return io_fail_kind(IoErrorKind::kWriteZero);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_fail_errno(errno);
    if (cancel != kNoHandle) {
      const NativeHandle only[1] = {cancel};
      if (wait_any(only, std::chrono::steady_clock::now()))
        return io_fail_kind(IoErrorKind::kInterrupted);
    }
    if (!wait_writable(fd_, deadline)) {
      return io_fail(os_timeout ? IoError::os(win32::kWsaTimedOut)
                                : IoError::of_kind(IoErrorKind::kTimedOut));
    }
  }
  return io_ok();
}

IoResult<std::size_t> StreamSocket::available() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return io_fail_errno(errno);
  return static_cast<std::size_t>(n);
}

bool StreamSocket::at_end() const {
  char c;
  // Peeking leaves the byte for the next read. An open but quiet stream gives -1, as an error
  // does, so both count as not at the end.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The descriptor travels as SCM_RIGHTS control data beside the bytes, which must not be empty: a
// send of nothing ends as a write-zero error.
IoStatus StreamSocket::send_with_handle(std::string_view bytes, NativeHandle handle) {
  msghdr msg{};
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &handle, sizeof(int));
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Nothing was sent in this case, the handle included, so repeating the whole message does not
    // pass it twice.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(fd_, std::nullopt);
      continue;
    }
    if (n < 0) return io_fail_errno(errno);
    if (n == 0) return io_fail_kind(IoErrorKind::kWriteZero);
    // The handle went with the first bytes; the rest follow plainly.
    return write_all(bytes.substr(static_cast<std::size_t>(n)));
  }
}

IoResult<std::pair<std::string, NativeHandle>> StreamSocket::receive_with_handle(
    std::size_t size, Deadline deadline) {
  std::string bytes(size, '\0');
  NativeHandle received = kNoHandle;
  std::size_t done = 0;
  while (done < size) {
    msghdr msg{};
    iovec iov{bytes.data() + done, size - done};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Set up afresh for each pass, since recvmsg overwrites the control length with what it
    // received.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Marks the received descriptor close-on-exec as it arrives, leaving no moment in which a
    // child process could inherit it.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      NUVRA_TRY(wait_readable(fd_, deadline, kNoHandle, false));
      continue;
    }
    if (n < 0) return io_fail_errno(errno);
    if (n == 0) {
      // The caller gets only the error here, so the handle has to be closed on its behalf.
      if (received != kNoHandle) ::close(received);
      return io_fail(
          IoError::with_message(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && received == kNoHandle) {
        std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      }
    }
    done += static_cast<std::size_t>(n);
  }
  // The caller now owns the handle and has to close it.
  return std::pair{std::move(bytes), received};
}

IoResult<PeerCredentials> StreamSocket::peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return io_fail_errno(errno);
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
}

void StreamSocket::shutdown_write() {
  // Ends only the sending direction: the peer reads the end of the stream, while its answer can
  // still be received here.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

IoResult<std::pair<StreamSocket, StreamSocket>> stream_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return io_fail_errno(errno);
  return std::pair{StreamSocket(fds[0]), StreamSocket(fds[1])};
}

}  // namespace nuvra::platform
