#include "aux_bins/work_bar/channel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "aux_bins/work_bar/config.h"
#include "aux_bins/work_bar/driver.h"
#include "aux_bins/work_bar/ui_state.h"
#include "platform/wait.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;

namespace {

// Never destroyed: the listener may look at it while the program ends.
platform::WakeEvent& listener_stop() {
  static auto* stop = new platform::WakeEvent();
  return *stop;
}

void log_line(const std::string& text) {
  const std::string line = std::string(kLogPrefix) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the peer is gone: nothing more to tell it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes up to and including the first line feed, or to the end of the stream; none when the
// read fails or the limits are exceeded.
std::optional<std::string> read_request_line(int fd, const ChannelLimits& limits) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limits.line_time;
  std::string line;
  char buffer[8192];
  for (;;) {
    // A peer that sends nothing does not hold the program's end.
    const platform::NativeHandle waited[] = {fd, listener_stop().handle()};
    const auto ready = platform::wait_any(waited, deadline);
    if (!ready || listener_stop().is_set()) return std::nullopt;
    // Peek so that nothing after the first line feed is consumed.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1
           : static_cast<std::size_t>(n);
    const ssize_t got = ::recv(fd, buffer, take, 0);
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (line.size() > limits.line_bytes) return std::nullopt;
    if (lf) return line;
  }
}

// Ends the connection after its reply without a reset: the write side first, so the peer sees
// the end of the reply, then the peer's remaining bytes are read until it closes or the limits
// run out.
void close_after_reply(int fd, const ChannelLimits& limits) {
  using clock = std::chrono::steady_clock;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = clock::now() + limits.drain_time;
  char buffer[8192];
  std::size_t dropped = 0;
  while (dropped <= limits.line_bytes) {
    const platform::NativeHandle waited[] = {fd, listener_stop().handle()};
    const auto ready = platform::wait_any(waited, deadline);
    if (!ready || listener_stop().is_set()) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// "127.0.0.1:48783", "[::1]:48783", "localhost:48783" into host and port texts.
bool split_address(const std::string& text, std::string& host, std::string& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !port.empty();
}

DriverRunner& driver_runner() {
  static auto* runner = new DriverRunner();
  return *runner;
}

}  // namespace

void set_accessibility_driver_runner(DriverRunner runner) { driver_runner() = std::move(runner); }

std::variant<ChannelRequest, std::string> parse_channel_request(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (line.empty()) return std::string("empty_command");
  if (line.front() != '{') return ChannelRequest{std::string(line), nullptr, std::nullopt};
  auto parsed = json::parse(line);
  if (!parsed) return "invalid_json: " + parsed.error().text();
  if (!parsed->is_object()) return std::string("missing_command");
  const bj::object& o = parsed->as_object();
  if (const bj::value* v = o.if_contains("schemaVersion")) {
    if (v->is_uint64() || (v->is_int64() && v->as_int64() >= 0)) {
      const std::uint64_t n =
          v->is_uint64() ? v->as_uint64() : static_cast<std::uint64_t>(v->as_int64());
      if (n != 1) return "unsupported_schema_version:" + std::to_string(n);
    } else if (v->is_double()) {
      const double d = v->as_double();
      if (d >= 0 && std::floor(d) == d && d != 1.0 && d < 1.8446744073709552e19)
        return "unsupported_schema_version:" + std::to_string(static_cast<std::uint64_t>(d));
    }
  }
  const bj::value* c = o.if_contains("command");
  if (c == nullptr || !c->is_string()) return std::string("missing_command");
  const std::string_view command = trim(std::string_view(c->as_string()));
  if (command.empty()) return std::string("missing_command");
  ChannelRequest request{std::string(command), nullptr, std::nullopt};
  if (const bj::value* p = o.if_contains("payload")) request.payload = *p;
  if (const bj::object* po = request.payload.if_object()) {
    if (const bj::value* in = po->if_contains("input");
        in && in->is_string() && !in->as_string().empty()) {
      request.input = std::string(in->as_string());
    }
  }
  return request;
}

bool is_driver_command(std::string_view command) { return is_driver_kind(command); }

std::string ok_reply(std::string_view status) {
  return json::write(
             bj::value(bj::object{{"ok", true}, {"schemaVersion", 1}, {"status", status}})) +
         "\n";
}

std::string error_reply(std::string_view code) {
  return json::write(bj::value(bj::object{{"error", code}, {"ok", false}, {"schemaVersion", 1}})) +
         "\n";
}

std::string answer_channel_line(std::string_view line, const WindowPoster& post) {
  auto parsed = parse_channel_request(line);
  if (auto* code = std::get_if<std::string>(&parsed)) return error_reply(*code);
  ChannelRequest& request = std::get<ChannelRequest>(parsed);
  if (is_driver_command(request.command)) {
    const DriverRunner& runner = driver_runner();
    if (runner && uses_accessibility_tree(request.command)) {
      return runner(request.command, request.payload);
    }
    return handle_driver_request(request.command, request.payload);
  }
  if (request.command == "show") {
    if (request.input) {
      SharedUiState& shared = shared_ui_state();
      std::lock_guard lock(shared.mutex);
      shared.state.input = *request.input;
      shared.state.input_selected = false;
      shared.state.notice.reset();
      shared.state.result.reset();
    }
    post(WindowMessage::kShow);
    return ok_reply("show");
  }
  if (request.command == "hide") {
    post(WindowMessage::kHide);
    return ok_reply("hide");
  }
  if (request.command == "quit") {
    post(WindowMessage::kQuit);
    return ok_reply("quit");
  }
  if (request.command == "probe") return ok_reply("ready");
  return error_reply("unknown_command");
}

void serve_command_connection(int fd, const WindowPoster& post, const ChannelLimits& limits) {
  auto line = read_request_line(fd, limits);
  if (!line && listener_stop().is_set()) {
    ::close(fd);  // the program is ending: the peer is not answered
    return;
  }
  if (!line || !is_valid_utf8(*line)) {
    write_all(fd, "error read_failed\n");
    close_after_reply(fd, limits);
    return;
  }
  write_all(fd, answer_channel_line(*line, post));
  close_after_reply(fd, limits);
}

void run_command_listener(std::string ipc_addr, WindowPoster post) {
  std::string host, port;
  addrinfo* found = nullptr;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  int listener = -1;
  std::string last_error = "address is not a loopback address";
  if (split_address(ipc_addr, host, port) &&
      ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
      if (!is_loopback(a->ai_addr)) continue;
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last_error = std::strerror(errno);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        last_error = std::strerror(errno);
        ::close(fd);
        continue;
      }
      listener = fd;
    }
    ::freeaddrinfo(found);
  } else if (!host.empty()) {
    last_error = "address does not resolve";
  }
  if (listener < 0) {
    log_line("IPC bind failed on " + ipc_addr + ": " + last_error);
    return;
  }
  log_line("IPC listening on " + ipc_addr);
  const platform::NativeHandle waited[] = {listener, listener_stop().handle()};
  for (;;) {
    const auto ready = platform::wait_any(waited, std::nullopt);
    if (listener_stop().is_set()) break;
    if (!ready) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno != EINTR) log_line(std::string("IPC accept failed: ") + std::strerror(errno));
      continue;
    }
    serve_command_connection(client, post);
  }
  ::close(listener);
}

void stop_command_listener() { listener_stop().set(); }

}  // namespace nuvra::work_bar
