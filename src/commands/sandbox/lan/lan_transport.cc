/*
 * Talks to a node on the local network over TLS 1.3 with a pinned certificate, one JSON line out
 * and one JSON line back. A configuration from build_lan_tls_config comes first, since its context
 * carries the certificate check. connect_lan_node then resolves the host, insists on private
 * addresses and passes them to connect_lan_addresses. send_lan_request takes the connection out of
 * its slot and returns it only after a reply that parses, so a broken or abandoned exchange leaves
 * the slot empty. Failures come back as short error codes.
 */
#include "commands/sandbox/lan/lan_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <boost/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "domain/command_runs/lan_project.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/http_client/pinned_certificate.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Sole owner of the socket and the TLS object. Holding the context as well lets the connection
// outlive the configuration it was made from.
struct LanConnection::State {
  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<SSL_CTX> context;
  std::string buffered;  // bytes after the last reply line
  // The TLS object goes first because it still refers to the socket; SSL_set_fd leaves closing the
  // socket to this code.
  ~State() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

LanConnection::LanConnection() : state_(std::make_unique<State>()) {}
// The destructor and the moves are defined here because they need State as a complete type.
LanConnection::~LanConnection() = default;
LanConnection::LanConnection(LanConnection&&) noexcept = default;
LanConnection& LanConnection::operator=(LanConnection&&) noexcept = default;

namespace {

// Counted in base64 characters, which decode to at most 24576 bytes.
constexpr std::size_t kMaxCertText = 32768;
constexpr std::size_t kReadChunk = 8192;

// Tests only the length and the alphabet, so line breaks and the URL-safe letters are refused.
// Where the padding stands is left to the decoder.
bool standard_base64_text(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
  });
}

bool in_v4(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // One closing dot, as in a fully qualified name, is allowed; it still counts towards the 253.
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  // The `<=` makes a name that is empty after its dot was removed go through the loop once and
  // fail on the empty label. "a..b" fails the same way at its second label.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

bool ip_text(std::string_view name) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(name);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Waits until the socket is ready for `events` or the deadline passes; false on time-out.
bool wait_io(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Worked out anew on each pass, so an interrupted poll does not extend the wait. The cast
    // drops fractions, so less than a millisecond left counts as time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // poll takes an int, hence the cap; a wait cut short by it returns 0 and goes round again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

// Returns a connected, non-blocking socket that the caller must close, or -1 with nothing left
// open.
int connect_one(const sockaddr_storage& addr, Clock::time_point deadline) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
  if (errno == EINPROGRESS && wait_io(fd, POLLOUT, deadline)) {
    // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded. A refused
    // connection becomes writable too.
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0) return fd;
  }
  ::close(fd);
  return -1;
}

enum class IoOutcome { done, closed, timed_out };

