// The SSH tunnel over libssh.
#include "domain/connectors/database/ssh_tunnel.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "domain/connectors/database/database_errors.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/runtime.h"

namespace nuvra::domain::connectors::database {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the name lookup, libssh's own waits and the wait for the local peer. It is also compared
// with the time a failed step took, to tell a timeout from other failures.
constexpr std::chrono::seconds kStepLimit{10};
// Covers the whole life of the forwarded connection, not its idle time, so a busy one is ended
// too.
constexpr std::chrono::seconds kForwardLimit{600};

Error coded(std::string_view code, std::string_view message) {
  return Error(database_error(code, message));
}

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// The disconnect comes before the free because it still needs the session to tell the server.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

// Gives nothing when libssh cannot supply or export the key. `owned` frees the key on every way
// out after it was obtained.
std::optional<std::string> observed_fingerprint(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return std::nullopt;
  Key owned(key);
  // The Base64 export is the key's wire blob.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  auto blob = base64_decode(b64);
  // Freed before the decoding result is looked at, so both outcomes release it.
  ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  return ssh_fingerprint_of_blob(*blob);
}

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  }
  return false;
}

// What one tunnel holds; whatever is still held when the forwarder ends, or when the runtime
// drops it unstarted at the stop, is closed here.
struct TunnelEnds {
  // Owned here; -1 means already closed, which keeps the destructor from closing a number that may
  // since belong to another file.
  int listener = -1;
  Session session;
  ssh_channel channel = nullptr;

  TunnelEnds(int l, Session s, ssh_channel c) : listener(l), session(std::move(s)), channel(c) {}
  TunnelEnds(const TunnelEnds&) = delete;
  TunnelEnds& operator=(const TunnelEnds&) = delete;
  ~TunnelEnds() {
    if (listener >= 0) ::close(listener);
    // The channel belongs to the session, so it is closed and freed while the session still
    // exists.
    if (channel != nullptr) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    // Dropping the session sends the disconnect (SSH2_DISCONNECT_BY_APPLICATION) and frees it.
    session.reset();
  }
};

bool runtime_running() { return runtime::Runtime::shared().running(); }

// Serves one local connection: waits 10 s for it, refuses a non-loopback peer, copies both ways
// for at most 600 s, then closes the channel and disconnects (reason 11, by application). Every
// wait is short, so the program's stop ends the tunnel at once.
void forward_tunnel_connection(TunnelEnds& ends) {
  const ssh_channel channel = ends.channel;
  int local = -1;
  // The wait is cut into 100 ms polls so that a stop of the runtime is noticed between them.
  const auto accept_until = Clock::now() + kStepLimit;
  while (runtime_running() && Clock::now() < accept_until) {
    pollfd wait{ends.listener, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    local = ::accept(ends.listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (local >= 0 && !loopback_peer(peer)) {
      ::close(local);
      local = -1;
    }
    // Leaves the loop after one accept, whatever came of it: a refused peer or a failed accept
    // leaves `local` at -1 and the tunnel ends without a second try.
    break;
  }
  // One connection only: a second one finds no listener.
  ::close(ends.listener);
  ends.listener = -1;
  // The channel and session need no cleanup here; the owner of `ends` releases them.
  if (local < 0) return;
  const auto end = Clock::now() + kForwardLimit;
  char buffer[32768];
  bool local_open = true;
  bool channel_open = true;
  // One thread serves both directions in turn, waiting up to 20 ms for each side. An idle round
  // thus takes about 40 ms, after which the time limit and the runtime are checked again.
  while ((local_open || channel_open) && Clock::now() < end && runtime_running()) {
    if (local_open) {
      pollfd fd{local, POLLIN, 0};
      if (::poll(&fd, 1, 20) > 0) {
        const ssize_t n = ::read(local, buffer, sizeof buffer);
        if (n <= 0) {
          // The local client has finished sending, but answers may still be on their way. Only the
          // end of input is passed on, and the channel is read until it ends as well.
          local_open = false;
          ssh_channel_send_eof(channel);
        } else if (ssh_channel_write(channel, buffer, static_cast<uint32_t>(n)) != n) {
          // A failed or short write would leave a gap in the byte stream, so the connection is
          // ended instead of going on.
          break;
        }
      }
    }
    if (channel_open) {
      // The 0 selects the channel's normal stream instead of stderr. A result of 0 may only mean
      // that 20 ms passed without data, so it counts as the end only when libssh also reports end
      // of file.
      const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 20);
      if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(channel))) {
        channel_open = false;
        ::shutdown(local, SHUT_WR);
      } else if (n > 0) {
        std::size_t written = 0;
        // A socket may take less than it is offered: if 10000 of 32768 bytes go out, the next
        // write starts at offset 10000 with 22768 left.
        while (written < static_cast<std::size_t>(n)) {
          const ssize_t w = ::write(local, buffer + written, static_cast<std::size_t>(n) - written);
          if (w <= 0) break;
          written += static_cast<std::size_t>(w);
        }
      }
    }
    if (!local_open && !channel_open) break;
    if (!channel_open && local_open) {
      // The database hung up; nothing more will come.
      break;
    }
  }
  ::close(local);
}

}  // namespace

