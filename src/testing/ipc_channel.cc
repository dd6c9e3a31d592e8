// Client of the outside test channel.
#include "testing/ipc_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "testing/time_scale.h"

namespace nuvra::testing {

namespace bj = boost::json;

IpcChannel::IpcChannel(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is not written, so the path stays terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  // The socket file appears at bind, a moment before the program listens on it.
  const int attempts = 1000 * time_scale();
  // With 10 ms between tries, 1000 attempts wait about 10 seconds, times the time scale.
  for (int i = 0; i < attempts && !connected_; ++i) {
    // Each try gets a new socket, since the state of one whose connect failed is unspecified.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it yet.
    // Other errors will not pass with waiting.
    if (!connected_ && errno != ECONNREFUSED && errno != ENOENT) return;
    if (!connected_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

IpcChannel::~IpcChannel() {
  if (fd_ >= 0) ::close(fd_);
}

bool IpcChannel::send(const bj::value& line) { return send_text(bj::serialize(line)); }

bool IpcChannel::send_text(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes complete lines from `buffer_` before it reads more. What follows a matching line stays
// there for the next call, as does a line that has only partly arrived.
std::optional<bj::value> IpcChannel::next(const std::function<bool(const bj::object&)>& match,
                                          std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    std::size_t at;
    while ((at = buffer_.find('\n')) != std::string::npos) {
      boost::system::error_code ec;
      bj::value v = bj::parse(buffer_.substr(0, at), ec);
      buffer_.erase(0, at + 1);
      // A line that is not JSON is skipped and does not enter `seen`.
      if (ec) continue;
      // Kept before the match is tried, so next_from can still find a line that this caller passed
      // over.
      seen.push_back(v);
      if (v.is_object() && match(v.as_object())) return v;
    }
    pollfd p{fd_, POLLIN, 0};
    // The short poll brings the loop back to its deadline check even when the channel is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<bj::value> IpcChannel::next_from(std::size_t& cursor,
                                               const std::function<bool(const bj::object&)>& match,
                                               std::chrono::milliseconds limit) {
  for (; cursor < seen.size(); ++cursor) {
    // The cursor moves past the match, so a repeated call finds the following one.
    if (seen[cursor].is_object() && match(seen[cursor].as_object())) return seen[cursor++];
  }
  auto line = next(match, limit);
  // next() stops right after storing its match, so the end of `seen` is just past that line.
  cursor = seen.size();
  return line;
}

std::optional<bj::value> IpcChannel::call(int id, std::string_view window, std::string_view command,
                                          bj::value args) {
  return call_text(id, bj::serialize(bj::object{
                           {"id", id}, {"window", window}, {"command", command}, {"args", args}}));
}

// Only lines not yet taken from the channel are searched. An answer that another wait has already
// read is in `seen`, where next_from can find it.
std::optional<bj::value> IpcChannel::call_text(int id, std::string_view line) {
  if (!send_text(line)) return std::nullopt;
  // Generous: slow commands (ffmpeg, package installs) on a loaded machine still answer.
  return next(
      [id](const bj::object& o) {
        const auto* got = o.if_contains("id");
        // The id must be an integer: an answer with "7" as a string does not match 7.
        return got && got->is_int64() && got->as_int64() == id;
      },
      std::chrono::seconds(60));
}

}  // namespace nuvra::testing