// Drives one non-blocking TLS call until it completes.
template <class Call>
IoOutcome drive_ssl(SSL* ssl, int fd, Clock::time_point deadline, Call call, int* result) {
  while (true) {
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a plain
    // "try again" look like a failure.
    ERR_clear_error();
    const int r = call();
    if (r > 0) {
      *result = r;
      return IoOutcome::done;
    }
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    // TLS may need to read while writing and the reverse, so the wait follows what the library
    // asks for, not the kind of call. Any other result, including a rejected certificate, counts
    // as closed.
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return IoOutcome::closed;
    if (!wait_io(fd, events, deadline)) return IoOutcome::timed_out;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_lan_node_certificate(const Node& node) {
  const std::string& text = node.tls_cert_der_base64;
  // The size is checked before decoding, so an oversized text costs no decoding work.
  if (text.size() > kMaxCertText || !standard_base64_text(text)) {
    return fail("lan_discovery_invalid");
  }
  auto bytes = base64_decode(text);
  if (!bytes) return fail("lan_discovery_invalid");
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool is_private_lan_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    // The address is stored in network byte order, while the ranges below are written in host
    // order.
    const std::uint32_t ip =
        ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return in_v4(ip, 0x0A000000, 8) || in_v4(ip, 0xAC100000, 12) || in_v4(ip, 0xC0A80000, 16) ||
           in_v4(ip, 0xA9FE0000, 16) || in_v4(ip, 0x64400000, 10);
  }
  if (address->sa_family == AF_INET6) {
    const std::uint8_t* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    // Unique local fc00::/7 and link-local fe80::/10. For fd12::1 the first byte 0xFD masked with
    // 0xFE gives 0xFC, a match; ::1 and IPv4-mapped addresses match neither.
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
  }
  return false;
}

// Takes literal addresses only; a host name gives false without a lookup.
bool is_private_lan_address(std::string_view ip) {
  const std::string s(ip);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_private_lan_address(reinterpret_cast<const sockaddr*>(&v4));
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_private_lan_address(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

Result<LanTlsConfig> build_lan_tls_config(const Node& node) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Minimum and maximum are both set, so no other TLS version can be negotiated.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail("lan_tls_invalid");
  }
  NUVRA_TRY_LET(std::vector<std::uint8_t> der, decode_lan_node_certificate(node));
  const bool is_ip = ip_text(node.tls_server_name);
  if (!is_ip && !valid_dns_name(node.tls_server_name)) return fail("lan_tls_name_invalid");
  auto registered = std::make_shared<utils::http_client::RegisteredCertificate>();
  registered->der = std::move(der);
  // Ties the context to this node's certificate and name, so a configuration serves one node only.
  if (!utils::http_client::install_pinned_certificate_verifier(ctx.get(), registered,
                                                               node.tls_server_name)) {
    return fail("lan_tls_invalid");
  }
  return LanTlsConfig{ctx, node.tls_server_name, is_ip};
}

Result<LanConnection> connect_lan_addresses(const std::vector<sockaddr_storage>& addresses,
                                            const LanTlsConfig& tls,
                                            std::chrono::milliseconds limit) {
  // A node that hangs up under a write is an error of that exchange, not a signal that ends
  // the program.
  platform::ignore_broken_pipe_signal();
  // One deadline covers all the addresses and the handshake, so a slow first address leaves less
  // time for the others.
  const auto deadline = Clock::now() + limit;
  int fd = -1;
  for (const auto& addr : addresses) {
    fd = connect_one(addr, deadline);
    if (fd >= 0) break;
    if (Clock::now() >= deadline) break;
  }
  if (fd < 0) return fail("lan_node_unreachable");
  LanConnection connection;
  auto& st = connection.state();
  // From here the connection owns the socket, and each early return below closes it.
  st.fd = fd;
  st.context = tls.context;
  st.ssl = SSL_new(tls.context.get());
  if (!st.ssl || SSL_set_fd(st.ssl, fd) != 1) return fail("lan_tls_verification_failed");
  // The server name extension carries host names only, so a literal address is not sent.
  if (!tls.server_name_is_ip) SSL_set_tlsext_host_name(st.ssl, tls.server_name.c_str());
  int r = 0;
  switch (drive_ssl(st.ssl, fd, deadline, [&] { return SSL_connect(st.ssl); }, &r)) {
    case IoOutcome::done:
      return connection;
    case IoOutcome::timed_out:
      // A handshake that runs out of time is reported like a node that never answered; one that
      // breaks off is reported as failed verification.
      return fail("lan_node_unreachable");
    case IoOutcome::closed:
      break;
  }
  return fail("lan_tls_verification_failed");
}

Result<LanConnection> connect_lan_node(const Node& node, const LanTlsConfig& tls,
                                       std::chrono::milliseconds limit) {
  // The lookup counts against the limit: 3 s of a 12 s limit leave 9 s to connect. getaddrinfo
  // takes no deadline, so the limit is looked at only after it returns.
  const auto started = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(node.port);
  if (::getaddrinfo(node.host.c_str(), port.c_str(), &hints, &found) != 0) {
    return fail("lan_node_unreachable");
  }
  std::vector<sockaddr_storage> addresses;
  bool all_private = true;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // One public address among the results refuses the whole host, not just that address.
    if (!is_private_lan_address(a->ai_addr)) all_private = false;
    sockaddr_storage copy{};
    // Copied because the list is freed before connecting. The connection uses these very addresses
    // with no second lookup, so what was checked is what gets dialled.
    std::memcpy(&copy, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof(copy)));
    addresses.push_back(copy);
  }
  ::freeaddrinfo(found);
  if (addresses.empty() || !all_private) return fail("lan_address_invalid");
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (used >= limit) return fail("lan_node_unreachable");
  return connect_lan_addresses(addresses, tls, limit - used);
}

