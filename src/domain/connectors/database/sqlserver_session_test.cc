// SQL Server sessions without a server: a closed port, a listener that never answers, and a
// loopback peer that reads what the client sends before any answer (the pre-login's encryption
// choice, the login's application, user and database).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/database/database_actions.h"
#include "domain/connectors/database/database_session.h"
#include "domain/connectors/database/sqlserver_rows.h"
#include "domain/connectors/database/test_servers.h"
#include "testing/test_environment.h"
#include "testing/test_ports.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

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

using testing::LoopbackListener;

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

// A loopback server that speaks just enough TDS 7.4 for the client to sign in and run batches:
// it refuses encryption, accepts or refuses the login, records every batch and answers each
// with what `answer` gives (tokens before the final DONE).
std::string ucs2(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string utf8_of_ucs2(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
    const unsigned c = static_cast<std::uint8_t>(p[i]) | (static_cast<std::uint8_t>(p[i + 1]) << 8);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string b_varchar(std::string_view ascii) {
  return std::string(1, static_cast<char>(ascii.size())) + ucs2(ascii);
}

std::string done_token(unsigned status, std::uint64_t rows = 0) {
  std::string t("\xFD", 1);
  put16(t, status);
  put16(t, 0xC1);
  put32(t, static_cast<std::uint32_t>(rows));
  put32(t, 0);
  return t;
}

std::string error_token(std::uint32_t number, std::uint8_t severity, std::string_view text) {
  std::string body;
  put32(body, number);
  body.push_back('\x01');
  body.push_back(static_cast<char>(severity));
  put16(body, static_cast<unsigned>(text.size()));
  body += ucs2(text);
  body += b_varchar("fake");
  body += b_varchar("");
  put32(body, 1);
  std::string t("\xAA", 1);
  put16(t, static_cast<unsigned>(body.size()));
  return t + body;
}

// Columns of int (nullable, 4 bytes) or nvarchar(4000); cells by the same kinds.
struct FakeColumn {
  std::string name;
  bool text = false;
};
using FakeCell = std::optional<std::string>;

std::string result_tokens(const std::vector<FakeColumn>& columns,
                          const std::vector<std::vector<FakeCell>>& rows) {
  std::string t("\x81", 1);
  put16(t, static_cast<unsigned>(columns.size()));
  for (const FakeColumn& c : columns) {
    put32(t, 0);
    put16(t, 0x0001);
    if (c.text) {
      t += std::string("\xE7\x40\x1F\x09\x04\xD0\x00\x34", 8);
    } else {
      t += std::string("\x26\x04", 2);
    }
    t += b_varchar(c.name);
  }
  for (const auto& row : rows) {
    t.push_back('\xD1');
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const FakeCell& cell = row[k];
      if (columns[k].text) {
        if (!cell) {
          put16(t, 0xFFFF);
          continue;
        }
        put16(t, static_cast<unsigned>(cell->size() * 2));
        t += ucs2(*cell);
      } else if (!cell) {
        t.push_back('\0');
      } else {
        t.push_back('\x04');
        put32(t, static_cast<std::uint32_t>(std::stol(*cell)));
      }
    }
  }
  // Counted, and more to come: the final DONE follows.
  return t + done_token(0x11, rows.size());
}

// An answer that leaves the batch running.
constexpr std::string_view kNoAnswer = "(no answer)";

class FakeSqlServer {
 public:
  using Answer = std::function<std::string(const std::string& batch)>;
  FakeSqlServer(Answer answer, std::optional<std::string> login_refusal = std::nullopt)
      : answer_(std::move(answer)), login_refusal_(std::move(login_refusal)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSqlServer() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // The login answer then sends the client on to this port (Azure SQL's redirect).
  void route_to(std::uint16_t port) { route_port_ = port; }

 private:
  static void send(int fd, std::string_view tokens) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min<std::size_t>(tokens.size() - at, 4000);
      std::string packet("\x04\x00\x00\x00\x00\x00\x01\x00", 8);
      packet[1] = at + n == tokens.size() ? '\x01' : '\x00';
      packet[2] = static_cast<char>(((n + 8) >> 8) & 0xFF);
      packet[3] = static_cast<char>((n + 8) & 0xFF);
      packet += tokens.substr(at, n);
      (void)::write(fd, packet.data(), packet.size());
      at += n;
    } while (at < tokens.size());
  }

  void serve(int fd) {
    while (auto m = read_message(fd)) {
      if (m->type == 0x12) {
        const std::string body(
            "\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18);
        send(fd, body);
      } else if (m->type == 0x10) {
        if (login_refusal_) {
          send(fd, error_token(18456, 14, *login_refusal_) + done_token(0x02));
          return;
        }
        std::string ack;
        ack.push_back('\x01');
        ack += std::string("\x74\x00\x00\x04", 4);
        ack += b_varchar("Microsoft SQL Server");
        ack += std::string("\x10\x00\x03\xE8", 4);
        std::string tokens("\xAD", 1);
        put16(tokens, static_cast<unsigned>(ack.size()));
        std::string routing;
        if (const std::uint16_t port = route_port_; port != 0) {
          std::string value("\x00", 1);
          put16(value, port);
          put16(value, 9);
          value += ucs2("127.0.0.1");
          std::string change("\x14", 1);
          put16(change, static_cast<unsigned>(value.size()));
          change += value;
          put16(change, 0);
          routing = std::string("\xE3", 1);
          put16(routing, static_cast<unsigned>(change.size()));
          routing += change;
        }
        send(fd, tokens + ack + routing + done_token(0));
      } else if (m->type == 0x01) {
        // ALL_HEADERS first: its total length leads.
        const std::size_t headers = m->payload.size() >= 4
                                        ? static_cast<std::uint8_t>(m->payload[0]) |
                                              (static_cast<std::uint8_t>(m->payload[1]) << 8)
                                        : 0;
        const std::string batch = utf8_of_ucs2(std::string_view(m->payload).substr(headers));
        {
          std::lock_guard lock(mutex_);
          batches_.push_back(batch);
        }
        const std::string tokens = answer_(batch);
        if (tokens != kNoAnswer) send(fd, tokens + done_token(0));
      } else if (m->type == 0x06) {
        {
          std::lock_guard lock(mutex_);
          batches_.push_back("<attention>");
        }
        send(fd, done_token(0x20));
      }
    }
  }

  void run() {
    while (!stopping_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  LoopbackListener listener_;
  Answer answer_;
  std::optional<std::string> login_refusal_;
  std::atomic<std::uint16_t> route_port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> batches_;
  std::thread thread_;
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The catalogue, the version and the account check as a read-only login sees them.
std::string reader_answer(const std::string& batch, std::string_view can_write = "0") {
  if (contains(batch, "IS_SRVROLEMEMBER")) {
    return result_tokens({{"w"}}, {{std::string(can_write)}});
  }
  if (contains(batch, "SERVERPROPERTY")) {
    return result_tokens({{"v", true}}, {{"16.0.1000.6"}});
  }
  if (contains(batch, "FROM sys.objects")) {
    return result_tokens({{"s", true}, {"n", true}, {"t", true}, {"c", true}},
                         {{"dbo", "items", "U", "Things we sell"}, {"dbo", "secrets", "U", {}}});
  }
  return {};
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
  LoopbackListener silent;
  // Two seconds: longer than the one-second tick statements are watched by.
  set_database_step_limits_for_testing({std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(2000),
                                        std::chrono::milliseconds(1000)});
  for (const char* tls : {"disable", "require"}) {
    const auto started = Clock::now();
    EXPECT_EQ(open_error(sqlserver_settings(silent.port(), tls)),
              "[database_timeout] The database did not finish signing in.")
        << tls;
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << tls;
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
    LoopbackListener listener;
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

TEST_F(SqlServerSessionTest, AnAccountThatCanChangeDataIsRefused) {
  FakeSqlServer server([](const std::string& batch) { return reader_answer(batch, "1"); });
  EXPECT_EQ(open_error(sqlserver_settings(server.port(), "disable")),
            "[database_not_read_only] This SQL Server account can change data or run code. SQL "
            "Server has no read-only transaction, so Nuvra only connects with an account that can "
            "only read (for example one in db_datareader and nothing else).");
  const auto batches = server.batches();
  ASSERT_GE(batches.size(), 1u);
  EXPECT_EQ(std::count(batches.begin(), batches.end(), sqlserver_account_check_statement()), 1);
  // Nothing was begun, and the refused session still rolls back on its way out.
  for (const std::string& b : batches) EXPECT_FALSE(contains(b, "BEGIN TRANSACTION")) << b;
  EXPECT_EQ(batches.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

TEST_F(SqlServerSessionTest, ANoAnswerToTheAccountCheckIsARefusalToo) {
  FakeSqlServer server([](const std::string& batch) {
    return contains(batch, "IS_SRVROLEMEMBER") ? std::string() : reader_answer(batch);
  });
  EXPECT_TRUE(open_error(sqlserver_settings(server.port(), "disable"))
                  .starts_with("[database_not_read_only] "));
}

TEST_F(SqlServerSessionTest, ARefusedLoginIsTheAuthenticationText) {
  FakeSqlServer server([](const std::string& batch) { return reader_answer(batch); },
                       "Login failed for user 'reader'.");
  EXPECT_EQ(open_error(sqlserver_settings(server.port(), "disable")),
            "[database_auth_failed] The database refused the user name or password.");
}

TEST_F(SqlServerSessionTest, AReadOnlyAccountQueriesInsideATransaction) {
  FakeSqlServer server([](const std::string& batch) {
    if (contains(batch, "sp_executesql")) {
      return result_tokens({{"id"}, {"name", true}}, {{"2", "item 2"}, {"3", {}}});
    }
    if (contains(batch, "SELECT 1/0"))
      return error_token(8134, 16, "Divide by zero error encountered.");
    return reader_answer(batch);
  });
  auto s = sqlserver_settings(server.port(), "disable");
  auto out = run_database_query_action(
      s, *json::parse(R"({"sql": "SELECT id, name FROM dbo.items WHERE id >= @P1 AND name <> @P2",
                       "params": [2, "it's"], "rowsAs": "objects"})"),
      {}, Clock::now() + std::chrono::seconds(45));
  ASSERT_TRUE(out) << out.error().text();
  const boost::json::value& o = out->output;
  EXPECT_EQ(json::write(o.at("rows")), R"([{"id":2,"name":"item 2"},{"id":3,"name":null}])");
  EXPECT_EQ(o.at("rowCount"), 2);
  EXPECT_EQ(json::write(o.at("columns").at(0)), R"({"name":"id","type":"int"})");
  const auto batches = server.batches();
  const auto at = [&](std::string_view part) {
    return std::find_if(batches.begin(), batches.end(),
                        [&](const std::string& b) { return contains(b, part); }) -
           batches.begin();
  };
  // The order of the session: check, transaction, catalogue, statement, rollback.
  const auto check = at("IS_SRVROLEMEMBER");
  const auto begin = at("BEGIN TRANSACTION");
  const auto listing = at("FROM sys.objects");
  const auto query = at("sp_executesql");
  ASSERT_LT(query, static_cast<long>(batches.size()));
  EXPECT_LT(check, begin);
  EXPECT_LT(begin, listing);
  EXPECT_LT(listing, query);
  EXPECT_EQ(batches[begin],
            "SET XACT_ABORT ON; SET LOCK_TIMEOUT 5000; SET IMPLICIT_TRANSACTIONS OFF; BEGIN "
            "TRANSACTION");
  // The values travel as parameters of sp_executesql, the quote doubled inside its literal.
  EXPECT_EQ(batches[query],
            "EXEC sp_executesql N'SELECT id, name FROM dbo.items WHERE id >= @P1 AND name <> @P2', "
            "N'@P1 bigint, @P2 nvarchar(max)', @P1 = 2, @P2 = N'it''s'");
  EXPECT_EQ(batches.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");

  // Outside the scope, and a server error, each stop before or at the statement.
  auto scoped = s;
  scoped.table_scope = std::vector<std::string>{"dbo.items"};
  auto outside =
      run_database_query_action(scoped, *json::parse(R"({"sql": "SELECT * FROM secrets"})"), {},
                                Clock::now() + std::chrono::seconds(45));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().text().starts_with("[database_table_not_allowed] secrets is not"));
  auto failed = run_database_query_action(s, *json::parse(R"({"sql": "SELECT 1/0 FROM items"})"),
                                          {}, Clock::now() + std::chrono::seconds(45));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "[database_query_failed] The database said: Divide by zero error encountered.");
}

TEST_F(SqlServerSessionTest, TheProbeListsTablesAndNeverReportsWrites) {
  FakeSqlServer server([](const std::string& batch) { return reader_answer(batch); });
  auto probe = probe_database_account(sqlserver_settings(server.port(), "disable"),
                                      Clock::now() + std::chrono::seconds(45));
  ASSERT_TRUE(probe) << probe.error().text();
  ASSERT_EQ(probe->tables.size(), 2u);
  EXPECT_EQ(probe->tables[0].key, "dbo.items");
  EXPECT_EQ(probe->tables[0].comment, "Things we sell");
  EXPECT_FALSE(probe->tables[1].comment);
  EXPECT_EQ(probe->server_version, "16.0.1000.6");
  EXPECT_FALSE(probe->account_can_write);
}

TEST_F(SqlServerSessionTest, AStatementPastTheDeadlineIsCancelledOnTheServer) {
  FakeSqlServer server([](const std::string& batch) {
    if (contains(batch, "FROM items")) return std::string(kNoAnswer);
    return reader_answer(batch);
  });
  const auto started = Clock::now();
  auto out = run_database_query_action(sqlserver_settings(server.port(), "disable"),
                                       *json::parse(R"({"sql": "SELECT a FROM items"})"), {},
                                       Clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_deadline_error(out.error())) << out.error().text();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
  // The client asked the server to stop the statement, then still rolled back.
  const auto batches = server.batches();
  const auto attention = std::find(batches.begin(), batches.end(), "<attention>");
  ASSERT_NE(attention, batches.end());
  EXPECT_TRUE(contains(*(attention - 1), "SELECT a FROM items"));
  EXPECT_EQ(batches.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

TEST_F(SqlServerSessionTest, TheSchemaDescribesColumnsAndKeysOfTheTablesAsked) {
  FakeSqlServer server([](const std::string& batch) {
    if (contains(batch, "sys.columns")) {
      return result_tokens(
          {{"s", true}, {"t", true}, {"c", true}, {"y", true}, {"n", true}, {"d", true}},
          {{"dbo", "items", "id", "int", "0", {}},
           {"dbo", "items", "name", "nvarchar(50)", "1", "Shown to buyers"}});
    }
    if (contains(batch, "TABLE_CONSTRAINTS")) {
      return result_tokens({{"s", true},
                            {"t", true},
                            {"k", true},
                            {"y", true},
                            {"c", true},
                            {"rs", true},
                            {"rt", true},
                            {"rc", true}},
                           {{"dbo", "items", "PK_items", "PRIMARY KEY", "id", {}, {}, {}},
                            {"dbo", "items", "PK_items", "PRIMARY KEY", "name", {}, {}, {}}});
    }
    return reader_answer(batch);
  });
  auto out = run_database_schema_action(sqlserver_settings(server.port(), "disable"),
                                        *json::parse(R"({"tables": ["items"]})"),
                                        Clock::now() + std::chrono::seconds(45));
  ASSERT_TRUE(out) << out.error().text();
  const boost::json::value& table = out->output.at("tables").at(0);
  EXPECT_EQ(table.at("table"), "dbo.items");
  EXPECT_EQ(
      json::write(table.at("columns")),
      R"j([{"comment":null,"name":"id","nullable":false,"type":"int"},)j"
      R"j({"comment":"Shown to buyers","name":"name","nullable":true,"type":"nvarchar(50)"}])j")
      << json::write(table);
  EXPECT_EQ(json::write(table.at("constraints")), R"j(["PRIMARY KEY (id, name)"])j");
  EXPECT_EQ(out->output.at("placeholders"), "@P1, @P2, \xE2\x80\xA6");
  // The chosen tables travel as the one JSON parameter both statements read.
  int with_tables = 0;
  for (const std::string& b : server.batches()) {
    if (contains(b, "OPENJSON(@P1)")) {
      ++with_tables;
      EXPECT_TRUE(b.ends_with(R"j(N'@P1 nvarchar(max)', @P1 = N'[{"s":"dbo","t":"items"}]')j"))
          << b;
    }
  }
  EXPECT_EQ(with_tables, 2);
}

TEST_F(SqlServerSessionTest, ARollbackThatGetsNoAnswerEndsAtTheCloseLimit) {
  set_database_step_limits_for_testing({std::chrono::milliseconds(10000),
                                        std::chrono::milliseconds(10000),
                                        std::chrono::milliseconds(1000)});
  FakeSqlServer server([](const std::string& batch) {
    if (contains(batch, "ROLLBACK")) return std::string(kNoAnswer);
    return reader_answer(batch);
  });
  const auto started = Clock::now();
  auto probe = probe_database_account(sqlserver_settings(server.port(), "disable"),
                                      Clock::now() + std::chrono::seconds(45));
  ASSERT_TRUE(probe) << probe.error().text();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(SqlServerSessionTest, AServerThatSendsTheClientElsewhereIsLeft) {
  FakeSqlServer elsewhere([](const std::string& batch) { return reader_answer(batch); });
  FakeSqlServer gateway([](const std::string& batch) { return reader_answer(batch); });
  gateway.route_to(elsewhere.port());
  EXPECT_EQ(open_error(sqlserver_settings(gateway.port(), "disable")),
            "[database_unreachable] The server asked to be reached at another address (Azure SQL "
            "redirect). Use the server's direct address or the proxy connection policy.");
  // Nothing was asked of either.
  for (const std::string& b : elsewhere.batches()) {
    EXPECT_FALSE(contains(b, "IS_SRVROLEMEMBER")) << b;
  }
  EXPECT_TRUE(gateway.batches().empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
