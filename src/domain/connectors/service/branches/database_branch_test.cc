// The database branch against a real PostgreSQL on loopback: settings from the registry and the
// vault, read-only queries and schema listings, two permits per database shared by both, and a
// statement past the limit cancelled on the server before its permit is given back.
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/database/database_settings.h"
#include "domain/connectors/database/postgres_test_server.h"
#include "domain/connectors/database/statement_check.h"
#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
using namespace branches::testing;
using database::testing::PostgresTestServer;

// A static object rather than a leaked one: its destructor stops the server and removes the
// cluster folder when the test program exits, so repeated runs leave nothing under /tmp.
PostgresTestServer& server() {
  static PostgresTestServer shared;
  static const bool seeded = [] {
    if (!shared.error()) {
      shared.exec(
          "CREATE TABLE items (id int PRIMARY KEY, name text, price float8, tags jsonb, ok bool);"
          "INSERT INTO items SELECT g, 'item ' || g, g * 1.5, jsonb_build_object('n', g), g % 2 = "
          "0 "
          "FROM generate_series(1, 120) g;"
          "CREATE SCHEMA sales; CREATE TABLE sales.orders (order_id int, total numeric);");
    }
    return true;
  }();
  (void)seeded;
  return shared;
}

class DatabaseBranchTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    if (server().error()) FAIL() << "PostgreSQL could not start: " << *server().error();
    set_database_limits_for_testing(std::chrono::seconds(20), std::chrono::seconds(45));
  }
  void TearDown() override {
    set_database_limits_for_testing(std::chrono::seconds(20), std::chrono::seconds(45));
  }

  void connect(const std::string& instance_id, std::map<std::string, std::string> config,
               std::optional<std::string> password = PostgresTestServer::kPassword) {
    auth::ConnectionSecretValue secret;
    if (password) secret.credential_values["password"] = *password;
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.token_type = "postgres";
    snapshot.connection_config = std::move(config);
    ASSERT_TRUE(store_test_connection(instance_id, "database", secret, std::move(snapshot)));
  }
  std::map<std::string, std::string> good_config() const {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(server().port())},
            {"database", "postgres"},
            {"username", PostgresTestServer::kUser},
            {"tls", "disable"}};
  }
  ExecutorOutcome run(const std::string& instance_id, const std::string& capability,
                      std::string_view input) {
    auto route = test_route("database", capability, std::nullopt, instance_id);
    return execute_database_action(ConnectionActionEnv{}, action_input(capability), route,
                                   *json::parse(input));
  }
  // Waits (generously) until that many pg_sleep statements run on the server.
  bool sleeping(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (running_sleeps() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static int running_sleeps() {
    auto n = server().scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
        "'%pg_sleep(%' AND pid <> pg_backend_pid()");
    return n ? std::stoi(*n) : -1;
  }
};

TEST_F(DatabaseBranchTest, QueryReturnsRowsReadOnly) {
  connect("app:database:1", good_config());
  auto result =
      run("app:database:1", "database.query",
          R"({"sql":" SELECT id, name, price, tags, ok FROM items WHERE id <= $1 ORDER BY id ",
                        "params":[3],"rowsAs":"objects","limit":2})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->message, "database.query completed.");
  const bj::object& out = result->output_json.as_object();
  EXPECT_EQ(json::write(out.at("rows")),
            R"([{"id":1,"name":"item 1","ok":false,"price":1.5,"tags":{"n":1}},)"
            R"({"id":2,"name":"item 2","ok":true,"price":3.0,"tags":{"n":2}}])");
  EXPECT_EQ(out.at("rowCount"), 2);
  EXPECT_EQ(out.at("moreRows"), true);
  EXPECT_EQ(out.at("hint"),
            "More rows exist than were returned. Aggregate in SQL, raise `limit` (up to 1000), or "
            "set saveCsv to true for the full result as a CSV file for run_analysis.");
  const bj::object& detail = result->detail_json.as_object();
  EXPECT_EQ(detail.at("adapterId"), "database");
  EXPECT_EQ(detail.at("writeOperation"), false);
  EXPECT_EQ(json::write(detail.at("tables")), R"(["items"])");
  EXPECT_EQ(
      json::write(detail.at("provenance")),
      R"({"connectorId":"database","grantId":"grant-1","instanceId":"app:database:1","routeId":"route-1"})");

  // Writes are refused by the read-only transaction and nothing changes.
  auto write = run("app:database:1", "database.query", R"({"sql":"DELETE FROM items"})");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message,
            "[database_statement_rejected] Only a single read query is allowed (SELECT, WITH "
            "\xE2\x80\xA6 SELECT, VALUES or EXPLAIN). This connection is read-only.");
  EXPECT_EQ(server().scalar("SELECT count(*) FROM items"), "120");
}

