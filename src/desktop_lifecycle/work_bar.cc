// The work bar child and its command channel. Starts, stops and the update-time stop hold the
// start-up lock for their whole run, and take the supervisor's lock only inside it.
#include "desktop_lifecycle/work_bar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/listener_owner.h"
#include "desktop_lifecycle/runtime_health.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "storage_plane/package_identity.h"
#include "storage_plane/state_layout.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

// Both a failed lookup and an absent identity count as not packaged.
bool packaged() {
  auto family = storage_plane::windows_package_identity();
  return family && family->has_value();
}

// ---- the command channel

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::strerror(e); }

// The address as a socket address of its own family; its length.
socklen_t socket_address_of(const WorkBarIpcAddress& address, sockaddr_storage& storage) {
  // A colon occurs only in an IPv6 literal. Hosts from parse_work_bar_ipc_address have already
  // passed inet_pton, so its result is not looked at again here.
  if (address.host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(address.port);
  ::inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
  return sizeof(sockaddr_in);
}

// Waits for `events` on the socket within the time-out.
std::optional<WorkBarLineError> wait_for(int fd, short events, WorkBarLineError::Stage stage,
                                         std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WorkBarLineError{stage, false, errno_text(errno)};
    if (n == 0) return WorkBarLineError{stage, true, "timed out"};
    // poll also returns for an error or a hang-up on the socket; the caller's next getsockopt,
    // send or recv then brings out the actual error.
    return std::nullopt;
  }
}

// Accepts a bare "ok" or a JSON object whose "ok" is the boolean true; {"ok":1} and {"ok":"true"}
// are refused. Parsing with an error code turns malformed text into false instead of an exception.
bool reply_is_ok(std::string_view line) {
  const std::string_view text = trim(line);
  if (text == "ok") return true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* okv = v.as_object().if_contains("ok");
  return okv != nullptr && okv->is_bool() && okv->as_bool();
}

// ---- the supervisor

struct Supervisor {
  // Guards the fields below.
  std::mutex mutex;
  // Empty when no child is supervised. A stop clears this but leaves the address behind, so
  // readers must check the child before they use the address.
  std::optional<platform::ChildProcess> child;
  fs::path path;
  // The command channel address the child was given.
  std::optional<WorkBarIpcAddress> address;
  // The address of a child being started, until the start has ended one way or the other.
  std::optional<WorkBarIpcAddress> starting;
  // Whether a connection to the supervised child's address has gone through yet: until then it
  // may still be opening its listener.
  bool heard = false;
};

