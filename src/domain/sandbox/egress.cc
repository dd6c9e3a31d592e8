#include "domain/sandbox/egress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "domain/sandbox/git_http.h"
#include "domain/sandbox/settings.h"
#include "domain/sandbox/windows_service.h"
#include "platform/hyperv_socket.h"
#include "platform/named_pipe.h"
#include "platform/service_manager.h"
#include "utils/text.h"

namespace nuvra::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadRead = 2048;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kRelayBuffer = 64 * 1024;
constexpr std::size_t kMaxRefusedHosts = 64;
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kAcceptPoll = std::chrono::milliseconds(20);
constexpr auto kPipePoll = std::chrono::milliseconds(15);
constexpr std::size_t kProtocolInfoBytes = 628;

bool hex_digits(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool decimal(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number with an optional "+", at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view t, std::uint64_t max) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (!decimal(t)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// A failed write is of no further use to anybody.
void write_egress_response(int fd, int code, std::string_view message) {
  if (code == 200) {
    (void)write_all_fd(
        fd, "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\n\r\n");
    return;
  }
  std::string_view reason = "Error";
  switch (code) {
    case 400:
      reason = "Bad Request";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    default:
      break;
  }
  const std::string body = fmt::format("Nuvra Sandbox: {}\n", message);
  (void)write_all_fd(fd, fmt::format("HTTP/1.1 {} {}\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\n"
                                     "Content-Type: text/plain\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n{}",
                                     code, reason, body.size(), body));
}

namespace {

void record_refused(EgressShared& shared, const std::string& host) {
  std::lock_guard hold(shared.report_mutex);
  auto& refused = shared.report.refused_hosts;
  if (refused.size() < kMaxRefusedHosts || refused.contains(host)) refused.insert(host);
}

// Saturating; false once the run's budget is passed.
bool account_bytes(EgressShared& shared, std::uint64_t n) {
  std::uint64_t now = shared.bytes.load();
  std::uint64_t next = 0;
  do {
    next = now > std::numeric_limits<std::uint64_t>::max() - n
               ? std::numeric_limits<std::uint64_t>::max()
               : now + n;
  } while (!shared.bytes.compare_exchange_weak(now, next));
  return next <= shared.limits.total_bytes;
}

void register_socket(EgressShared& shared, std::uint64_t number, int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return;
  std::lock_guard hold(shared.registry_mutex);
  shared.registry[number].push_back(copy);
}

void unregister(EgressShared& shared, std::uint64_t number) {
  std::vector<int> fds;
  {
    std::lock_guard hold(shared.registry_mutex);
    auto it = shared.registry.find(number);
    if (it == shared.registry.end()) return;
    fds = std::move(it->second);
    shared.registry.erase(it);
  }
  for (int fd : fds) ::close(fd);
}

struct TunnelStats {
  Clock::time_point created = Clock::now();
  std::atomic<std::int64_t> last_ms{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::int64_t since_created() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created).count();
  }
};

// One direction of a tunnel; `toward_guest` counts its bytes as bytes in.
void relay(EgressShared& shared, int from, int to, TunnelStats& stats, bool toward_guest) {
  std::vector<char> buffer(kRelayBuffer);
  auto both_down = [&] {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  };
  while (true) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (shared.stop) return;
        if (stats.since_created() - stats.last_ms.load() >= shared.io_timeout.count()) return;
        continue;
      }
      return;
    }
    if (n == 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    const auto size = static_cast<std::uint64_t>(n);
    if (!account_bytes(shared, size)) {
      both_down();
      return;
    }
    if (!write_all_fd(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      both_down();
      return;
    }
    (toward_guest ? stats.bytes_in : stats.bytes_out) += size;
    stats.last_ms = stats.since_created();
  }
}

struct Head {
  std::string text;
  std::string early;
};

std::optional<Head> read_head(EgressShared& shared, int guest) {
  const auto deadline = Clock::now() + shared.io_timeout;
  std::string bytes;
  char chunk[kHeadRead];
  while (true) {
    if (Clock::now() >= deadline || shared.stop) return std::nullopt;
    const ssize_t n = ::recv(guest, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // The terminator is looked for before the size is held against the limit.
    if (const auto end = bytes.find("\r\n\r\n"); end != std::string::npos) {
      return Head{bytes.substr(0, end + 4), bytes.substr(end + 4)};
    }
    if (bytes.size() > kHeadLimit) return std::nullopt;
  }
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto space = line.find(' ', start);
    parts.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) return parts;
    start = space + 1;
  }
}