// The size is the longest reply line accepted, without its newline: 16 MiB plus 512 bytes for a
// frame, 2 MiB otherwise. The time covers sending and receiving together.
LanOpLimits lan_op_limits(std::string_view op) {
  using std::chrono::seconds;
  if (op == "desktop.frame") return {16'777'728, seconds(25)};
  if (op == "desktop.launch") return {2'097'152, seconds(100)};
  if (op == "desktop.quiesce") return {2'097'152, seconds(85)};
  return {2'097'152, seconds(25)};
}

// Kept apart from map_lan_reply because the two failures differ for the connection: a line that
// does not parse loses it, a well-formed refusal does not.
Result<LanReply> parse_lan_reply(std::string_view line) {
  auto reply = from_json_text<LanReply>(line);
  if (!reply) return fail("lan_response_invalid");
  return std::move(*reply);
}

Result<bj::value> map_lan_reply(LanReply reply) {
  switch (reply.status) {
    case 200:
      return std::move(reply.data);
    case 403:
      return fail("lan_authority_denied");
    case 409:
      return fail("lan_remote_changed");
    case 422: {
      // Four node codes share one project limit error; a code missing from this table becomes
      // lan_node_rejected_request.
      static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
          {"project_limit", "lan_project_limit_1024_files_64_mib"},
          {"project_too_large", "lan_project_limit_1024_files_64_mib"},
          {"project_file_limit", "lan_project_limit_1024_files_64_mib"},
          {"project_entry_limit", "lan_project_limit_1024_files_64_mib"},
          {"project_file_too_large", "lan_file_exceeds_512_kib"},
          {"unsupported_project_entry", "lan_project_file_unavailable"}};
      const bj::object* error = reply.error.if_object();
      const bj::value* code = error ? error->if_contains("code") : nullptr;
      if (!code || !code->is_string()) return fail("lan_node_rejected_request");
      const auto it = std::ranges::find(kCodes, std::string_view(code->get_string()),
                                        &std::pair<std::string_view, std::string_view>::first);
      if (it == std::end(kCodes)) return fail("lan_node_rejected_request");
      // The path is text from the node, so it joins the error only if it passes the project path
      // rules, as in "lan_file_exceeds_512_kib: src/a.bin". Otherwise the code goes out alone.
      const bj::value* path = error->if_contains("path");
      if (path && path->is_string() &&
          domain::command_runs::is_valid_lan_path(path->get_string())) {
        return fail(std::string(it->second) + ": " + std::string(path->get_string()));
      }
      return fail(std::string(it->second));
    }
    default:
      return fail("lan_node_unavailable");
  }
}

namespace {

// The watch's checks in order; the owner's busy moments are not failures.
Status run_watch_checks(const LanLeaseView& lease, const LanSessionWatch& watch) {
  // Passes every error on except kLanOwnerUnavailable, which becomes success so that the exchange
  // continues and the next tick asks again.
  auto step = [](Status s) -> Status {
    if (!s && s.error().text() == kLanOwnerUnavailable) return ok();
    return s;
  };
  // Not wrapped in step, so an expired lease ends the exchange whatever the owner check would say.
  if (auto s = check_lan_lease_expiry(lease.expires_at); !s) return s;
  if (auto s = step(verify_lan_owner(watch.owner)); !s) return s;
  if (watch.project) {
    if (auto s = step(watch.project()); !s) return s;
  }
  return ok();
}

}  // namespace

