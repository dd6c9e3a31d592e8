// Sockets and OpenSSL behind the mail connection. Every wait is a poll bounded by the
// caller's deadline, so a server that never answers costs no more than that.
#include "domain/connectors/service/branches/mail_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvra::domain::connectors::service::branches {

namespace {

// Carries mail protocol text over a non-blocking socket, in the clear or through OpenSSL.
// MailStream::connect tries the resolved addresses in turn and hands back a stream that owns the
// socket; start_tls can then add a TLS session to it. read_line and read_bytes take from one
// shared buffer that fill tops up, so bytes received beyond one reply wait there for the next
// call. When an operation cannot proceed at once it goes through wait_socket and is then tried
// again. This limit bounds how much of an unfinished line the buffer may collect.
constexpr std::size_t kMaxLine = 64 * 1024;

std::unexpected<MailStreamError> stream_error(MailStreamError::Kind kind, std::string detail) {
  return std::unexpected(MailStreamError{kind, std::move(detail)});
}

// Time left as poll wants it, rounded down: with 0.4 ms to go the result is 0, which wait_socket
// takes as expired. The cap of 1000000 ms keeps the cast within int; a later deadline still holds,
// because wait_socket asks again after each poll.
int remaining_ms(MailDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Waits for the socket; false when the deadline passed first.
bool wait_socket(int fd, short events, MailDeadline deadline) {
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    // Errors and hang-ups also make poll return a positive count, so true means "try the operation
    // again", not "data is there".
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next read or write reports it
  }
}

// Reports the oldest error in OpenSSL's queue and empties the rest. The queue belongs to the
// thread, and leftover entries would confuse a later SSL_get_error, even one for another
// connection.
std::string openssl_detail() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "tls failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Owns the socket and the TLS objects. fd is -1 until a connect succeeds, and ssl stays null while
// the stream is plain. host is the name given to connect, kept because start_tls checks the
// certificate against it.
struct MailStream::State {
  int fd = -1;
  std::string host;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;

  ~State() {
    // The session goes before its descriptor. SSL_set_fd does not hand over ownership of the
    // socket, so the close below is the only one.
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

MailStream::MailStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here rather than in the header because unique_ptr needs the complete State to delete it.
MailStream::~MailStream() = default;

// The session pointer is the one mark of TLS mode; fill and write choose their path by it as well.
bool MailStream::secure() const { return state_->ssl != nullptr; }

MailResult<std::unique_ptr<MailStream>> MailStream::connect(std::string_view host,
                                                            std::uint16_t port, bool implicit_tls,
                                                            MailDeadline deadline) {
  using Kind = MailStreamError::Kind;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return stream_error(Kind::kUnreachable, "name lookup failed");
  }
  auto state = std::make_unique<State>();
  state->host = name;
  bool timed_out = false;
  // Addresses are tried in the order the resolver gives, and the first that connects ends the loop
  // by setting state->fd.
  for (addrinfo* a = found; a != nullptr && state->fd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // On a non-blocking socket this is the normal answer: the connect goes on in the background
    // and its end shows as writability.
    if (rc != 0 && errno == EINPROGRESS) {
      if (!wait_socket(fd, POLLOUT, deadline)) {
        timed_out = true;
        ::close(fd);
        // All addresses share the deadline, so once it has passed there is no time for the next
        // one.
        break;
      }
      // A refused connect also makes the socket writable. The pending error tells the two apart: 0
      // means connected, a value such as ECONNREFUSED moves on to the next address.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      state->fd = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (state->fd < 0) {
    return stream_error(timed_out ? Kind::kTimeout : Kind::kUnreachable, "connect failed");
  }
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<MailStream> stream(new MailStream(std::move(state)));
  if (implicit_tls) {
    // On failure the local stream is destroyed on return, which frees the session and closes the
    // socket.
    if (auto upgraded = stream->start_tls(deadline); !upgraded) {
      return std::unexpected(upgraded.error());
    }
  }
  return stream;
}

MailResult<void> MailStream::start_tls(MailDeadline deadline) {
  using Kind = MailStreamError::Kind;
  State& s = *state_;
  s.buffer.clear();  // nothing read before the upgrade may be taken as protected
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr) return stream_error(Kind::kTls, openssl_detail());
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(s.ctx);
  // With peer verification on, a certificate that fails the chain or name check makes SSL_connect
  // itself fail, so no separate check follows the handshake.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  s.ssl = SSL_new(s.ctx);
  if (s.ssl == nullptr) return stream_error(Kind::kTls, openssl_detail());
  SSL_set_fd(s.ssl, s.fd);
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  in6_addr probe{};
  // An IP address is matched against the certificate's IP entries and sent without a server name,
  // since SNI carries only DNS names. A host name gets the name check and SNI.
  const bool literal = ::inet_pton(AF_INET, s.host.c_str(), &probe) == 1 ||
                       ::inet_pton(AF_INET6, s.host.c_str(), &probe) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, s.host.c_str());
  } else {
    // A pattern with a partial label, such as "ma*.example.com", no longer matches; a whole-label
    // "*.example.com" still does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, s.host.c_str(), 0);
    SSL_set_tlsext_host_name(s.ssl, s.host.c_str());
  }
  for (;;) {
    const int rc = SSL_connect(s.ssl);
    if (rc == 1) return {};
    const int err = SSL_get_error(s.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The handshake alternates between reading and writing, so the wait must follow what OpenSSL
      // asks for; polling for the wrong direction could stall until the deadline.
      if (!wait_socket(s.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return stream_error(Kind::kTimeout, "tls handshake timed out");
      }
      continue;
    }
    return stream_error(Kind::kTls, openssl_detail());
  }
}

// Adds the result of one successful read, at most 16384 bytes, to the buffer. It reads first and
// waits only when told to: OpenSSL may already hold decrypted bytes that poll on the socket cannot
// see.
MailResult<std::size_t> MailStream::fill(MailDeadline deadline) {
  using Kind = MailStreamError::Kind;
  State& s = *state_;
  char chunk[16384];
  for (;;) {
    if (s.ssl != nullptr) {
      const int n = SSL_read(s.ssl, chunk, sizeof chunk);
      if (n > 0) {
        s.buffer.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      const int err = SSL_get_error(s.ssl, n);
      // A TLS read can need to write as well, for instance to answer a key update.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!wait_socket(s.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return stream_error(Kind::kTimeout, "read timed out");
        }
        continue;
      }
      // A peer that drops the connection without its close alert has still ended the stream:
      // OpenSSL reports that as a protocol error of its own, which is no failed handshake.
      const bool ended_without_alert =
          err == SSL_ERROR_SSL &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || ended_without_alert) {
        // Empties the error queue so that this ending is not blamed on a later TLS call in the
        // same thread.
        ERR_clear_error();
        return stream_error(Kind::kClosed, "connection closed");
      }
      return stream_error(Kind::kTls, openssl_detail());
    }
    const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      s.buffer.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return stream_error(Kind::kClosed, "connection closed");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_socket(s.fd, POLLIN, deadline)) {
        return stream_error(Kind::kTimeout, "read timed out");
      }
      continue;
    }
    return stream_error(Kind::kClosed, std::strerror(errno));
  }
}