TEST_F(DatabaseBranchTest, InputAndSettingsErrors) {
  connect("app:database:2", good_config());
  auto bad_port = good_config();
  bad_port["port"] = "54x";
  connect("app:database:3", bad_port);
  struct Case {
    std::string instance;
    std::string capability;
    std::string input;
    std::string expected;
  } cases[] = {
      {"app:database:2", "database.query", R"({"sql":"SELECT 1","params":{"a":1}})",
       "[database_params_invalid] `params` should be a list of values, in placeholder order."},
      {"app:database:2", "database.query", R"({"sql":"SELECT 1","saveCsv":true})",
       "[database_csv_unavailable] A CSV copy can only be saved from a chat. Call again without "
       "saveCsv."},
      {"app:database:3", "database.query", R"({"sql":"SELECT 1"})",
       "[database_config_invalid] The port should be a number such as 5432 or 3306."},
      {"app:database:9", "database.query", R"({"sql":"SELECT 1"})",
       "[connection_reauth_required] Connect this database again in App Connections."},
      {"app:database:2", "database.write", R"({})",
       "Database adapter does not run database/database.write"},
  };
  for (const Case& c : cases) {
    auto result = run(c.instance, c.capability, c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(result.error().dispatch_class, DispatchClass::kUnclassified);
  }
  std::string params = "[";
  for (int i = 0; i < 101; ++i) params += (i ? ",1" : "1");
  auto many =
      run("app:database:2", "database.query", R"({"sql":"SELECT 1","params":)" + params + "]}");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "[database_params_invalid] At most 100 parameters per query.");
}

