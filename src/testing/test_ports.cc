// Claimed loopback ports for test servers.
#include "testing/test_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace nuvra::testing {
namespace {

// Ports handed out to tests lie below the kernel's ephemeral range, so no listener that binds
// port 0 can take one between the probe and the test's own bind; a claim per port, held until
// the process ends, keeps two test processes from being handed the same one.
constexpr int kFirstTestPort = 20000;
constexpr int kTestPortCount = 12000;

// Binds 127.0.0.1:<port> (0: the system picks) and closes again; the bound port, or 0.
int bind_once(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

// The claim is a listening name in the abstract socket namespace: it is the machine's (its
// network namespace's) for every test process whatever its TMPDIR, the kernel lets one holder
// have it at a time, and it goes with the process, leaving no file behind.
bool claim(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "nuvra-test-port-" + std::to_string(port);
  // sun_path[0] stays '\0': the name is abstract.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as this process
}

}  // namespace

std::uint16_t free_loopback_port() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(0, kTestPortCount - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = kFirstTestPort + pick(random);
    if (claim(port) && bind_once(port) == port) return static_cast<std::uint16_t>(port);
  }
  return static_cast<std::uint16_t>(bind_once(0));
}

}  // namespace nuvra::testing