// A socket of the address's family bound to it, or -1 with errno set.
int bound_socket(const WorkBarIpcAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = socket_address_of(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // close may overwrite errno, and address_for_own_work_bar needs bind's own error to tell a
    // taken port from other failures.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The address itself while nothing holds it; else the same host on a port the system picks.
WorkBarIpcAddress address_for_own_work_bar(WorkBarIpcAddress address) {
  // Binding is the test for a holder. The probe has to be closed again, or it would itself keep
  // the child from binding the port.
  const int probe = bound_socket(address);
  if (probe >= 0) {
    ::close(probe);
    return address;
  }
  // Only a port in use calls for another one. After any other failure, such as a port this user
  // may not bind, the configured address is kept.
  if (errno != EADDRINUSE) return address;
  const std::uint16_t taken = address.port;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. The old number is
  // kept for the log and for the case that this bind fails as well.
  address.port = 0;
  const int any = bound_socket(address);
  if (any < 0) {
    address.port = taken;
    return address;
  }
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  ::getsockname(any, reinterpret_cast<sockaddr*>(&storage), &length);
  ::close(any);
  address.port = storage.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  NUVRA_LOG_INFO(kLog, "[DesktopLifecycle] Work Bar IPC port {} is taken; this desktop's uses {}",
                 taken, address.port);
  return address;
}

// Stays held while a start waits out its check and a stop its grace period. The supervisor's lock
// is free during those sleeps, so the status and the command address can still be read.
std::mutex& startup_lock() {
  static std::mutex lock;
  return lock;
}

// Created on first use; the pointer tells whether that has happened.
std::atomic<Supervisor*> g_supervisor{nullptr};

// The static's initialiser runs once even when threads race here. The object is never deleted, so
// a pointer loaded from g_supervisor stays valid until the process ends. Stops and queries load
// that pointer instead of calling this, and so do not create a supervisor just to find it empty.
Supervisor& supervisor() {
  static Supervisor* created = [] {
    auto* s = new Supervisor();
    g_supervisor.store(s);
    return s;
  }();
  return *created;
}

// Hosts are compared as text, so two spellings of one IPv6 address count as different.
bool same_address(const WorkBarIpcAddress& a, const WorkBarIpcAddress& b) {
  return a.host == b.host && a.port == b.port;
}

// Whether `address` is that of the work bar this desktop is starting, or started and has not
// reached yet while it runs: a refused connection there means its listener is not open yet.
bool own_work_bar_still_starting(const WorkBarIpcAddress& address) {
  Supervisor* s = g_supervisor.load();
  if (s == nullptr) return false;
  std::lock_guard lock(s->mutex);
  // Covers the time before the child is in the slot, while start_work_bar_helper still holds it
  // locally.
  if (s->starting && same_address(*s->starting, address)) return true;
  if (!s->child || !s->address || s->heard || !same_address(*s->address, address)) return false;
  // A child that has exited will not open its listener any more, so this ends the retries; one
  // that cannot be inspected ends them too.
  Result<bool> exited = s->child->try_wait();
  return exited && !*exited;
}

void note_work_bar_heard(const WorkBarIpcAddress& address) {
  Supervisor* s = g_supervisor.load();
  if (s == nullptr) return;
  std::lock_guard lock(s->mutex);
  // The address is compared because a caller may have connected elsewhere. Once set, a later
  // refusal from this child is reported at once instead of being retried; the next start clears
  // it.
  if (s->child && s->address && same_address(*s->address, address)) s->heard = true;
}

// Connects within `timeout`. This desktop's own work bar opens its listener a moment after its
// process starts, so a refusal from it while it is still starting is tried again until then.
std::expected<Socket, WorkBarLineError> connect_work_bar(const WorkBarIpcAddress& address,
                                                         std::chrono::milliseconds timeout) {
  using Stage = WorkBarLineError::Stage;
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kRetryPause{20};
  const Clock::time_point deadline = Clock::now() + timeout;
  sockaddr_storage storage{};
  const socklen_t length = socket_address_of(address, storage);
  for (;;) {
    // Each try gets a new socket, since POSIX leaves the state of one unspecified after a failed
    // connect. Being non-blocking, it lets the time-out apply to the connect here and to the sends
    // and reads of exchange_work_bar_line.
    Socket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
      return std::unexpected(WorkBarLineError{Stage::kSocket, false, errno_text(errno)});
    }
    int error = 0;
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        // Clamped at zero because a negative time-out would make poll wait without limit.
        const auto left = std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (auto e = wait_for(socket.fd(), POLLOUT, Stage::kConnect, left)) {
          return std::unexpected(*e);
        }
        // A writable socket only says that the connect has ended; SO_ERROR holds how, with 0 for
        // success.
        error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    if (error == 0) {
      note_work_bar_heard(address);
      return socket;
    }
    // Retried only if the pause ends before the deadline: with 10 ms left, a pause of 20 ms no
    // longer fits and the refusal is returned.
    if (error == ECONNREFUSED && Clock::now() + kRetryPause < deadline &&
        own_work_bar_still_starting(address)) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    return std::unexpected(WorkBarLineError{Stage::kConnect, false, errno_text(error)});
  }
}

std::string exe_dir_candidate(const fs::path& dir, std::string_view rest) {
  return (dir / rest).string();
}

}  // namespace

std::string WorkBarIpcAddress::text() const {
  // The brackets keep the port's colon apart from those of the address, as in "[::1]:4000", and
  // parse_work_bar_ipc_address reads that form back.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<WorkBarIpcAddress> parse_work_bar_ipc_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // In "[::1]:4000" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid Windows Work Bar IPC address: invalid socket address syntax");
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where "::1:80" could not be split
    // into host and port with certainty.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return fail("invalid Windows Work Bar IPC address: invalid socket address syntax");
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const std::string host_text(host);
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, host_text.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, host_text.c_str(), &v6) == 1;
  // Parsed as 32 bits so that 70000 is seen and refused; narrowed to 16 bits first, it would pass
  // as 4464.
  auto port = parse_decimal_u32(port_text);
  if ((!is_v4 && !is_v6) || !port || *port > 65535) {
    return fail("invalid Windows Work Bar IPC address: invalid socket address syntax");
  }
  const bool loopback = is_v4 ? (ntohl(v4.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&v6);
  if (!loopback || *port == 0) {
    return fail("Windows Work Bar needs a loopback IPC address with a nonzero port");
  }
  return WorkBarIpcAddress{host_text, static_cast<std::uint16_t>(*port)};
}

