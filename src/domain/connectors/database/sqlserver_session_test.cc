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
#include "domain/connectors/database/sqlserver_test_server.h"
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

// Goes through the same key and value parsing as stored settings instead of filling the struct by
// hand, so the port travels as text. The user reader and the database erp are what the login test
// later expects to find on the wire.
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

// The session is a local, so it is closed before the caller goes on; a rollback sent on closing is
// therefore already on its way when a test looks at the batches. The 45 second deadline is far
// above the step limits the tests set, so those limits are what ends a stalled open.
std::string open_error(const DatabaseConnectionSettings& s) {
  auto session = open_database_session(s, Clock::now() + std::chrono::seconds(45));
  if (session) return "opened";
  return session.error().text();
}

using namespace testing;

// The value of one pre-login option.
std::optional<std::string> prelogin_option(const std::string& p, std::uint8_t token) {
  // The option table is a run of five-byte entries (token, two-byte offset, two-byte length) ended
  // by 0xFF. The casts matter where char is signed: a raw 0xFF byte would compare as -1 and the
  // end would be missed.
  for (std::size_t i = 0; i + 5 <= p.size() && static_cast<std::uint8_t>(p[i]) != 0xFF; i += 5) {
    // Offsets and lengths are big-endian, and offsets count from the start of the payload. In the
    // reply built by serve_connection, the entry 01 00 11 00 01 means token 1 at offset 17 with
    // length 1, which is the last of its 18 bytes.
    const std::size_t offset =
        (static_cast<std::uint8_t>(p[i + 1]) << 8) | static_cast<std::uint8_t>(p[i + 2]);
    const std::size_t length =
        (static_cast<std::uint8_t>(p[i + 3]) << 8) | static_cast<std::uint8_t>(p[i + 4]);
    // An entry that points past the payload is treated as absent, so substr gets a range that lies
    // inside the string.
    if (static_cast<std::uint8_t>(p[i]) == token && offset + length <= p.size()) {
      return p.substr(offset, length);
    }
  }
  return std::nullopt;
}

// A LOGIN7 text field: offset and length in characters at `at`, UTF-16 little-endian.
std::string login_field(const std::string& p, std::size_t at) {
  // The offset and length pair takes four bytes; a login too short to hold it gives an empty
  // string.
  if (at + 4 > p.size()) return {};
  // Little-endian here, unlike the big-endian pre-login table above.
  const std::size_t offset =
      static_cast<std::uint8_t>(p[at]) | (static_cast<std::uint8_t>(p[at + 1]) << 8);
  const std::size_t chars =
      static_cast<std::uint8_t>(p[at + 2]) | (static_cast<std::uint8_t>(p[at + 3]) << 8);
  std::string out;
  // Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names used here: erp is
  // sent as six bytes and read at offset, offset + 2 and offset + 4. The length counts characters,
  // not bytes, hence the factor of two.
  for (std::size_t i = 0; i < chars && offset + 2 * i < p.size(); ++i) out += p[offset + 2 * i];
  return out;
}

// Answers the pre-login saying the server cannot encrypt, reads the login, then hangs up.
struct PeerSeen {
  // Also tells serve_one that a real pre-login has been seen and that it can stop accepting.
  std::optional<std::uint8_t> encryption;
  // Optional so that a login that never came differs from one with an empty application name; the
  // encrypted case relies on this.
  std::optional<std::string> login_app;
  std::string login_user;
  std::string login_database;
};

