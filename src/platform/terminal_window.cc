// The terminal window stand-in.
#include "platform/terminal_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "platform/standin_root.h"

namespace nuvra::platform {

Result<std::filesystem::path> open_terminal_window(SpawnRequest request) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> counter{0};
  const fs::path folder = standin_root() / "terminal-windows";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("{} (os error {})", ec.message(), ec.value());
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path log =
      folder / fmt::format("{}-{}-{}.log", millis, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail("{} (os error {})", std::strerror(err), err);
  }
  request.capture_output = false;
  request.inherit_output = false;
  request.stdin_pipe = false;
  request.stdout_fd = fd;
  request.stderr_fd = fd;
  request.outlives_starter = true;
  auto child = spawn_process(request);
  ::close(fd);
  if (!child) return fail(child.error());
  // A window the user closes is nothing the program waits for; the thread only reaps it.
  std::shared_ptr<ChildProcess> running(std::move(*child));
  std::thread([running] { (void)running->wait(); }).detach();
  return log;
}

}  // namespace nuvra::platform