Result<WorkBarIpcAddress> work_bar_ipc_address() {
  // Checked before the environment, so the variable cannot move the address of a packaged desktop.
  if (packaged()) return parse_work_bar_ipc_address(kDefaultWorkBarIpcAddress);
  if (auto value = platform::env_raw_text("NUVRA_WORK_BAR_IPC_ADDR")) {
    return parse_work_bar_ipc_address(*value);
  }
  return parse_work_bar_ipc_address(kDefaultWorkBarIpcAddress);
}

Result<WorkBarIpcAddress> work_bar_command_address() {
  // The child's address comes first because its port may differ from the configured one when that
  // was taken. A child being started comes next, and with neither the configured address is used.
  if (Supervisor* s = g_supervisor.load()) {
    std::lock_guard lock(s->mutex);
    if (s->child && s->address) return *s->address;
    if (s->starting) return *s->starting;
  }
  return work_bar_ipc_address();
}

std::string_view WorkBarLineError::stage_name() const {
  switch (stage) {
    case Stage::kSocket:
      return "socket";
    case Stage::kConnect:
      return "connect";
    case Stage::kWrite:
      return "write";
    case Stage::kRead:
      return "read";
  }
  return "read";
}

// Sends the whole line, then reads the reply up to its end as `end` defines it. The time-out
// covers the connect as a whole and then applies afresh to each wait for writing or reading.
std::expected<std::string, WorkBarLineError> exchange_work_bar_line(
    const WorkBarIpcAddress& address, std::string_view line, std::chrono::milliseconds timeout,
    WorkBarReplyEnd end) {
  using Stage = WorkBarLineError::Stage;
  const auto failed = [](Stage stage, int e) {
    return std::unexpected(WorkBarLineError{stage, false, errno_text(e)});
  };
  std::expected<Socket, WorkBarLineError> connected = connect_work_bar(address, timeout);
  if (!connected) return std::unexpected(connected.error());
  const Socket& socket = *connected;
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it SIGPIPE
    // could end the program. A send may take part of the text, so the loop goes on with what is
    // left.
    const ssize_t n = ::send(socket.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = wait_for(socket.fd(), POLLOUT, Stage::kWrite, timeout)) {
        return std::unexpected(*e);
      }
      continue;
    }
    if (n <= 0) return failed(Stage::kWrite, errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char chunk[4096];
  const bool to_close = end == WorkBarReplyEnd::kClose;
  // In line mode, reading ends at a newline, once 65536 bytes have come without one, or when the
  // peer closes.
  while (to_close || (reply.find('\n') == std::string::npos && reply.size() < 65536)) {
    const ssize_t n = ::recv(socket.fd(), chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = wait_for(socket.fd(), POLLIN, Stage::kRead, timeout)) {
        return std::unexpected(*e);
      }
      continue;
    }
    if (n < 0) return failed(Stage::kRead, errno);
    if (n == 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  if (to_close) return reply;
  // Anything after the newline is dropped. If the peer closed without sending one, find gives npos
  // and substr returns the whole reply.
  return reply.substr(0, reply.find('\n'));
}

Status send_work_bar_command(std::string_view command) {
  WorkBarIpcAddress address;
  // Looked up for each command, since a restarted work bar may be listening on another port.
  NUVRA_TRY_ASSIGN(address, work_bar_command_address());
  return send_work_bar_command_to(address, command);
}

Status send_work_bar_command_to(const WorkBarIpcAddress& address, std::string_view command) {
  // A packaged desktop talks only to a listener of its own package.
  if (packaged() && !is_package_listener_owner(address.port)) {
    return fail("Windows Work Bar IPC listener on port {} is not this package's", address.port);
  }
  // The command goes through the JSON writer, so quotes in it cannot break the line. Doubled
  // braces are fmt's escape for single ones, and the newline ends the message.
  const std::string line =
      fmt::format(R"({{"schemaVersion":1,"command":{},"payload":{{"source":"nuvra-desktop"}}}})"
                  "\n",
                  json::string_text(command));
  auto reply = exchange_work_bar_line(address, line, kWorkBarIpcTimeout);
  if (!reply) {
    if (reply.error().timed_out) {
      return fail("Windows Work Bar IPC {} timed out", reply.error().stage_name());
    }
    return fail("Windows Work Bar IPC {} failed: {}", reply.error().stage_name(),
                reply.error().detail);
  }
  if (!reply_is_ok(*reply)) {
    return fail("Windows Work Bar IPC command {} failed: {}", command,
                reply->empty() ? std::string("no reply") : *reply);
  }
  return ok();
}

// The order is the precedence, as start_work_bar_helper takes the first candidate that is a
// regular file. A packaged desktop offers only the copy in its own resources folder, never one
// from the working directory.
std::vector<fs::path> work_bar_exe_candidates() {
  const std::string dist = std::string(kWorkBarDistPath) + "/" + std::string(kWorkBarExeName);
  std::vector<fs::path> out;
  auto exe = platform::current_executable_path();
  std::optional<fs::path> exe_dir;
  if (exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  if (packaged()) {
    if (exe_dir) out.emplace_back(exe_dir_candidate(*exe_dir, "resources/" + dist));
    return out;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The working directory may have been removed; the paths beside the executable are still offered
  // then.
  if (!ec) {
    out.emplace_back((cwd / kDesktopSourceFolder / dist).string());
    out.emplace_back((cwd / dist).string());
  }
  if (exe_dir) {
    out.emplace_back(exe_dir_candidate(*exe_dir, "resources/" + dist));
    out.emplace_back(exe_dir_candidate(*exe_dir, "../resources/" + dist));
    out.emplace_back(exe_dir_candidate(*exe_dir, kWorkBarExeName));
  }
  return out;
}

Result<std::uint32_t> start_work_bar_helper(invoke::AppHandle* app) {
  std::lock_guard startup(startup_lock());
  // Tested under the start-up lock. An update raises its flag before its stop takes that lock, so
  // a start either finishes first and is stopped, or gets here later and sees the flag.
  if (app_quitting().load() || update_install_in_progress().load()) {
    return fail(std::string(kWorkBarPausedText));
  }
  Supervisor& s = supervisor();
  {
    std::lock_guard lock(s.mutex);
    if (s.child) {
      Result<bool> exited = s.child->try_wait();
      if (exited && !*exited) return static_cast<std::uint32_t>(s.child->pid());
      if (exited) {
        NUVRA_LOG_WARN(kLog,
                       "[DesktopLifecycle] previous NuvraWorkBarNative exited before reuse: {}",
                       s.child->exit_status_text());
      } else {
        NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to inspect previous NuvraWorkBarNative: {}",
                       exited.error());
      }
      // Reached when the old child has exited or could not be inspected; either way a new one is
      // started below.
      s.child.reset();
    }
  }
  std::optional<fs::path> program;
  for (const fs::path& candidate : work_bar_exe_candidates()) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      program = candidate;
      break;
    }
  }
  if (!program) return fail(std::string(kWorkBarNotFoundText));

  WorkBarIpcAddress address;
  NUVRA_TRY_ASSIGN(address, work_bar_ipc_address());
  // A packaged desktop keeps the fixed address: its listener check refuses any other owner.
  if (!packaged()) address = address_for_own_work_bar(std::move(address));
  // The address passed on is the one settled just above, possibly with another port than
  // configured, so the child listens where this desktop sends its commands.
  platform::ChildSpec spec{
      .program = *program,
      .env = {{"NUVRA_WORK_BAR_STARTED_BY_NUVRA", "1"},
              {"NUVRA_WORK_BAR_BRIDGE_URL", std::string(kWorkBarBridgeUrl)},
              {"NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR",
               storage_plane::work_bar_bridge_descriptor_file().string()},
              {"NUVRA_WORK_BAR_IPC_ADDR", address.text()}},
      .null_output = true,
      .no_window = true,
      .null_input = true,
  };
  if (auto desktop = platform::current_executable_path()) {
    spec.env.emplace_back("NUVRA_WORK_BAR_DESKTOP_EXE", utf8_lossy(desktop->string()));
  }
  Result<platform::ChildProcess> spawned = platform::spawn_child(spec);
  if (!spawned) {
    return fail("failed to spawn NuvraWorkBarNative at {}: {}", program->string(), spawned.error());
  }
  platform::ChildProcess child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  {
    std::lock_guard lock(s.mutex);
    // Published before the child is in the slot, so commands sent during the check below go to its
    // address and a refused connect is tried again.
    s.starting = address;
  }
  std::this_thread::sleep_for(kWorkBarStartupCheck);
  // Catches a program that fails right after its start. One whose state cannot be read passes as
  // started and goes into the slot.
  if (Result<bool> exited = child.try_wait(); exited && *exited) {
    std::lock_guard lock(s.mutex);
    s.starting.reset();
    return fail("NuvraWorkBarNative at {} exited during startup with status {}", program->string(),
                child.exit_status_text());
  }
  {
    std::lock_guard lock(s.mutex);
    // The child goes in and `starting` is cleared under one lock, so work_bar_command_address does
    // not find a moment with neither and fall back to the configured port.
    s.child = std::move(child);
    s.path = *program;
    s.address = address;
    s.heard = false;
    s.starting.reset();
  }
  // Callers may pass no app, and then nothing is emitted. The supervisor's lock is released by
  // now, the start-up lock is still held.
  if (app != nullptr) emit_runtime_health_changed(*app);
  return pid;
}

