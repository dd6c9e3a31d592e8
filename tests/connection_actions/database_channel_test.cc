// A database connection from outside, through head-less nuvra_desktop and its test channel,
// against a real PostgreSQL and MariaDB on loopback: the catalog offers the slot, the connect
// form connects it, the test signs in, the table scope and notes are saved and survive a
// restart, and granted schema and query actions run read-only within the scope (a MariaDB
// statement past its time limit ends as a time-out); an SQL Server
// connection on a closed port fails its test and its query with the unreachable text, and one on
// the loopback TDS stand-in answers with each column's TDS type.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/database/mariadb_test_server.h"
#include "domain/connectors/database/postgres_test_server.h"
#include "domain/connectors/database/sqlserver_test_server.h"
#include "domain/connectors/database/test_servers.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sv = domain::connectors::secret_vault;
using domain::connectors::database::testing::MariadbTestServer;
using domain::connectors::database::testing::PostgresTestServer;
using domain::connectors::database::testing::ServerTls;

// A certificate authority of the test's own, as a company keeps for its servers, and a server
// certificate it signed for 127.0.0.1; made with the openssl program.
struct PrivateCa {
  // All three members hold PEM text, not file paths, and all three are empty when an openssl step
  // failed.
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};

// Runs openssl step by step in `dir` and reads the resulting files back as text. A failed step is
// recorded as a test failure and gives an empty PrivateCa, so callers check the size of `ca_pem`
// before they start a server with it.
PrivateCa make_private_ca(const fs::path& dir) {
  namespace db = domain::connectors::database::testing;
  fs::create_directories(dir);
  const std::string log = (dir / "openssl.log").string();
  const auto at = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(at("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
  // The order matters: the last step signs server.csr with ca.crt and ca.key, which the first two
  // steps write. `-nodes` leaves the keys unencrypted, so nothing stops to ask for a passphrase.
  // The server's extensions come in through `-extfile` at signing time, as the request itself
  // carries none.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"),
       "-out", at("ca.crt"), "-days", "2", "-subj", "/O=Nuvra Test/CN=Nuvra Test Private CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("server.key"),
       "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.crt"), "-CAkey",
       at("ca.key"), "-CAcreateserial", "-out", at("server.crt"), "-days", "2", "-extfile",
       at("server.ext")}};
  for (const auto& step : steps) {
    if (db::run_logged(step, log) != 0) {
      // ADD_FAILURE rather than FAIL, because FAIL returns without a value and can't be used in a
      // function that returns one. The log is added to the message since openssl's own output goes
      // there.
      ADD_FAILURE() << "openssl failed: " << db::read_text(log);
      return {};
    }
  }
  // Filled by position, so the order has to follow the members of PrivateCa: authority
  // certificate, server certificate, server key. The authority's private key stays in `dir`.
  return {db::read_text(dir / "ca.crt"), db::read_text(dir / "server.crt"),
          db::read_text(dir / "server.key")};
}

// Fixture whose helpers cover the steps the tests share: `connect` fills a slot, `grant` permits
// the two database capabilities on it, and `execute` builds the request that runs one of them. A
// test starts its database first, then the desktop, and grants before it runs a query.
class DatabaseDesktopTest : public testing::DesktopChannelTest {
 protected:
  DatabaseDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The base class finishes first; the resets then drop state held in this test process, so that
  // the next test doesn't begin with what the last one left.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  // Only builds the arguments and sends nothing: the caller hands the result to `ok` or `refused`,
  // depending on the outcome it expects. `key` becomes the idempotency key, so each call within a
  // test takes its own and can't pass for a repeat of an earlier one.
  static bj::value execute(std::string capability, std::string key, bj::object input,
                           std::string instance = "app:database:1") {
    return bj::object{
        {"input", bj::object{{"capabilityId", capability},
                             {"targetInstanceId", instance},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  }
  // Saves the connection and expects that to be accepted. It doesn't prove that the sign-in works:
  // a wrong password or a closed port passes here and shows up only in connection_test_instance.
  // The engine name travels as `tokenType`, and the password is kept apart from the other
  // settings.
  void connect(const std::string& id, const std::string& engine, const std::string& password,
               bj::object config) {
    ok("connection_connect_api_key",
       bj::object{{"input", bj::object{{"instanceId", id},
                                       {"credentialValues", bj::object{{"password", password}}},
                                       {"tokenType", engine},
                                       {"connectionConfigValues", std::move(config)}}}});
  }
  // One grant per capability, with the capability's own id as the scope. Tests call it after
  // `connect`, for the slot they're going to query.
  void grant(const std::string& id) {
    for (const char* capability : {"database.schema", "database.query"}) {
      ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", id},
                                                                    {"capabilityId", capability},
                                                                    {"scopeKind", "capability"},
                                                                    {"scopeId", capability}}}});
    }
  }
};

