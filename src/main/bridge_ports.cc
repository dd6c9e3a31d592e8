// Bridge-port check: skip this package's own listeners, probe the rest by listening once.
#include "main/bridge_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop_lifecycle/listener_owner.h"
#include "storage_plane/package_identity.h"

namespace nuvra::desktop {
namespace {

// Opens a listener on 127.0.0.1:<port> and closes it again.
bool can_listen_on_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As on Windows, connections of an earlier run still in TIME_WAIT do not hold the port;
  // a live listener still does.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(fd, SOMAXCONN) == 0;
  ::close(fd);
  return listening;
}

}  // namespace

Status check_msix_bridge_ports(std::span<const uint16_t> ports) {
  auto identity = storage_plane::windows_package_identity();
  if (!identity) return fail(identity.error());
  if (!*identity) return ok();
  for (uint16_t port : ports) {
    if (desktop_lifecycle::is_package_listener_owner(port)) continue;
    if (!can_listen_on_loopback(port)) {
      return fail(
          "MSIX candidate cannot share bridge port {}; close the other Nuvra installation "
          "first",
          port);
    }
  }
  return ok();
}

std::string msix_bridge_conflict_message(const Error& error) {
  return "MSIX bridge conflict; close the other Nuvra installation before launching this "
         "candidate: " +
         error.text();
}

}  // namespace nuvra::desktop