// The 32 digest bytes encode to 44 Base64 characters, the last being a "=". Dropping it leaves 43,
// so the result is 50 characters long with its prefix. Text compared with it must have the same
// form.
std::string ssh_fingerprint_of_blob(std::string_view key_blob) {
  const Sha256Digest digest = sha256_digest(key_blob);
  std::string encoded =
      base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

bool check_ssh_server_key(const SshHostKeyCheck& check, std::string_view observed) {
  const bool accept = !check.expected || *check.expected == observed;
  // The lock guards only the stored fingerprint. Copies of the check share both through their
  // pointers, so a reader on another thread must take this same lock.
  std::lock_guard guard(*check.lock);
  *check.observed = std::string(observed);
  return accept;
}

// Resolves and vets the jump host, checks its key, signs in, opens the channel, and only then
// opens the local port and hands everything to the forwarder. Each step returns its own error, and
// what was acquired so far is released on the way out. `settings.ssh` must be set, as it is
// dereferenced without a check.
Result<SshTunnel> open_ssh_tunnel(const DatabaseConnectionSettings& settings) {
  static std::once_flag init;
  // The library is set up once per process; threads opening their first tunnels together wait here
  // until that is done.
  std::call_once(init, [] { ssh_init(); });
  const DatabaseSshSettings& ssh = *settings.ssh;
  if (!ssh.private_key && !ssh.password) {
    return std::unexpected(coded("database_ssh_auth_missing",
                                 "Add the SSH private key or password for the jump host."));
  }
  Key private_key;
  // Parsed before any network step, so an unreadable key or wrong passphrase is reported without
  // contacting the host.
  if (ssh.private_key) {
    ssh_key key = nullptr;
    const char* passphrase = ssh.key_passphrase ? ssh.key_passphrase->c_str() : nullptr;
    if (ssh_pki_import_privkey_base64(ssh.private_key->c_str(), passphrase, nullptr, nullptr,
                                      &key) != SSH_OK) {
      return std::unexpected(coded("database_ssh_key_invalid",
                                   "The SSH private key could not be read. Paste the whole key "
                                   "file (OpenSSH or PEM), and its passphrase if it has one."));
    }
    private_key.reset(key);
  }
  // A literal address skips the lookup. For a name, only the first address found is used; the
  // others are not tried.
  std::optional<DatabaseAddress> address = parse_ip_literal(ssh.host, ssh.port);
  if (!address) {
    auto found = lookup_host(ssh.host, ssh.port, kStepLimit);
    if (!found) {
      return std::unexpected(
          coded("database_ssh_unreachable", found.error().timed_out
                                                ? "Looking up the SSH server name took too long."
                                                : "The SSH server name could not be found."));
    }
    if (found->empty()) {
      return std::unexpected(
          coded("database_ssh_unreachable", "The SSH server name has no address."));
    }
    address = found->front();
  }
  // Checks the resolved address, not the name. The same address text is given to libssh below, so
  // the name is not resolved a second time and the connection goes to the address checked here.
  if (is_forbidden_database_address(*address)) {
    return std::unexpected(coded("database_address_not_allowed",
                                 "The SSH server's address is link-local or a cloud metadata "
                                 "service; Nuvra does not connect to it."));
  }
  Session session(ssh_new());
  if (!session) return std::unexpected(map_ssh_error(false));
  // These are variables because ssh_options_set takes such values through a pointer.
  const long timeout = kStepLimit.count();
  const unsigned int port = ssh.port;
  const int no = 0;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, address->text.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_USER, ssh.user.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  // Keeps the user's and the system's SSH configuration files from changing the connection; with
  // the known-hosts files pointed at /dev/null, the key decision rests on `check_ssh_server_key`
  // alone.
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

  SshHostKeyCheck check;
  // A configured key takes precedence over a pinned one. With neither, any key is accepted, and
  // its fingerprint goes back to the caller in the tunnel.
  check.expected = ssh.host_key ? ssh.host_key : ssh.pinned_host_key;
  const auto started = Clock::now();
  if (ssh_connect(session.get()) != SSH_OK) {
    // Elapsed time separates a timeout from other failures, as the return code does not.
    if (Clock::now() - started >= kStepLimit) {
      return std::unexpected(
          coded("database_ssh_unreachable", "The SSH server did not answer in time."));
    }
    const std::string why = ssh_get_error(session.get());
    // The search is case-sensitive, so "Connection refused" would not match "connect"; that is why
    // both spellings are listed.
    const bool network = why.find("connect") != std::string::npos ||
                         why.find("Connection") != std::string::npos ||
                         why.find("resolve") != std::string::npos;
    return std::unexpected(map_ssh_error(network));
  }
  // The key exchange is done: the server's key is checked before any authentication.
  const std::optional<std::string> shown = observed_fingerprint(session.get());
  if (!shown) return std::unexpected(coded("database_ssh_failed", "The SSH server showed no key."));
  // Returning here drops the session, which disconnects before any key or password has been
  // offered.
  if (!check_ssh_server_key(check, *shown)) {
    return std::unexpected(coded(
        "database_ssh_host_key_changed",
        fmt::format("The SSH server's key changed: expected {}, it showed {}. If the server was "
                    "really replaced, enter the new fingerprint as the SSH host key and connect "
                    "again.",
                    *check.expected, *shown)));
  }
  bool signed_in = false;
  // Has three outcomes: true when signed in, an error when the exchange itself failed, and false
  // for everything else. False covers a denied or only partly accepted method, so a key that was
  // not enough still lets the password be tried.
  const auto attempt = [&](auto&& fn) -> Result<bool> {
    const auto begun = Clock::now();
    const int rc = fn();
    if (rc == SSH_AUTH_SUCCESS) return true;
    if (rc == SSH_AUTH_ERROR) {
      if (Clock::now() - begun >= kStepLimit) {
        return std::unexpected(
            coded("database_ssh_unreachable", "The SSH server did not finish signing in."));
      }
      return std::unexpected(map_ssh_error(false));
    }
    return false;
  };
  if (private_key) {
    NUVRA_TRY_ASSIGN(signed_in, attempt([&] {
                       return ssh_userauth_publickey(session.get(), nullptr, private_key.get());
                     }));
  }
  if (!signed_in && ssh.password) {
    NUVRA_TRY_ASSIGN(signed_in, attempt([&] {
                       return ssh_userauth_password(session.get(), nullptr, ssh.password->c_str());
                     }));
  }
  if (!signed_in) {
    return std::unexpected(coded("database_ssh_auth_failed",
                                 "The SSH server refused the user name, key or password."));
  }
  ssh_channel channel = ssh_channel_new(session.get());
  const auto opening = Clock::now();
  // The host is passed on as written and looked up by the jump host, so a name known only there
  // works. The last two arguments merely tell the server where the connection is said to come
  // from.
  if (channel == nullptr || ssh_channel_open_forward(channel, settings.host.c_str(), settings.port,
                                                     "127.0.0.1", 0) != SSH_OK) {
    // Nothing owns the channel yet, so it is freed by hand here and in the listener's failure
    // branch; the session follows when the function returns.
    if (channel != nullptr) ssh_channel_free(channel);
    if (Clock::now() - opening >= kStepLimit) {
      return std::unexpected(
          coded("database_unreachable", "The SSH server did not reach the database in time."));
    }
    return std::unexpected(coded(
        "database_unreachable",
        fmt::format("The SSH server could not reach the database at {}:{}. Check the server and "
                    "port as seen from the jump host.",
                    settings.host, settings.port)));
  }
  // The port stays 0 in `local`, so the system picks a free one, and getsockname writes the choice
  // back into the same structure.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (listener >= 0) ::close(listener);
    ssh_channel_free(channel);
    return std::unexpected(
        coded("database_ssh_failed", "Could not open a local port for the SSH tunnel."));
  }
  const std::uint16_t local_port = ntohs(local.sin_port);
  // The forwarder is blocking work of the shared runtime, so the program's stop ends it before
  // libssh's and OpenSSL's state goes away; one dropped unstarted closes the tunnel unserved.
  (void)run_blocking(
      "database_ssh_tunnel",
      [ends = std::make_unique<TunnelEnds>(listener, std::move(session), channel)] {
        forward_tunnel_connection(*ends);
      },
      [](Result<void>) {});
  // The socket is already listening, so the caller may connect at once: the system queues the
  // connection until the forwarder accepts it.
  SshTunnel tunnel;
  tunnel.target.addresses.push_back(*parse_ip_literal("127.0.0.1", local_port));
  tunnel.target.network_class = DatabaseNetworkClass::kSsh;
  tunnel.fingerprint = *shown;
  return tunnel;
}

}  // namespace nuvra::domain::connectors::database