Result<bj::value> send_lan_request(LanConnectionSlot& slot, std::string_view op,
                                   const bj::value& args, const LanLeaseView& lease,
                                   const LanSessionWatch& watch, bool* watch_failed) {
  // Set to true only when the watch ends the exchange, so a caller can tell a session that no
  // longer holds from a network failure.
  if (watch_failed) *watch_failed = false;
  if (!slot) return fail("lan_connection_closed");
  LanConnection connection = std::move(*slot);
  // Emptied before the first byte goes out, so each return before the emplace below destroys the
  // connection. After a half-finished exchange, a late reply could otherwise be taken for the
  // answer to the next request.
  slot.reset();
  auto& st = connection.state();

  std::string line;
  try {
    line = json::write(bj::object{{"op", op}, {"run", lease.run}, {"lease", lease.token},
                                  {"args", args}});
  } catch (...) {
    return fail("lan_request_invalid");
  }
  // The newline marks the end of the request for the node.
  line.push_back('\n');
  const LanOpLimits limits = lan_op_limits(op);
  const auto deadline = Clock::now() + limits.timeout;
  auto next_watch = Clock::now() + watch.interval;

  // Waits for the socket in slices that end at each watch tick; the watch's failure or the
  // time-out ends the exchange.
  std::optional<Error> ended;
  auto wait_slice = [&](short events) -> bool {
    while (true) {
      const auto now = Clock::now();
      if (now >= deadline) {
        ended = Error("lan_connection_timeout");
        return false;
      }
      if (now >= next_watch) {
        if (auto checked = run_watch_checks(lease, watch); !checked) {
          ended = checked.error();
          if (watch_failed) *watch_failed = true;
          return false;
        }
        next_watch = Clock::now() + watch.interval;
      }
      // Sleeps until whichever comes first, the deadline or the next tick. With a 25 s limit and a
      // 1 s interval it wakes after 1 s, runs the checks and waits on; a false return goes back to
      // the top, which decides which of the two was reached.
      if (wait_io(st.fd, events, std::min(deadline, next_watch))) return true;
    }
  };
  // One TLS call, retried as the socket allows.
  auto ssl_call = [&](auto call, int* result) -> bool {
    // The same retry pattern as drive_ssl, but waiting through wait_slice so that the watch keeps
    // running.
    while (true) {
      ERR_clear_error();
      const int r = call();
      if (r > 0) {
        *result = r;
        return true;
      }
      const int e = SSL_get_error(st.ssl, r);
      short events = 0;
      if (e == SSL_ERROR_WANT_READ) events = POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      else {
        ended = Error("lan_connection_closed");
        return false;
      }
      if (!wait_slice(events)) return false;
    }
  };

  std::size_t written = 0;
  while (written < line.size()) {
    int n = 0;
    // A retried SSL_write must be given the same data again; `written` moves only after a success,
    // so it is.
    if (!ssl_call([&] { return SSL_write(st.ssl, line.data() + written,
                                         static_cast<int>(line.size() - written)); },
                  &n)) {
      return std::unexpected(*ended);
    }
    written += static_cast<std::size_t>(n);
  }

  // Bytes that came in behind the previous reply are the start of this one.
  std::string reply = std::move(st.buffered);
  st.buffered.clear();
  std::size_t newline = reply.find('\n');
  // Leftover bytes are held to this op's limit too, which may be smaller than that of the op that
  // read them.
  if (newline == std::string::npos && reply.size() > limits.reply_bytes) {
    return fail("lan_response_too_large");
  }
  if (newline != std::string::npos && newline > limits.reply_bytes) {
    return fail("lan_response_too_large");
  }
  char chunk[kReadChunk];
  while (newline == std::string::npos) {
    int n = 0;
    if (!ssl_call([&] { return SSL_read(st.ssl, chunk, sizeof(chunk)); }, &n)) {
      return std::unexpected(*ended);
    }
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    const std::size_t lf = got.find('\n');
    const std::size_t before = lf == std::string_view::npos ? got.size() : lf;
    // Checked before appending, and counting only what precedes the newline. With 2097150 bytes
    // held and "ab\nc" arriving, the line is exactly 2097152 bytes and passes; "c" is kept for
    // later.
    if (reply.size() + before > limits.reply_bytes) return fail("lan_response_too_large");
    if (lf != std::string_view::npos) newline = reply.size() + lf;
    reply.append(got);
  }
  // Has to happen before the resize, which cuts off these bytes.
  st.buffered = reply.substr(newline + 1);
  reply.resize(newline);
  auto parsed = parse_lan_reply(reply);
  if (!parsed) return std::unexpected(parsed.error());
  // Put back before the status is mapped, so a 403, 409 or 422 returns an error and still leaves
  // the connection ready for the next request.
  slot.emplace(std::move(connection));
  return map_lan_reply(std::move(*parsed));
}

}  // namespace nuvra::commands::sandbox