TEST_F(DatabaseBranchTest, SchemaListsTablesAndColumns) {
  connect("app:database:4", good_config());
  auto result = run("app:database:4", "database.schema", R"({"search":"ORDER"})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->message, "database.schema completed.");
  EXPECT_EQ(json::write(result->output_json.at("tables")),
            R"([{"columns":[{"comment":null,"name":"order_id","nullable":true,"type":"integer"},)"
            R"({"comment":null,"name":"total","nullable":true,"type":"numeric"}],)"
            R"("columnsTruncated":false,"comment":null,"constraints":[],"kind":"table",)"
            R"("note":null,"table":"sales.orders"}])");
  EXPECT_EQ(result->detail_json.at("writeOperation"), false);
  EXPECT_EQ(result->detail_json.at("tablesReturned"), 1);
}

TEST_F(DatabaseBranchTest, ThirdCallWaitsForAPermitSharedBySchemaReads) {
  connect("app:database:5", good_config());
  connect("app:database:6", good_config());
  set_database_limits_for_testing(std::chrono::milliseconds(1500), std::chrono::seconds(45));
  auto first = std::async(std::launch::async, [&] {
    return run("app:database:5", "database.query", R"j({"sql":"SELECT pg_sleep(12)"})j");
  });
  auto second = std::async(std::launch::async, [&] {
    return run("app:database:5", "database.query", R"j({"sql":"SELECT pg_sleep(12)"})j");
  });
  ASSERT_TRUE(sleeping(2));
  auto busy = run("app:database:5", "database.schema", "{}");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "[database_busy] Two queries are already running on this database; try again "
            "shortly.");
  // Another database does not wait for this one.
  EXPECT_TRUE(run("app:database:6", "database.query", R"({"sql":"SELECT 1"})"));

  // With a long enough wait the third runs once a permit comes free.
  set_database_limits_for_testing(std::chrono::seconds(60), std::chrono::seconds(45));
  auto third = run("app:database:5", "database.schema", "{}");
  EXPECT_TRUE(third) << third.error().message;
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(DatabaseBranchTest, OverlongStatementIsCancelledOnTheServer) {
  connect("app:database:7", good_config());
  set_database_limits_for_testing(std::chrono::seconds(20), std::chrono::seconds(2));
  auto result = run("app:database:7", "database.query", R"j({"sql":"SELECT pg_sleep(120)"})j");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "[database_timeout] The query took longer than 45 seconds. Narrow it (filters, LIMIT) "
            "and try again.");
  EXPECT_EQ(running_sleeps(), 0);
  // Both permits are free again.
  set_database_limits_for_testing(std::chrono::milliseconds(200), std::chrono::seconds(45));
  auto a = std::async(std::launch::async, [&] {
    return run("app:database:7", "database.query", R"j({"sql":"SELECT pg_sleep(1)"})j");
  });
  auto b = run("app:database:7", "database.query", R"j({"sql":"SELECT pg_sleep(1)"})j");
  EXPECT_TRUE(b) << b.error().message;
  EXPECT_TRUE(a.get());
}

TEST(DatabaseSettingsTest, ValuesAreChecked) {
  struct Case {
    std::map<std::string, std::string> config;
    std::optional<std::string> token_type;
    std::string expected;  // "host:port" or the error
  } cases[] = {
      {{{"host", " DB.Example.COM. "}, {"database", "erp"}, {"username", "r"}},
       "mysql",
       "db.example.com:3306"},
      {{{"host", "[::1]"}, {"port", "+6543"}, {"database", "erp"}, {"username", "r"}},
       std::nullopt,
       "::1:6543"},
      {{{"host", "https://db"}, {"database", "erp"}, {"username", "r"}},
       std::nullopt,
       "[database_config_invalid] The server should be a host name or IP address such as "
       "db.example.com or 10.0.0.5, without a scheme or port."},
      {{{"host", "db"}, {"port", "70000"}, {"database", "erp"}, {"username", "r"}},
       std::nullopt,
       "[database_config_invalid] The port should be a number such as 5432 or 3306."},
      {{{"host", "db"}, {"username", "r"}},
       std::nullopt,
       "[database_config_invalid] The database name is missing."},
      {{{"host", "db"}, {"database", "erp"}, {"username", "a\tb"}},
       std::nullopt,
       "[database_config_invalid] The user name is invalid."},
      {{{"host", "db"},
        {"database", "erp"},
        {"username", "r"},
        {"caCertificate", "-----BEGIN PRIVATE KEY-----"}},
       std::nullopt,
       "[database_config_invalid] The CA certificate should be PEM text starting with -----BEGIN "
       "CERTIFICATE-----."},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> token;
    if (c.token_type) token = *c.token_type;
    auto s = database::database_settings_from_values("app:database:1", token, c.config, {});
    EXPECT_EQ(s ? s->host + ":" + std::to_string(s->port) : s.error().text(), c.expected);
  }
}

TEST(StatementTablesTest, NamesAfterFromAndJoin) {
  auto names = database::check_read_only_statement(
      database::DatabaseEngine::kPostgres,
      "select * from Sales.Orders o join \"items\" i on true, x");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<database::RelationName>{{"items"}, {"sales", "orders"}, {"x"}}));
  EXPECT_TRUE(database::check_read_only_statement(database::DatabaseEngine::kPostgres, "select 1")
                  ->empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