// Follows one PostgreSQL connection from an empty slot through connect, test, scope, grants and
// queries, then restarts the desktop and reads the saved settings again.
TEST_F(DatabaseDesktopTest, ConnectTestScopeAndQueriesAcrossARestart) {
  PostgresTestServer pg;
  if (pg.error()) FAIL() << "PostgreSQL could not start: " << *pg.error();
  // An empty string means the statements succeeded. `items` gets the rows 1 to 5, named "item 1"
  // to "item 5"; `secrets` exists so that a real table can later be refused for being outside the
  // scope.
  ASSERT_EQ(pg.exec("CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items "
                    "SELECT g, 'item ' || g FROM generate_series(1, 5) g; CREATE TABLE secrets (k "
                    "text);"),
            "");
  start_desktop();
  bj::value slot = ok("connection_get_instance", bj::object{{"instanceId", "app:database:1"}});
  EXPECT_EQ(slot.at("status"), "not-configured");
  // The port is sent as a string, like the other form values. TLS is off because this server was
  // started without a certificate.
  connect("app:database:1", "postgres", PostgresTestServer::kPassword,
          bj::object{{"host", "127.0.0.1"},
                     {"port", std::to_string(pg.port())},
                     {"database", "postgres"},
                     {"username", PostgresTestServer::kUser},
                     {"tls", "disable"},
                     {"name", "Shop"}});
  bj::value tested = ok("connection_test_instance", bj::object{{"instanceId", "app:database:1"}});
  const bj::value& result = tested.at("lastTestResult");
  EXPECT_EQ(result.at("success"), true) << bj::serialize(result);
  // Both tables count here, `items` and `secrets`, since no scope has been saved yet.
  EXPECT_EQ(result.at("detailJson").at("tableCount"), 2);
  EXPECT_EQ(result.at("detailJson").at("reach"), "local");
  // The next slot is offered.
  EXPECT_EQ(
      ok("connection_get_instance", bj::object{{"instanceId", "app:database:2"}}).at("status"),
      "not-configured");

  // Tables are named with their schema, and the same name is the key of the table's note. The
  // queries below write plain `items` and still fall within this scope.
  ok("connection_database_save_scope",
     bj::object{{"input", bj::object{{"instanceId", "app:database:1"},
                                     {"tables", bj::array{"public.items"}},
                                     {"connectionNote", "The shop"},
                                     {"tableNotes", bj::object{{"public.items", "Products"}}}}}});
  // The round brackets matter: `bj::array(2001, "t")` is 2001 copies of "t", while braces would
  // make a list of two values. The checks that follow also show that the refused save left the
  // earlier scope in place.
  EXPECT_EQ(refused("connection_database_save_scope",
                    bj::object{{"input", bj::object{{"instanceId", "app:database:1"},
                                                    {"tables", bj::array(2001, "t")}}}}),
            "[database_config_invalid] Too many tables in one list.");
  const bj::value view =
      ok("connection_database_tables", bj::object{{"instanceId", "app:database:1"}});
  // The reply is JSON text inside a string, not an object, so the next check searches it. Without
  // this assertion `as_string` would throw on a reply of another kind.
  ASSERT_TRUE(view.is_string());
  EXPECT_NE(std::string(view.as_string()).find(R"("scopeMode":"listed")"), std::string::npos);
  grant("app:database:1");

  // A fatal assertion in this lambda leaves only the lambda, and the test body carries on after
  // the call.
  const auto run_checks = [&] {
    bj::value schema = ok("connection_execute_capability", execute("database.schema", "s1", {}));
    ASSERT_TRUE(schema.is_object()) << bj::serialize(schema);
    const bj::value& out = schema.at("outputJson");
    // One table, although the database has two: the schema answer is limited to the saved scope.
    EXPECT_EQ(out.at("tablesInScope"), 1) << bj::serialize(out);
    EXPECT_EQ(out.at("note"), "The shop");
    EXPECT_EQ(out.at("tables").at(0).at("note"), "Products");
    bj::value rows = ok("connection_execute_capability",
                        execute("database.query", "q1",
                                bj::object{{"sql", "SELECT name FROM items WHERE id = $1"},
                                           {"params", bj::array{2}}}));
    // The parameter 2 takes the place of `$1` and selects "item 2". Without `rowsAs`, each row is
    // an array of its cells, hence the nested brackets.
    EXPECT_EQ(bj::serialize(rows.at("outputJson").at("rows")), R"([["item 2"]])");
    // A long cell reaches the caller cut at 1,024 bytes with the connector's own marker.
    bj::value long_cells =
        ok("connection_execute_capability",
           execute("database.query", "q-long",
                   bj::object{{"sql",
                               "SELECT repeat('a', 1024), repeat('b', 1025) FROM items "
                               "WHERE id = 1"}}));
    // The two cells sit on either side of the limit: 1,024 bytes come back unchanged, while 1,025
    // are cut.
    const bj::array& cells = long_cells.at("outputJson").at("rows").at(0).as_array();
    EXPECT_EQ(cells.at(0), bj::value(std::string(1024, 'a')));
    // The marker is added on top of the limit: 1,024 bytes, 3 for the ellipsis in UTF-8 and 11 for
    // "[truncated]" make 1,038.
    EXPECT_EQ(cells.at(1), bj::value(std::string(1024, 'b') + "\xE2\x80\xA6[truncated]"));
    EXPECT_EQ(
        refused("connection_execute_capability",
                execute("database.query", "q2", bj::object{{"sql", "SELECT * FROM secrets"}})),
        "[database_table_not_allowed] secrets is not one of the tables the user allowed for "
        "this connection. Use database.schema to see which tables are in scope, or ask the "
        "user to add it in App Connections.");
    EXPECT_TRUE(refused("connection_execute_capability",
                        execute("database.query", "q3", bj::object{{"sql", "DELETE FROM items"}}))
                    .starts_with("[database_statement_rejected] Only a single read query"));
  };
  run_checks();
  // Read straight from the server, not through the desktop, so it shows that the refused DELETE
  // removed none of the five rows.
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM items"), "5");

  // A restart keeps the scope and the notes.
  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  // The old process has been waited for, so its number may be given to another one; clearing it
  // keeps it from being signalled or waited for again.
  pid_ = -1;
  start_desktop();
  // Nothing is connected or saved after the restart, so these values can only come from what the
  // first run stored.
  bj::value again = ok("connection_get_instance", bj::object{{"instanceId", "app:database:1"}});
  EXPECT_EQ(bj::serialize(again.at("metadataJson").at("databaseTableScope")),
            R"({"count":1,"mode":"listed"})");
  EXPECT_EQ(again.at("metadataJson").at("databaseConnectionNote"), "The shop");
}