MailResult<std::string> MailStream::read_line(MailDeadline deadline) {
  State& s = *state_;
  for (;;) {
    // Lines end at the line feed and a preceding carriage return is optional. With "* OK\r\nA1"
    // buffered, "* OK" is returned and "A1" stays for the next read.
    const std::size_t end = s.buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = s.buffer.substr(0, end);
      s.buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Reached only when no line feed is buffered, so the whole buffer is one unfinished line here.
    if (s.buffer.size() > kMaxLine) {
      return stream_error(MailStreamError::Kind::kClosed, "line too long");
    }
    if (auto got = fill(deadline); !got) return std::unexpected(got.error());
  }
}

MailResult<std::string> MailStream::read_bytes(std::size_t count, MailDeadline deadline) {
  State& s = *state_;
  // Bytes already buffered count first, so a count of 0 returns empty text without touching the
  // socket. If fill fails, what has arrived stays in the buffer.
  while (s.buffer.size() < count) {
    if (auto got = fill(deadline); !got) return std::unexpected(got.error());
  }
  std::string out = s.buffer.substr(0, count);
  s.buffer.erase(0, count);
  return out;
}

MailResult<void> MailStream::write(std::string_view bytes, MailDeadline deadline) {
  using Kind = MailStreamError::Kind;
  State& s = *state_;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // At most 1 MiB is offered per call, which keeps the length within the int that SSL_write
    // takes.
    const std::size_t want = std::min<std::size_t>(bytes.size() - sent, 1 << 20);
    if (s.ssl != nullptr) {
      const int n = SSL_write(s.ssl, bytes.data() + sent, static_cast<int>(want));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = SSL_get_error(s.ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!wait_socket(s.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return stream_error(Kind::kTimeout, "write timed out");
        }
        // sent has not moved, so the retry passes the same pointer and length, as OpenSSL requires
        // after an unfinished write.
        continue;
      }
      ERR_clear_error();
      return stream_error(Kind::kClosed, "connection closed");
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process.
    const ssize_t n = ::send(s.fd, bytes.data() + sent, want, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_socket(s.fd, POLLOUT, deadline)) {
        return stream_error(Kind::kTimeout, "write timed out");
      }
      continue;
    }
    return stream_error(Kind::kClosed, "connection closed");
  }
  return {};
}

}  // namespace nuvra::domain::connectors::service::branches
