// The client half of the single-instance channel.
#include "platform/second_launch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/environment.h"
#include "platform/standin_root.h"
#include "utils/json_writer.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Waits until `fd` has something to read or the deadline passes. The time left is worked out again
// on each round, so repeated signals cannot stretch the wait. A closed connection also counts as
// readable, and recv then returns 0.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end. Less than one millisecond left rounds
    // down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

fs::path single_instance_dir() {
  if (auto runtime = env_text("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "nuvra";
  return standin_root() / "single-instance";
}

std::string second_launch_line(const std::vector<std::string>& argv, std::string_view cwd) {
  boost::json::array list;
  for (const std::string& arg : argv) list.emplace_back(arg);
  return json::write(boost::json::object{{"argv", std::move(list)}, {"cwd", cwd}}) + "\n";
}

bool hand_off_second_launch(const fs::path& socket_path, std::string_view line,
                            std::chrono::steady_clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket_path.string();
  // The path must leave one byte for its terminator, which the copy below includes; a longer one
  // is refused, not cut.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    std::string_view rest = line;
    bool written = true;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE
      // that would end the process. One send may take only part of the line, so the loop drops
      // what was sent and goes on.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    // The reply may arrive in pieces, so it is collected until a line break, the end of the
    // stream, an error or the deadline.
    while (written && reply.find('\n') == std::string::npos && wait_readable(fd, deadline)) {
      char chunk[64];
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
    // Only the start is compared, so "ok" counts even if the peer closed before its line break.
    // After a failed send the reply is empty and the result is false.
    done = reply.starts_with("ok");
  }
  ::close(fd);
  return done;
}

}  // namespace nuvra::platform