// Both slots use the same server and settings and differ only in the password, so the different
// results come from the password alone.
TEST_F(DatabaseDesktopTest, MariadbConnectionAndAWrongPassword) {
  MariadbTestServer maria;
  if (maria.error()) FAIL() << "MariaDB could not start: " << *maria.error();
  ASSERT_EQ(maria.admin("CREATE TABLE erp.t (a int); INSERT INTO erp.t VALUES (1), (2);"), "");
  start_desktop();
  const bj::object config{{"host", "127.0.0.1"},
                          {"port", std::to_string(maria.port())},
                          {"database", "erp"},
                          {"username", MariadbTestServer::kReader},
                          {"tls", "disable"}};
  connect("app:database:1", "mariadb", MariadbTestServer::kPassword, config);
  connect("app:database:2", "mariadb", "wrong", config);
  bj::value good = ok("connection_test_instance", bj::object{{"instanceId", "app:database:1"}});
  EXPECT_EQ(good.at("lastTestResult").at("success"), true) << bj::serialize(good);
  // The tables were made through the server's admin helper, while the connection signs in as the
  // reader account.
  EXPECT_EQ(good.at("lastTestResult").at("detailJson").at("accountCanWrite"), false);
  // The call itself succeeds even though the sign-in fails: the error is part of the stored test
  // result, not a refusal of the command.
  bj::value bad = ok("connection_test_instance", bj::object{{"instanceId", "app:database:2"}});
  EXPECT_EQ(bad.at("lastTestResult").at("message"),
            "[database_auth_failed] The database refused the user name or password.");
  grant("app:database:1");
  bj::value rows =
      ok("connection_execute_capability",
         execute("database.query", "m1",
                 bj::object{{"sql", "SELECT a FROM t ORDER BY a"}, {"rowsAs", "objects"}}));
  // With `rowsAs` set to "objects" each row is keyed by column name, and the integers stay JSON
  // numbers.
  EXPECT_EQ(bj::serialize(rows.at("outputJson").at("rows")), R"([{"a":1},{"a":2}])");
  // The session's 30 s statement limit ends a longer query on the server (its error 1969),
  // which reads as a time-out, not as a lost connection.
  EXPECT_EQ(refused("connection_execute_capability",
                    execute("database.query", "m2", bj::object{{"sql", "SELECT SLEEP(50)"}})),
            "[database_timeout] The query took longer than 30 seconds or waited too long for a "
            "lock. Narrow it (filters, LIMIT) and try again.");
}