// For an absolute http:// target: the host it names when the allow-list rule accepts it (else
// an empty text). Nothing for any other target.
std::optional<std::string> plain_http_host(std::string target) {
  target = ascii_lowercase(target);
  if (!target.starts_with("http://")) return std::nullopt;
  std::string_view authority = std::string_view(target).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return validate_allowlist_host(authority).value_or(std::string());
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<EgressEndpoint> parse_egress_identifier(std::string_view identifier) {
  const auto invalid = [] { return fail("invalid egress identifier"); };
  constexpr std::string_view kPrefix = "/nuvra-egress/";
  if (!identifier.starts_with(kPrefix)) return invalid();
  identifier.remove_prefix(kPrefix.size());
  const auto dash = identifier.find('-');
  if (dash == std::string_view::npos) return invalid();
  const auto pid = parse_number(identifier.substr(0, dash), 0xFFFF'FFFFu);
  const std::string_view hex = identifier.substr(dash + 1);
  if (!pid || *pid == 0 || hex.size() != 32 || !hex_digits(hex)) return invalid();
  return EgressEndpoint{static_cast<std::uint32_t>(*pid),
                        fmt::format("\\\\.\\pipe\\NuvraSandboxEgress-{}-{}", *pid, hex)};
}

namespace {

bool public_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0xC6120000u, 15)) return true;  // 198.18.0.0/15, benchmarking, reachable
  return !(in(0x00000000u, 8) || in(0x0A000000u, 8) || in(0x64400000u, 10) || in(0x7F000000u, 8) ||
           in(0xA9FE0000u, 16) || in(0xAC100000u, 12) || in(0xC0000000u, 24) ||
           in(0xC0000200u, 24) || in(0xC0A80000u, 16) || in(0xC6336400u, 24) ||
           in(0xCB007100u, 24) || in(0xE0000000u, 4) || in(0xF0000000u, 4));
}

bool public_v6(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) {
    return public_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                     std::uint32_t{b[14]} << 8 | b[15]);
  }
  static const std::uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return false;                                // ::
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return false;                  // ::1
  if ((b[0] & 0xFE) == 0xFC) return false;                                         // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                         // fe80::/10
  if (b[0] == 0xFF) return false;                                                  // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  return true;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    return public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return public_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return false;
}

bool is_public_address(std::string_view ip_text) {
  const std::string text(ip_text);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_public_address(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_public_address(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

EgressNetwork system_egress_network() {
  EgressNetwork n;
  n.resolve = [](const std::string& host,
                 std::uint16_t port) -> Result<std::vector<sockaddr_storage>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
      return fail("resolve failed");
    }
    std::vector<sockaddr_storage> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof s));
      out.push_back(s);
    }
    ::freeaddrinfo(found);
    return out;
  };
  n.connect = [](const sockaddr_storage& address, std::chrono::milliseconds limit) -> Result<int> {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket failed");
    const socklen_t length =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return fail("connect failed");
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return fail("connect failed");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  };
  return n;
}

std::shared_ptr<EgressShared> make_egress_shared(EgressPolicy policy, EgressNetwork network) {
  auto shared = std::make_shared<EgressShared>();
  shared->limits = egress_limits_for(policy);
  shared->io_timeout = std::chrono::seconds(shared->limits.idle_timeout_seconds);
  shared->policy = std::move(policy);
  shared->network = std::move(network);
  return shared;
}

