// One accept, one line, one answer.
#include "testing/fake_desktop_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/second_launch.h"

namespace nuvra::testing {

// Binds a Unix socket at the single-instance path and serves one client on a background thread,
// which gathers text up to a newline and replies ok. Setup that fails after the directory step
// leaves fd_ at -1 and starts no thread. line() joins that thread before reading line_, so the
// text needs no lock.
FakeDesktopInstance::FakeDesktopInstance() {
  const std::filesystem::path dir = platform::single_instance_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = (dir / platform::kSingleInstanceSocketName).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path as long as the array is already too
  // long.
  if (path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char chunk[4096];
    while (line_.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      line_.append(chunk, static_cast<std::size_t>(n));
    }
    (void)::send(client, "ok\n", 3, MSG_NOSIGNAL);
    ::close(client);
  });
}

FakeDesktopInstance::~FakeDesktopInstance() {
  if (fd_ >= 0) {
    // Wakes an accept that is still waiting.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  if (thread_.joinable()) thread_.join();
}

std::string FakeDesktopInstance::line() {
  // After the first call the thread is no longer joinable, so later calls return the kept text at
  // once.
  if (thread_.joinable()) thread_.join();
  return line_;
}

}  // namespace nuvra::testing