// "Verify certificate" against a server signed by a private CA: the CA pasted as PEM (more than
// a one-line setting holds) is taken, and the connection signs in; without it the same server is
// not trusted.
TEST_F(DatabaseDesktopTest, APastedPrivateCaOpensPostgresInVerifyMode) {
  const PrivateCa ca = make_private_ca(temp_path() / "private-ca");
  // Stops the test if openssl failed and left the text empty, and makes sure that the pasted
  // certificate is longer than 512 characters.
  ASSERT_GT(ca.ca_pem.size(), 512u);
  PostgresTestServer pg(ServerTls{ca.server_certificate_pem, ca.server_key_pem});
  if (pg.error()) FAIL() << "PostgreSQL could not start: " << *pg.error();
  start_desktop();
  bj::object config{{"host", "127.0.0.1"},
                    {"port", std::to_string(pg.port())},
                    {"database", "postgres"},
                    {"username", PostgresTestServer::kUser},
                    {"tls", "verify"}};
  bj::object trusting = config;
  trusting["caCertificate"] = ca.ca_pem;
  connect("app:database:1", "postgres", PostgresTestServer::kPassword, trusting);
  // Same server and correct password, but no authority certificate, so the failure expected below
  // comes from trust and not from the sign-in.
  connect("app:database:2", "postgres", PostgresTestServer::kPassword, config);
  const bj::value trusted =
      ok("connection_test_instance", bj::object{{"instanceId", "app:database:1"}});
  EXPECT_EQ(trusted.at("lastTestResult").at("success"), true) << bj::serialize(trusted);
  const bj::value untrusted =
      ok("connection_test_instance", bj::object{{"instanceId", "app:database:2"}});
  EXPECT_EQ(untrusted.at("lastTestResult").at("success"), false) << bj::serialize(untrusted);
  // Line breaks are what a text area adds: any other control character is still refused.
  std::string tabbed = ca.ca_pem;
  // The tab goes in just before the first line break, at the end of the PEM header line. It's the
  // only change to a text that was accepted above.
  tabbed.insert(tabbed.find('\n'), "\t");
  trusting["caCertificate"] = tabbed;
  EXPECT_EQ(
      refused("connection_connect_api_key",
              bj::object{{"input", bj::object{{"instanceId", "app:database:2"},
                                              {"credentialValues", bj::object{{"password", "x"}}},
                                              {"tokenType", "postgres"},
                                              {"connectionConfigValues", trusting}}}}),
      "[connection_config_invalid] Invalid connection config field: caCertificate.");
}