void handle_egress_connection(const std::shared_ptr<EgressShared>& shared_ptr, std::uint64_t number,
                              int guest) {
  EgressShared& shared = *shared_ptr;
  set_timeouts(guest, shared.io_timeout);
  auto answer = [&](int code, std::string_view message) {
    write_egress_response(guest, code, message);
    ::close(guest);
  };
  auto head = read_head(shared, guest);
  if (!head) return answer(400, "malformed or incomplete request");
  if (!is_valid_utf8(head->text)) return answer(400, "malformed request");
  const std::string_view line = std::string_view(head->text).substr(0, head->text.find("\r\n"));
  const auto parts = split_spaces(line);
  if (parts.size() != 3 || parts[2].size() < 7 || !parts[2].starts_with("HTTP/1.")) {
    return answer(400, "malformed request");
  }
  if (parts[0] != "CONNECT") {
    // Every plain-HTTP request is refused; only a valid host name is recorded.
    if (auto host = plain_http_host(std::string(parts[1]))) {
      if (!host->empty()) record_refused(shared, *host);
      return answer(403, "plain HTTP is not allowed; use HTTPS");
    }
    return answer(405, "only CONNECT is supported");
  }
  const std::string_view target = parts[1];
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return answer(400, "malformed request");
  const auto host = validate_allowlist_host(target.substr(0, colon));
  const auto port = parse_number(target.substr(colon + 1), 65535);
  if (!host || !port) return answer(400, "malformed request");
  if (!egress_host_allowed(shared.policy, *host, static_cast<std::uint16_t>(*port))) {
    record_refused(shared, *host);
    return answer(403, "this host is not on the allowed list");
  }
  auto addresses = shared.network.resolve(*host, static_cast<std::uint16_t>(*port));
  if (!addresses || addresses->empty()) return answer(502, "the host name could not be resolved");
  for (const auto& a : *addresses) {
    if (!is_public_address(reinterpret_cast<const sockaddr*>(&a))) {
      record_refused(shared, *host);
      return answer(403, "the host resolved to a private address");
    }
  }
  // Only to an address that was checked: the name is never resolved again.
  int upstream = -1;
  for (const auto& a : *addresses) {
    auto connected = shared.network.connect(a, kConnectLimit);
    if (connected) {
      upstream = *connected;
      break;
    }
  }
  if (upstream < 0) return answer(502, "the host could not be reached");
  set_timeouts(upstream, shared.io_timeout);
  register_socket(shared, number, upstream);
  if (shared.stop) {
    close_fd(upstream);
    close_fd(guest);
    return;
  }
  TunnelStats stats;
  if (shared.git && *host == shared.git->upstream_server_name) {
    GitProxyEgress ops;
    ops.account = [&shared](std::uint64_t n) { return account_bytes(shared, n); };
    ops.stop = &shared.stop;
    ops.io_timeout = shared.io_timeout;
    GitProxyCounters counted;
    hand_off_git_connection(ops, *shared.git, guest, std::move(head->early), upstream, counted);
    std::lock_guard hold(shared.report_mutex);
    EgressHostAccount& account = shared.report.hosts[*host];
    account.connections += 1;
    account.bytes_in += counted.to_guest;
    account.bytes_out += counted.to_upstream;
    return;
  }
  write_egress_response(guest, 200, "");
  bool open = true;
  if (!head->early.empty()) {
    if (!account_bytes(shared, head->early.size()) || !write_all_fd(upstream, head->early)) {
      ::shutdown(guest, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
      open = false;
    } else {
      stats.bytes_out += head->early.size();
    }
  }
  if (open) {
    std::thread back([&] { relay(shared, upstream, guest, stats, true); });
    relay(shared, guest, upstream, stats, false);
    back.join();
  }
  {
    std::lock_guard hold(shared.report_mutex);
    EgressHostAccount& account = shared.report.hosts[*host];
    account.connections += 1;
    account.bytes_in += stats.bytes_in;
    account.bytes_out += stats.bytes_out;
  }
  close_fd(upstream);
  close_fd(guest);
}

void serve_egress_listener(const std::shared_ptr<EgressShared>& shared, int listener) {
  while (!shared->stop) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      ::close(fd);
      continue;
    }
    if (shared->active.load() >= shared->limits.concurrent_connections ||
        shared->accepted.load() >= shared->limits.total_connections) {
      set_timeouts(fd, std::chrono::seconds(1));
      write_egress_response(fd, 503, "connection budget exhausted");
      ::close(fd);
      continue;
    }
    ++shared->active;
    ++shared->accepted;
    const std::uint64_t number = shared->next_connection++;
    register_socket(*shared, number, fd);
    try {
      std::thread worker([shared, number, fd] {
        ::pthread_setname_np(::pthread_self(), "vm-egress-conn");
        handle_egress_connection(shared, number, fd);
        // The guest sees its connection end only when the registered duplicates close, so the
        // slot is given back first: a guest that connects again once it saw the end is never
        // turned away by the connection it just finished.
        --shared->active;
        unregister(*shared, number);
      });
      std::lock_guard hold(shared->threads_mutex);
      shared->threads.push_back(std::move(worker));
    } catch (const std::system_error&) {
      --shared->active;
      unregister(*shared, number);
      ::close(fd);
    }
  }
  ::close(listener);
}

