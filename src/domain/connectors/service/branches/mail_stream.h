// One TLS connection to a mail server (SMTP or IMAP): implicit TLS or a plain start upgraded
// with STARTTLS, lines and exact byte counts read under one deadline. The peer is verified
// against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply) and the host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

using MailDeadline = std::chrono::steady_clock::time_point;

struct MailStreamError {
  enum class Kind { kUnreachable, kTimeout, kTls, kClosed };
  Kind kind = Kind::kClosed;
  // For logs of the caller's own; never shown with credentials (none pass through here).
  std::string detail;
};

template <class T>
using MailResult = std::expected<T, MailStreamError>;

class MailStream {
 public:
  // Connects to host:port before the deadline; TLS from the first byte when `implicit_tls`.
  static MailResult<std::unique_ptr<MailStream>> connect(std::string_view host, std::uint16_t port,
                                                         bool implicit_tls, MailDeadline deadline);
  ~MailStream();
  MailStream(const MailStream&) = delete;
  MailStream& operator=(const MailStream&) = delete;

  // Upgrades the plain connection in place; a failure leaves it unusable.
  MailResult<void> start_tls(MailDeadline deadline);
  bool secure() const;

  // One line without its CR LF; lines longer than 64 KiB fail as closed.
  MailResult<std::string> read_line(MailDeadline deadline);
  // Exactly `count` bytes.
  MailResult<std::string> read_bytes(std::size_t count, MailDeadline deadline);
  MailResult<void> write(std::string_view bytes, MailDeadline deadline);

 private:
  struct State;
  explicit MailStream(std::unique_ptr<State> state);
  MailResult<std::size_t> fill(MailDeadline deadline);
  std::unique_ptr<State> state_;
};

}  // namespace nuvra::domain::connectors::service::branches