void stop_work_bar_helper(std::string_view reason) {
  std::lock_guard startup(startup_lock());
  Supervisor* s = g_supervisor.load();
  if (s == nullptr) return;
  std::optional<platform::ChildProcess> child;
  fs::path path;
  std::optional<WorkBarIpcAddress> address;
  {
    std::lock_guard lock(s->mutex);
    // Taken out of the slot so that the supervisor's lock is not held through the quit command,
    // the grace period and the final wait. Others see no child from here on.
    child = std::move(s->child);
    // A moved-from optional still holds a value, so it has to be cleared explicitly.
    s->child.reset();
    path = s->path;
    address = s->address;
  }
  if (!child) return;
  Result<bool> exited = child->try_wait();
  if (!exited) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to inspect NuvraWorkBarNative during {}: {}",
                   reason, exited.error());
  } else if (!*exited) {
    // To the child's own address: the slot no longer names it.
    if (address) (void)send_work_bar_command_to(*address, "quit");
    // The grace period is slept in full, even if the quit command failed or the child left early.
    // After it, a child that still runs or cannot be inspected is terminated and then waited for.
    std::this_thread::sleep_for(kWorkBarQuitGrace);
    Result<bool> again = child->try_wait();
    if (!again || !*again) {
      if (Status killed = child->terminate(); !killed) {
        NUVRA_LOG_WARN(kLog,
                       "[DesktopLifecycle] failed to stop NuvraWorkBarNative at {} during {}: {}",
                       path.string(), reason, killed.error());
      }
      (void)child->wait();
    }
  }
}