Result<int> open_egress_listener(std::string_view identifier, const std::atomic<bool>& stop) {
  NUVRA_TRY_LET(EgressEndpoint endpoint, parse_egress_identifier(identifier));
  platform::StreamSocket pipe;
  while (true) {
    auto opened = platform::open_pipe(endpoint.pipe_name);
    if (opened) {
      pipe = std::move(*opened);
      break;
    }
    const bool later = opened.error().is_os(platform::win32::kFileNotFound) ||
                       opened.error().is_os(platform::win32::kPipeBusy);
    if (!later || stop) return fail("egress pipe unavailable");
    std::this_thread::sleep_for(kPipePoll);
  }
  auto server = platform::pipe_server_process_id(pipe);
  auto service = platform::query_service_status(kSandboxServiceName);
  if (!server || !service || service->current_state != platform::kServiceRunning ||
      service->process_id != *server) {
    return fail("unexpected egress pipe server");
  }
  while (true) {
    auto waiting = pipe.available();
    if (!waiting) return fail("egress pipe unavailable");
    if (*waiting >= kProtocolInfoBytes) break;
    if (stop || pipe.at_end()) return fail("egress pipe unavailable");
    std::this_thread::sleep_for(kPipePoll);
  }
  auto received = pipe.receive_with_handle(kProtocolInfoBytes);
  if (!received) return fail("egress pipe unavailable");
  const int listener = received->second;
  const auto fields = platform::read_protocol_info(received->first);
  if (!fields || fields->family != 34 || fields->type != 1 || fields->protocol != 1 ||
      listener == platform::kNoHandle) {
    close_fd(listener);
    return fail("not a Hyper-V stream");
  }
  if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0 ||
      !pipe.write_all(std::string_view("\x01", 1))) {
    ::close(listener);
    return fail("egress listener not adopted");
  }
  return listener;
}

void run_egress_accept_loop(const std::shared_ptr<EgressShared>& shared, std::string identifier) {
  auto listener = open_egress_listener(identifier, shared->stop);
  if (!listener) return;
  serve_egress_listener(shared, *listener);
}

Result<EgressRelay> start_vm_egress(EgressPolicy policy, std::optional<VmGitAccess> git,
                                    EgressNetwork network) {
  if (policy.public_https && git) return fail("sandbox_egress_unavailable");
  EgressRelay relay;
  relay.egress_id = new_egress_id();
  relay.shared = make_egress_shared(std::move(policy), std::move(network));
  if (git) relay.shared->git = git->handoff;
  relay.git = std::move(git);
  try {
    relay.accept = std::thread([shared = relay.shared, id = relay.egress_id] {
      ::pthread_setname_np(::pthread_self(), "vm-egress-accpt");
      run_egress_accept_loop(shared, id);
    });
  } catch (const std::system_error&) {
    return fail("sandbox_egress_unavailable");
  }
  return relay;
}

EgressRelay start_vm_egress_on_listener(std::shared_ptr<EgressShared> shared, int listener) {
  EgressRelay egress;
  egress.egress_id = new_egress_id();
  egress.shared = std::move(shared);
  egress.accept =
      std::thread([shared = egress.shared, listener] { serve_egress_listener(shared, listener); });
  return egress;
}

namespace {

// Stops accepting and ends every tunnel; the accept thread and the connection threads joined.
void shutdown_vm_egress(EgressShared& shared, std::thread& accept) {
  shared.stop = true;
  if (accept.joinable()) accept.join();
  {
    std::lock_guard hold(shared.registry_mutex);
    for (auto& [number, fds] : shared.registry) {
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(shared.threads_mutex);
    threads.swap(shared.threads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace

EgressRelay& EgressRelay::operator=(EgressRelay&& other) noexcept {
  if (this != &other) {
    if (shared) shutdown_vm_egress(*shared, accept);
    egress_id = std::move(other.egress_id);
    shared = std::move(other.shared);
    accept = std::move(other.accept);
    git = std::move(other.git);
  }
  return *this;
}

EgressRelay::~EgressRelay() {
  if (shared) shutdown_vm_egress(*shared, accept);
}

EgressAccounting stop_vm_egress(EgressRelay egress) {
  EgressShared& shared = *egress.shared;
  shutdown_vm_egress(shared, egress.accept);
  EgressAccounting report;
  {
    std::lock_guard hold(shared.report_mutex);
    report = shared.report;
  }
  if (shared.git) {
    report.git_connected = true;
    std::lock_guard hold(shared.git->repos_mutex);
    report.repos = shared.git->repos;
  }
  return report;
}

}  // namespace nuvra::sandbox
