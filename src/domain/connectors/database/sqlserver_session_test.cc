// SQL Server sessions without a server: a closed port, a listener that never answers, and a
// loopback peer that reads what the client sends before any answer (the pre-login's encryption
// choice, the login's application, user and database).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "domain/connectors/database/database_session.h"
#include "testing/test_environment.h"
#include "testing/test_ports.h"

namespace nuvra::domain::connectors::database {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnreachable =
    "[database_unreachable] Could not reach the database. Check the server, port and network "
    "(VPN).";

DatabaseConnectionSettings sqlserver_settings(std::uint16_t port, std::string_view tls) {
  auto s = database_settings_from_values("app:database:1", "sqlserver",
                                         {{"host", "127.0.0.1"},
                                          {"port", std::to_string(port)},
                                          {"database", "erp"},
                                          {"username", "reader"},
                                          {"tls", std::string(tls)}},
                                         {{"password", "pw"}});
  EXPECT_TRUE(s) << s.error().text();
  return *s;
}

std::string open_error(const DatabaseConnectionSettings& s) {
  auto session = open_database_session(s, Clock::now() + std::chrono::seconds(45));
  if (session) return "opened";
  return session.error().text();
}

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One TDS message (its packets up to the end-of-message bit): the type and the payload.
struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<Message> read_message(int fd) {
  Message m;
  for (;;) {
    char header[8];
    if (!read_exact(fd, header, sizeof header)) return std::nullopt;
    const std::size_t length =
        (static_cast<std::uint8_t>(header[2]) << 8) | static_cast<std::uint8_t>(header[3]);
    if (length < 8) return std::nullopt;
    std::string body(length - 8, '\0');
    if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
    m.type = static_cast<std::uint8_t>(header[0]);
    m.payload += body;
    if (header[1] & 0x01) return m;
  }
}

// The value of one pre-login option.
std::optional<std::string> prelogin_option(const std::string& p, std::uint8_t token) {
  for (std::size_t i = 0; i + 5 <= p.size() && static_cast<std::uint8_t>(p[i]) != 0xFF; i += 5) {
    const std::size_t offset =
        (static_cast<std::uint8_t>(p[i + 1]) << 8) | static_cast<std::uint8_t>(p[i + 2]);
    const std::size_t length =
        (static_cast<std::uint8_t>(p[i + 3]) << 8) | static_cast<std::uint8_t>(p[i + 4]);
    if (static_cast<std::uint8_t>(p[i]) == token && offset + length <= p.size()) {
      return p.substr(offset, length);
    }
  }
  return std::nullopt;
}

// A LOGIN7 text field: offset and length in characters at `at`, UTF-16 little-endian.
std::string login_field(const std::string& p, std::size_t at) {
  if (at + 4 > p.size()) return {};
  const std::size_t offset =
      static_cast<std::uint8_t>(p[at]) | (static_cast<std::uint8_t>(p[at + 1]) << 8);
  const std::size_t chars =
      static_cast<std::uint8_t>(p[at + 2]) | (static_cast<std::uint8_t>(p[at + 3]) << 8);
  std::string out;
  for (std::size_t i = 0; i < chars && offset + 2 * i < p.size(); ++i) out += p[offset + 2 * i];
  return out;
}

// Answers the pre-login saying the server cannot encrypt, reads the login, then hangs up.
struct PeerSeen {
  std::optional<std::uint8_t> encryption;
  std::optional<std::string> login_app;
  std::string login_user;
  std::string login_database;
};

void serve_connection(int fd, PeerSeen& seen) {
  if (auto prelogin = read_message(fd); prelogin && prelogin->type == 0x12) {
    if (auto e = prelogin_option(prelogin->payload, 0x01); e && e->size() == 1) {
      seen.encryption = static_cast<std::uint8_t>((*e)[0]);
    }
    // Version 15.0.2000, encryption not supported.
    const std::string body(
        "\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18);
    std::string reply("\x04\x01\x00\x00\x00\x00\x01\x00", 8);
    reply[3] = static_cast<char>(8 + body.size());
    reply += body;
    (void)::write(fd, reply.data(), reply.size());
    if (auto login = read_message(fd); login && login->type == 0x10) {
      seen.login_user = login_field(login->payload, 40);
      seen.login_app = login_field(login->payload, 48);
      seen.login_database = login_field(login->payload, 68);
    }
  }
}

// The reachability check's connection comes first and says nothing.
PeerSeen serve_one(int listener) {
  PeerSeen seen;
  for (int attempt = 0; attempt < 3 && !seen.encryption; ++attempt) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return seen;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return seen;
    serve_connection(fd, seen);
    ::close(fd);
  }
  return seen;
}

class SqlServerSessionTest : public nuvra::testing::TestEnvironment {
 protected:
  void TearDown() override {
    set_database_step_limits_for_testing({});
    TestEnvironment::TearDown();
  }
};

TEST_F(SqlServerSessionTest, AClosedPortIsUnreachable) {
  const auto started = Clock::now();
  EXPECT_EQ(open_error(sqlserver_settings(::nuvra::testing::free_loopback_port(), "disable")),
            kUnreachable);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SqlServerSessionTest, AListenerThatNeverAnswersStopsAtTheSignInLimit) {
  Listener silent;
  set_database_step_limits_for_testing({std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(1000)});
  for (const char* tls : {"disable", "require"}) {
    const auto started = Clock::now();
    EXPECT_EQ(open_error(sqlserver_settings(silent.port(), tls)),
              "[database_timeout] The database did not finish signing in.")
        << tls;
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << tls;
    EXPECT_LT(took, std::chrono::seconds(8)) << tls;
  }
}

TEST_F(SqlServerSessionTest, TheClientSaysWhatEachEncryptionModeAsks) {
  // Pre-login encryption bytes: 0x01 on, 0x02 not supported (nothing at all is encrypted).
  struct Case {
    const char* tls;
    std::uint8_t encryption;
  };
  for (const Case& c : {Case{"disable", 0x02}, Case{"require", 0x01}}) {
    Listener listener;
    PeerSeen seen;
    std::thread peer([&] { seen = serve_one(listener.fd()); });
    const std::string error = open_error(sqlserver_settings(listener.port(), c.tls));
    peer.join();
    ASSERT_TRUE(seen.encryption) << c.tls;
    EXPECT_EQ(*seen.encryption, c.encryption) << c.tls;
    if (c.encryption == 0x02) {
      // The login goes out in the clear, naming the application and the account.
      EXPECT_EQ(seen.login_app, "Nuvra");
      EXPECT_EQ(seen.login_user, "reader");
      EXPECT_EQ(seen.login_database, "erp");
      EXPECT_EQ(error, kUnreachable);
    } else {
      // A server that cannot encrypt is not signed in to without encryption.
      EXPECT_FALSE(seen.login_app) << c.tls;
      EXPECT_EQ(error,
                "[database_tls_failed] The encrypted connection failed (the server and Nuvra could "
                "not set up encryption). Check the encryption setting, or the CA certificate if "
                "the server's certificate is signed by your company.");
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