void stop_work_bar_for_update() {
  std::lock_guard startup(startup_lock());
  Supervisor* s = g_supervisor.load();
  if (s == nullptr) return;
  // Unlike stop_work_bar_helper, this keeps the supervisor's lock through the terminate and the
  // wait; a status query made meanwhile answers "busy".
  std::lock_guard lock(s->mutex);
  if (!s->child) return;
  Result<bool> exited = s->child->try_wait();
  Status stopped = ok();
  if (!exited) {
    stopped = fail(exited.error());
  } else if (!*exited) {
    stopped = s->child->terminate();
    // Waiting makes sure the process has ended, not merely been told to, before the update goes
    // on.
    if (stopped) stopped = s->child->wait();
  }
  if (!stopped) {
    // Left in the slot: a later stop or start deals with it.
    NUVRA_LOG_WARN(kLog, "[AppUpdate] owned Work Bar stop failed: {}", stopped.error());
    return;
  }
  // A child that had already exited arrives here too, with `stopped` still at its initial ok.
  s->child.reset();
}

RuntimeHealthService work_bar_service_status() {
  RuntimeHealthService out{
      "windows-work-bar-native", "not-started",
      "Windows Nuvra Work Bar native helper lifecycle is supervised by Nuvra Desktop."};
  Supervisor* s = g_supervisor.load();
  if (s == nullptr) return out;
  // Only tries the lock, so a health query does not hang behind a stop that is waiting for the
  // process to end.
  std::unique_lock lock(s->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    out.status = "busy";
    return out;
  }
  if (!s->child) return out;
  Result<bool> exited = s->child->try_wait();
  if (!exited) {
    out.status = "unknown";
    // Clearing the slot means "unknown" or "stopped" is reported once; the next query finds no
    // child and answers "not-started".
    s->child.reset();
  } else if (*exited) {
    out.status = "stopped";
    s->child.reset();
  } else {
    out.status = "ready";
  }
  return out;
}

std::optional<std::uint32_t> supervised_work_bar_pid() {
  Supervisor* s = g_supervisor.load();
  if (s == nullptr) return std::nullopt;
  std::lock_guard lock(s->mutex);
  // Says whether a child is in the slot, not whether it still runs: one that has exited keeps its
  // pid here until a start, a stop or a status query clears it.
  if (!s->child) return std::nullopt;
  return static_cast<std::uint32_t>(s->child->pid());
}

}  // namespace nuvra::desktop_lifecycle
