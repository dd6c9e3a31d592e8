// The loopback port allocation over a plain socket.
#include "utils/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvra {

namespace {

// Obtains a free IPv4 loopback port from the kernel and probes whether a loopback port accepts
// connections. The allocator closes its socket before returning, so the number is not reserved and
// callers should bind it soon. Both probes only build an address and share connects(), which
// bounds the wait.
std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

Result<std::uint16_t> allocate_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("分配本地空闲端口失败: {}", os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail("分配本地空闲端口失败: {}", os_error(error));
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("读取分配端口失败: {}", os_error(error));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

bool connects(int family, const sockaddr* addr, socklen_t size, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once and poll sets the time limit.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, addr, size) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout gives 0 and a failure -1; both leave connected false.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int error = 0;
      socklen_t len = sizeof(error);
      // A refused connection also wakes poll, so only a zero SO_ERROR means success.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connects(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), timeout);
}

bool loopback6_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  return connects(AF_INET6, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), timeout);
}

}  // namespace nuvra
