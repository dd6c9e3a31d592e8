// The loopback test client over plain sockets.
#include "testing/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "testing/time_scale.h"

namespace nuvra::testing {

int connect_loopback(int port, int receive_buffer_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because the TCP window scale is settled during the handshake.
  if (receive_buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The caller is not told of a short write; it shows in what the server answers or in how the
    // connection ends.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The limit covers the whole exchange, not each read: bytes that keep arriving do not extend it.
// When it runs out, the bytes so far are returned with `closed` still false.
Received receive_until_closed(int fd, std::chrono::milliseconds limit) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  char buffer[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      // An orderly close makes recv return 0; a reset makes it return -1 with ECONNRESET. Other
      // errors count as closed but not as reset.
      out.reset = n < 0 && errno == ECONNRESET;
      break;
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

LoopbackListener::LoopbackListener(Family family, bool listen) {
  // Large enough for either family, and zeroed, so the port is 0 and the system chooses one at
  // bind.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == Family::kIpv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The chain stops at the first failure, and getsockname comes last because the port exists only
  // after bind. With `listen` false the port is taken, yet connections to it are refused.
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        (!listen || ::listen(fd_, 4) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok_) {
    // The port is in network byte order and sits in a field of the family's own structure.
    port_ = ntohs(family == Family::kIpv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// A completed handshake is enough: the listener may not have called accept yet.
bool loopback_port_accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace nuvra::testing