// The same with MariaDB: verify mode trusts the server through the pasted private CA alone.
TEST_F(DatabaseDesktopTest, APastedPrivateCaOpensMariadbInVerifyMode) {
  const PrivateCa ca = make_private_ca(temp_path() / "private-ca");
  ASSERT_GT(ca.ca_pem.size(), 512u);
  MariadbTestServer maria(ServerTls{ca.server_certificate_pem, ca.server_key_pem});
  if (maria.error()) FAIL() << "MariaDB could not start: " << *maria.error();
  start_desktop();
  bj::object config{{"host", "127.0.0.1"},
                    {"port", std::to_string(maria.port())},
                    {"database", "erp"},
                    {"username", MariadbTestServer::kReader},
                    {"tls", "verify"}};
  bj::object trusting = config;
  trusting["caCertificate"] = ca.ca_pem;
  // As in the PostgreSQL test, the slots differ only in `caCertificate`; the account and password
  // are right in both.
  connect("app:database:1", "mariadb", MariadbTestServer::kPassword, trusting);
  connect("app:database:2", "mariadb", MariadbTestServer::kPassword, config);
  const bj::value trusted =
      ok("connection_test_instance", bj::object{{"instanceId", "app:database:1"}});
  EXPECT_EQ(trusted.at("lastTestResult").at("success"), true) << bj::serialize(trusted);
  const bj::value untrusted =
      ok("connection_test_instance", bj::object{{"instanceId", "app:database:2"}});
  EXPECT_EQ(untrusted.at("lastTestResult").at("success"), false) << bj::serialize(untrusted);
}

// Nothing listens on the chosen port, yet `connect` is accepted, because saving the settings needs
// no reachable server.
TEST_F(DatabaseDesktopTest, SqlServerOnAClosedPortSaysItCannotBeReached) {
  start_desktop();
  connect("app:database:1", "sqlserver", "pw",
          bj::object{{"host", "127.0.0.1"},
                     {"port", std::to_string(testing::free_loopback_port())},
                     {"database", "erp"},
                     {"username", "reader"},
                     {"tls", "disable"}});
  // The same text is expected twice: as the message of the stored test result and as the refusal
  // of a query.
  const std::string unreachable =
      "[database_unreachable] Could not reach the database. Check the server, port and network "
      "(VPN).";
  bj::value tested = ok("connection_test_instance", bj::object{{"instanceId", "app:database:1"}});
  const bj::value& result = tested.at("lastTestResult");
  EXPECT_EQ(result.at("success"), false) << bj::serialize(result);
  EXPECT_EQ(result.at("message").as_string(), unreachable);
  // The details name the engine even when the connection failed.
  EXPECT_EQ(result.at("detailJson").at("engine"), "sqlserver");
  grant("app:database:1");
  EXPECT_EQ(refused("connection_execute_capability",
                    execute("database.query", "ms1", bj::object{{"sql", "SELECT 1"}})),
            unreachable);
  // The statement check still comes first.
  EXPECT_TRUE(refused("connection_execute_capability",
                      execute("database.query", "ms2", bj::object{{"sql", "SELECT 1 SELECT 2"}}))
                  .starts_with("[database_statement_rejected] Send exactly one statement"));
}

// A query on the loopback TDS stand-in: the result's columns carry the TDS types the server
// declared, not the folded kinds the client reads their values as.
TEST_F(DatabaseDesktopTest, SqlServerResultColumnsCarryTheirTdsTypes) {
  using namespace domain::connectors::database::testing;
  // Answers the test's own query with three columns and one row, and leaves every other batch to
  // `reader_answer`. The query is recognised by its column list alone. The empty last cell stands
  // for NULL.
  FakeSqlServer server([](const std::string& batch) {
    if (contains(batch, "SELECT id, name, seen")) {
      return result_tokens({{"id"}, {"name", true}, {"seen", false, true}}, {{"7", "kettle", {}}});
    }
    return reader_answer(batch);
  });
  start_desktop();
  connect("app:database:1", "sqlserver", "pw",
          bj::object{{"host", "127.0.0.1"},
                     {"port", std::to_string(server.port())},
                     {"database", "erp"},
                     {"username", "reader"},
                     {"tls", "disable"}});
  grant("app:database:1");
  const bj::value done = ok(
      "connection_execute_capability",
      execute("database.query", "ms-types",
              bj::object{{"sql", "SELECT id, name, seen FROM dbo.items"}, {"rowsAs", "objects"}}));
  const bj::value& output = done.at("outputJson");
  // Comparing parsed values ignores the order of keys within an object, but the order of the
  // columns still counts.
  EXPECT_EQ(output.at("columns"), bj::parse(R"([{"name":"id","type":"int4"},)"
                                            R"({"name":"name","type":"nvarchar"},)"
                                            R"({"name":"seen","type":"datetimeoffsetn"}])"))
      << bj::serialize(done);
  EXPECT_EQ(output.at("rows"), bj::parse(R"([{"id":7,"name":"kettle","seen":null}])"));
}

}  // namespace
}  // namespace nuvra