// Plays the server side of one connection. A connection that closes without sending a pre-login
// (type 0x12) leaves seen untouched, so the caller can tell it should wait for another.
void serve_connection(int fd, PeerSeen& seen) {
  if (auto prelogin = read_message(fd); prelogin && prelogin->type == 0x12) {
    if (auto e = prelogin_option(prelogin->payload, 0x01); e && e->size() == 1) {
      seen.encryption = static_cast<std::uint8_t>((*e)[0]);
    }
    // Version 15.0.2000, encryption not supported.
    const std::string body(
        "\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18);
    // The eight-byte packet header: type 4 for a server reply, status 1 for the last packet of the
    // message, then the length. The explicit size is needed because the literal holds zero bytes.
    std::string reply("\x04\x01\x00\x00\x00\x00\x01\x00", 8);
    // The packet length includes the header itself: 8 + 18 = 26, which fits the low byte, so the
    // high byte at index 2 stays zero.
    reply[3] = static_cast<char>(8 + body.size());
    reply += body;
    (void)::write(fd, reply.data(), reply.size());
    // Type 0x10 is the login. A client that insists on encryption gives up after the reply above,
    // so nothing is read and the login fields keep their initial state.
    if (auto login = read_message(fd); login && login->type == 0x10) {
      // The numbers 40, 48 and 68 are the positions of the offset and length pairs for user,
      // application and database in the fixed part of the login.
      seen.login_user = login_field(login->payload, 40);
      seen.login_app = login_field(login->payload, 48);
      seen.login_database = login_field(login->payload, 68);
    }
  }
}

// The reachability check's connection comes first and says nothing.
PeerSeen serve_one(int listener) {
  PeerSeen seen;
  // Takes up to three connections, because those that say nothing leave encryption unset and must
  // not count as the answer.
  for (int attempt = 0; attempt < 3 && !seen.encryption; ++attempt) {
    pollfd p{listener, POLLIN, 0};
    // The wait is bounded so that the thread ends, and the test's join returns, even if the client
    // never connects. What was seen so far is returned.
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
    // Limits set by one test would otherwise stay in force for the next, whose timing would then
    // depend on the order of the tests.
    set_database_step_limits_for_testing({});
    TestEnvironment::TearDown();
  }
};

TEST_F(SqlServerSessionTest, AClosedPortIsUnreachable) {
  const auto started = Clock::now();
  EXPECT_EQ(open_error(sqlserver_settings(::nuvra::testing::free_loopback_port(), "disable")),
            kUnreachable);
  // A refused connection is known at once, so taking longer would mean that the client sat out a
  // limit instead of reporting the refusal.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SqlServerSessionTest, AListenerThatNeverAnswersStopsAtTheSignInLimit) {
  // The system completes TCP connections to a listening socket without an accept, so the
  // reachability check passes and the stall falls in the sign-in.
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
    // The lower bound, 100 ms under the two-second limit, shows that the limit itself ended the
    // wait and not the one-second tick or an early failure.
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
    // The join has to come before the first look at seen, which has no lock, and before the
    // ASSERT, which can leave the test while a thread that is still joinable would end the
    // process.
    peer.join();
    ASSERT_TRUE(seen.encryption) << c.tls;
    EXPECT_EQ(*seen.encryption, c.encryption) << c.tls;
    if (c.encryption == 0x02) {
      // The login goes out in the clear, naming the application and the account.
      EXPECT_EQ(seen.login_app, "Nuvra");
      EXPECT_EQ(seen.login_user, "reader");
      EXPECT_EQ(seen.login_database, "erp");
      // The peer hangs up once it has the login, and a connection lost at that point is reported
      // like a server that cannot be reached.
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
  // The second argument makes the account check come back with the answer of an account that has
  // too many rights; tests that leave it out get an account that is accepted.
  FakeSqlServer server([](const std::string& batch) { return reader_answer(batch, "1"); });
  EXPECT_EQ(open_error(sqlserver_settings(server.port(), "disable")),
            "[database_not_read_only] This SQL Server account can change data or run code. SQL "
            "Server has no read-only transaction, so Nuvra only connects with an account that can "
            "only read (for example one in db_datareader and nothing else).");
  const auto batches = server.batches();
  ASSERT_GE(batches.size(), 1u);
  // The check is sent exactly once and as the exact statement the connector exposes, so a changed
  // wording or a repeated check shows up here.
  EXPECT_EQ(std::count(batches.begin(), batches.end(), sqlserver_account_check_statement()), 1);
  // Nothing was begun, and the refused session still rolls back on its way out.
  for (const std::string& b : batches) EXPECT_FALSE(contains(b, "BEGIN TRANSACTION")) << b;
  EXPECT_EQ(batches.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

TEST_F(SqlServerSessionTest, ANoAnswerToTheAccountCheckIsARefusalToo) {
  // Only the batch with IS_SRVROLEMEMBER gets an empty reply, so the refusal can come from nothing
  // else. An unanswered check counts as a failed one: the session opens only on a clear yes to
  // read-only.
  FakeSqlServer server([](const std::string& batch) {
    return contains(batch, "IS_SRVROLEMEMBER") ? std::string() : reader_answer(batch);
  });
  EXPECT_TRUE(open_error(sqlserver_settings(server.port(), "disable"))
                  .starts_with("[database_not_read_only] "));
}

TEST_F(SqlServerSessionTest, ARefusedLoginIsTheAuthenticationText) {
  // The second constructor argument is the message the server refuses the login with. The client
  // shows its own fixed text in place of that message.
  FakeSqlServer server([](const std::string& batch) { return reader_answer(batch); },
                       "Login failed for user 'reader'.");
  EXPECT_EQ(open_error(sqlserver_settings(server.port(), "disable")),
            "[database_auth_failed] The database refused the user name or password.");
}

TEST_F(SqlServerSessionTest, AReadOnlyAccountQueriesInsideATransaction) {
  FakeSqlServer server([](const std::string& batch) {
    // Matching is by substring and the first hit wins. The SELECT 1/0 query further down has no
    // parameters and is sent without sp_executesql, otherwise it would get these two rows instead
    // of the error.
    if (contains(batch, "sp_executesql")) {
      // The true flag makes a column nvarchar, and without it the column is an int, which is why
      // id comes out as the number 2 and not as a string. An empty cell stands for NULL.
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
  // The columns carry the TDS types the server declared: a nullable int and an nvarchar.
  EXPECT_EQ(json::write(o.at("columns")),
            R"([{"name":"id","type":"int4"},{"name":"name","type":"nvarchar"}])");
  const auto batches = server.batches();
  // Gives the index of the first batch containing the text, or the size of the list when there is
  // none, so a missing batch sorts after all the others.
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
  // Fatal, because batches[query] is read below and an index equal to the size would be out of
  // range.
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
  // Set on a copy, so that s stays without a scope for the last query, which reads a table other
  // than dbo.items by name.
  scoped.table_scope = std::vector<std::string>{"dbo.items"};
  auto outside =
      run_database_query_action(scoped, *json::parse(R"({"sql": "SELECT * FROM secrets"})"), {},
                                Clock::now() + std::chrono::seconds(45));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().text().starts_with("[database_table_not_allowed] secrets is not"));
  auto failed = run_database_query_action(s, *json::parse(R"({"sql": "SELECT 1/0 FROM items"})"),
                                          {}, Clock::now() + std::chrono::seconds(45));
  ASSERT_FALSE(failed);
  // The server's own message is kept word for word after the fixed prefix, since it is what tells
  // the user how to mend the query.
  EXPECT_EQ(failed.error().text(),
            "[database_query_failed] The database said: Divide by zero error encountered.");
}

TEST_F(SqlServerSessionTest, TheProbeListsTablesAndNeverReportsWrites) {
  FakeSqlServer server([](const std::string& batch) { return reader_answer(batch); });
  auto probe = probe_database_account(sqlserver_settings(server.port(), "disable"),
                                      Clock::now() + std::chrono::seconds(45));
  ASSERT_TRUE(probe) << probe.error().text();
  // Both tables come from the catalogue rows in reader_answer; the second has no description
  // there, which must give an absent comment and not an empty one.
  ASSERT_EQ(probe->tables.size(), 2u);
  EXPECT_EQ(probe->tables[0].key, "dbo.items");
  EXPECT_EQ(probe->tables[0].comment, "Things we sell");
  EXPECT_FALSE(probe->tables[1].comment);
  EXPECT_EQ(probe->server_version, "16.0.1000.6");
  // An account that can write is already turned away when the session opens, so a probe that
  // succeeds has nothing else to report here.
  EXPECT_FALSE(probe->account_can_write);
}

TEST_F(SqlServerSessionTest, AStatementPastTheDeadlineIsCancelledOnTheServer) {
  FakeSqlServer server([](const std::string& batch) {
    // Only the user's statement is left without an answer. The account check, the transaction and
    // the catalogue are answered normally, so the two-second deadline runs out while that
    // statement is waiting.
    if (contains(batch, "FROM items")) return std::string(kWithheldReply);
    return reader_answer(batch);
  });
  const auto started = Clock::now();
  auto out = run_database_query_action(sqlserver_settings(server.port(), "disable"),
                                       *json::parse(R"({"sql": "SELECT a FROM items"})"), {},
                                       Clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_deadline_error(out.error())) << out.error().text();
  // Leaves four seconds beyond the deadline for the cancel and the rollback, both of which need a
  // round trip.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
  // The client asked the server to stop the statement, then still rolled back.
  const auto batches = server.batches();
  // The fake server records a cancel signal as this marker in the same list as the batches, so its
  // place shows which statement it followed.
  const auto attention = std::find(batches.begin(), batches.end(), "<attention>");
  ASSERT_NE(attention, batches.end());
  EXPECT_TRUE(contains(*(attention - 1), "SELECT a FROM items"));
  EXPECT_EQ(batches.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

TEST_F(SqlServerSessionTest, TheSchemaDescribesColumnsAndKeysOfTheTablesAsked) {
  FakeSqlServer server([](const std::string& batch) {
    // Answers the two catalogue statements with fixed rows, told apart by the view they name;
    // everything else, including the table listing, falls through to reader_answer.
    if (contains(batch, "sys.columns")) {
      return result_tokens(
          {{"s", true}, {"t", true}, {"c", true}, {"y", true}, {"n", true}, {"d", true}},
          {{"dbo", "items", "id", "int", "0", {}},
           {"dbo", "items", "name", "nvarchar(50)", "1", "Shown to buyers"}});
    }
    if (contains(batch, "TABLE_CONSTRAINTS")) {
      // Two rows with the same constraint name describe one key over two columns. They must be
      // merged in row order into PRIMARY KEY (id, name), not listed as two keys.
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
  // The request said only items; the answer uses the full name found in the catalogue.
  EXPECT_EQ(table.at("table"), "dbo.items");
  EXPECT_EQ(
      json::write(table.at("columns")),
      R"j([{"comment":null,"name":"id","nullable":false,"type":"int"},)j"
      R"j({"comment":"Shown to buyers","name":"name","nullable":true,"type":"nvarchar(50)"}])j")
      << json::write(table);
  // The j delimiter is needed because the text contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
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
  // One for the columns and one for the constraints. A higher count would mean that a further
  // statement is sent with the table list.
  EXPECT_EQ(with_tables, 2);
}

TEST_F(SqlServerSessionTest, ARollbackThatGetsNoAnswerEndsAtTheCloseLimit) {
  // The third value limits the closing rollback. The other two are set to ten seconds so that an
  // end within four seconds can only come from the one-second close limit.
  set_database_step_limits_for_testing({std::chrono::milliseconds(10000),
                                        std::chrono::milliseconds(10000),
                                        std::chrono::milliseconds(1000)});
  FakeSqlServer server([](const std::string& batch) {
    if (contains(batch, "ROLLBACK")) return std::string(kWithheldReply);
    return reader_answer(batch);
  });
  const auto started = Clock::now();
  auto probe = probe_database_account(sqlserver_settings(server.port(), "disable"),
                                      Clock::now() + std::chrono::seconds(45));
  // The result was complete before the rollback, so a rollback without an answer must not turn a
  // good probe into an error.
  ASSERT_TRUE(probe) << probe.error().text();
  const auto took = Clock::now() - started;
  // Shows that the client did wait for the rollback instead of dropping the connection at once;
  // 900 leaves 100 ms of slack under the limit.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(SqlServerSessionTest, AServerThatSendsTheClientElsewhereIsLeft) {
  FakeSqlServer elsewhere([](const std::string& batch) { return reader_answer(batch); });
  FakeSqlServer gateway([](const std::string& batch) { return reader_answer(batch); });
  // The gateway answers the login by naming the other server's port. Both run on loopback, so a
  // client that followed the redirect would really arrive there and leave its account check in
  // that server's list.
  gateway.route_to(elsewhere.port());
  EXPECT_EQ(open_error(sqlserver_settings(gateway.port(), "disable")),
            "[database_unreachable] The server asked to be reached at another address (Azure SQL "
            "redirect). Use the server's direct address or the proxy connection policy.");
  // Nothing was asked of either.
  for (const std::string& b : elsewhere.batches()) {
    EXPECT_FALSE(contains(b, "IS_SRVROLEMEMBER")) << b;
  }
  // Stricter than the loop above: the gateway must have received no batch at all, so the client
  // leaves without even a rollback.
  EXPECT_TRUE(gateway.batches().empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
