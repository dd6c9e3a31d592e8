// The database connector against real servers on loopback: PostgreSQL and MariaDB in temporary
// folders, and OpenSSH's sshd as the jump host.
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/database/database_actions.h"
#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/mariadb_test_server.h"
#include "domain/connectors/database/postgres_test_server.h"
#include "domain/connectors/database/ssh_tunnel.h"
#include "domain/connectors/database/sshd_test_server.h"
#include "domain/connectors/database/test_servers.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
using testing::MariadbTestServer;
using testing::PostgresTestServer;
using testing::SshdTestServer;
using Clock = std::chrono::steady_clock;

// Starts the server on first use and keeps it for the whole program, so the PostgreSQL tests here
// share one instance and its data. The static `seeded` makes the fill run once, after `shared`
// exists, and is skipped when the server did not start. What a test adds, such as a type or a
// server setting, is still there for the tests that follow.
PostgresTestServer& pg() {
  static PostgresTestServer shared;
  static const bool seeded = [] {
    if (shared.error()) return false;
    // One table comes from this line and 200 from the loop, w1 to w200, so the database holds 201.
    // That is one past the 200 up to which a connection without a table list still has tables in
    // scope.
    std::string wide = "CREATE TABLE w0 (a int);";
    for (int i = 1; i < 201; ++i) wide += "CREATE TABLE w" + std::to_string(i) + " (a int);";
    // The row in `vals` sits just past the limits the first test checks: 1025 characters against
    // 1024 and 17 bytes against 16. The 75 rows of `items` exceed the default page of 50. The role
    // `reader` gets SELECT on two tables and nothing on `vals`, which the probe test relies on.
    // Changing these numbers breaks expectations further down.
    std::string errors = shared.exec(
        "CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items SELECT g, "
        "'item ' || g FROM generate_series(1, 75) g;"
        "CREATE TABLE vals (t text, b bytea, f float8, j jsonb, n numeric);"
        "INSERT INTO vals VALUES (repeat('x', 1025), decode(repeat('ab', 17), 'hex'), "
        "'NaN', '{\"k\": [1, 2]}', 12345.678901234567890);"
        "COMMENT ON TABLE items IS 'Things we sell';"
        "CREATE SCHEMA sales; CREATE TABLE sales.orders (order_id int PRIMARY KEY, item_id "
        "int REFERENCES items(id), customer_email text);"
        "CREATE SEQUENCE seq;"
        "CREATE ROLE reader LOGIN PASSWORD 'reader-pw'; GRANT USAGE ON SCHEMA sales TO "
        "reader; GRANT SELECT ON items, sales.orders TO reader;");
    // In this order: the tables of "wide" need the database.
    errors += shared.exec("CREATE DATABASE wide");
    // The second argument picks the database the statements run in. CREATE DATABASE has its own
    // call because PostgreSQL refuses it inside a transaction block, and several statements sent
    // in one string run as one transaction.
    errors += shared.exec(wide, "wide");
    return errors.empty();
  }();
  (void)seeded;
  return shared;
}

// Works like `pg()`: one server for the whole program, started by the first caller and filled
// once. Callers must look at `error()` before relying on the tables, since the fill is skipped
// when the start failed.
MariadbTestServer& maria() {
  static MariadbTestServer shared;
  static const bool seeded = [] {
    if (shared.error()) return false;
    // The two-column primary key, the comment made of blanks, the NULLs in the second row and the
    // view are all read back by the schema and value test. That test expects the blank comment as
    // null and the key as two entries.
    return shared
        .admin(
            "USE erp; CREATE TABLE items (a int, b int, name varchar(40), price double, doc json, "
            "raw varbinary(20), PRIMARY KEY (a, b)) COMMENT '   '; INSERT INTO items VALUES (1, "
            "1, 'one', 1.5, '{\"x\":1}', 0x0102), (2, 2, 'two', 2.5, NULL, NULL); CREATE VIEW "
            "v_items AS SELECT a FROM items;")
        .empty();
  }();
  (void)seeded;
  return shared;
}

// Builds settings through the same parser as stored connections, from string values. An absent
// `scope` leaves the `tableScope` key out, while an empty vector writes an empty list. The two
// mean different things: without a list a small database is in scope, with an empty list nothing
// is.
DatabaseConnectionSettings pg_settings(std::optional<std::vector<std::string>> scope = std::nullopt,
                                       std::string db = "postgres") {
  std::map<std::string, std::string> config{{"host", "127.0.0.1"},
                                            {"port", std::to_string(pg().port())},
                                            {"database", db},
                                            {"username", PostgresTestServer::kUser},
                                            {"tls", "disable"}};
  if (scope) {
    bj::array names;
    for (const std::string& n : *scope) names.emplace_back(n);
    // The list is stored as JSON text inside a string value. For a scope of public.items the value
    // is {"tables":["public.items"]}, the same form the scope save test later finds in the
    // registry.
    config["tableScope"] = json::write(bj::value(bj::object{{"tables", names}}));
  }
  // The result is dereferenced without a check, so the values put into `config` must be ones the
  // parser accepts. Tests that need odd settings change the returned struct instead.
  auto s = database_settings_from_values("app:database:1", "postgres", config,
                                         {{"password", PostgresTestServer::kPassword}});
  return *s;
}

// The default account is the one the probe test finds unable to write. Pass `kWriter` for an
// account with write grants; both sign in with the same password.
DatabaseConnectionSettings maria_settings(const char* user = MariadbTestServer::kReader) {
  auto s = database_settings_from_values("app:database:2", "mariadb",
                                         {{"host", "127.0.0.1"},
                                          {"port", std::to_string(maria().port())},
                                          {"database", "erp"},
                                          {"username", user},
                                          {"tls", "disable"}},
                                         {{"password", MariadbTestServer::kPassword}});
  return *s;
}

// The deadline is a fixed point on the steady clock, counted from this call, so take a new one for
// each action instead of reusing an old value. The cancellation tests pass 2 seconds to make it
// run out in the middle of a statement.
Deadline soon(int seconds = 45) { return Clock::now() + std::chrono::seconds(seconds); }

// Folds success into the word "ok", so a single comparison checks both that a query failed and
// with which text. `input` must be valid JSON, because the parse result is dereferenced at once.
// The default `chat` is empty, which stands for a call from outside a chat.
std::string query_error(const DatabaseConnectionSettings& s, std::string_view input,
                        const DatabaseChatContext& chat = {}) {
  auto out = run_database_query_action(s, *json::parse(input), chat, soon());
  return out ? std::string("ok") : out.error().text();
}

class PostgresLiveTest : public nuvra::testing::TestEnvironment {
 protected:
  // The first call of `pg()` starts the server, so the first test of the program that needs it
  // bears the start time. A fatal failure in SetUp makes GoogleTest skip the test body, so the
  // tests need not check the server again.
  void SetUp() override {
    TestEnvironment::SetUp();
    if (pg().error()) FAIL() << "PostgreSQL could not start: " << *pg().error();
  }
};

TEST_F(PostgresLiveTest, ValuesComeBackCappedAndTyped) {
  // The statement ends in two semicolons and a space on purpose. They must be trimmed and not be
  // taken for further statements, and the digest checked below is that of the trimmed text.
  auto out = run_database_query_action(
      pg_settings(),
      *json::parse(R"({"sql":"SELECT t, b, f, j, n FROM vals;; ","rowsAs":"objects"})"), {},
      soon());
  ASSERT_TRUE(out) << out.error().text();
  const bj::object& row = out->output.at("rows").as_array().at(0).as_object();
  // The stored text has 1025 characters, so the last one is cut and the marker follows the first
  // 1024. The escaped bytes are the UTF-8 form of the ellipsis.
  EXPECT_EQ(row.at("t").as_string(), std::string(1024, 'x') + "\xE2\x80\xA6[truncated]");
  // The size given is that of the whole value, 17 bytes, while the hex digits stop after 16 bytes
  // and the ellipsis stands for the rest.
  EXPECT_EQ(row.at("b").as_string(), "[17 bytes: abababababababababababababababab\xE2\x80\xA6]");
  // JSON has no number for NaN, so the value comes back as a string although the column is a
  // float8.
  EXPECT_EQ(row.at("f"), "NaN");
  EXPECT_EQ(json::write(row.at("j")), R"({"k":[1,2]})");
  // A numeric comes back as text because a double holds about 17 significant digits and would lose
  // the end of this 20-digit value, including its trailing zero.
  EXPECT_EQ(row.at("n"), "12345.678901234567890");
  EXPECT_EQ(
      json::write(out->output.at("columns")),
      R"([{"name":"t","type":"text"},{"name":"b","type":"bytea"},{"name":"f","type":"float8"},)"
      R"({"name":"j","type":"jsonb"},{"name":"n","type":"numeric"}])");
  EXPECT_EQ(out->summary.at("statementSha256").as_string(),
            sha256_hex("SELECT t, b, f, j, n FROM vals"));
  EXPECT_EQ(json::write(out->summary.at("tables")), R"(["vals"])");

  // In object form the column names become keys, so two columns of one name cannot both be kept.
  // The later column wins: 1 is overwritten by 2.
  auto dup = run_database_query_action(
      pg_settings(), *json::parse(R"({"sql":"SELECT 1 AS id, 2 AS id","rowsAs":"objects"})"), {},
      soon());
  ASSERT_TRUE(dup);
  EXPECT_EQ(json::write(dup->output.at("rows")), R"([{"id":2}])");
}

// The names a query's columns get without asking the server are the server's own.
TEST_F(PostgresLiveTest, BuiltInTypeNamesAreTheServers) {
  // Joins the built-in type numbers into one comma-separated list for the IN clause below, so a
  // single query fetches the server's names for the whole table.
  std::string oids;
  for (const auto& [oid, name] : postgres_builtin_type_names()) {
    oids += (oids.empty() ? "" : ",") + std::to_string(oid);
  }
  // Uses libpq directly, not the connector, so that the names come straight from `pg_type` and the
  // connector's table is not compared with itself.
  PGconn* c = PQconnectdb(pg().conninfo().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  PGresult* r = PQexec(
      c, ("SELECT oid::int8, typname::text FROM pg_type WHERE oid IN (" + oids + ")").c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  std::map<std::uint32_t, std::string> server;
  for (int row = 0; row < PQntuples(r); ++row) {
    server[static_cast<std::uint32_t>(std::stoul(PQgetvalue(r, row, 0)))] = PQgetvalue(r, row, 1);
  }
  PQclear(r);
  PQfinish(c);
  for (const auto& [oid, name] : postgres_builtin_type_names()) {
    // Indexing the map with a number the server did not return yields an empty string. A type
    // number unknown to the server therefore fails this comparison too, and the number is printed
    // beside it.
    EXPECT_EQ(server[oid], name) << oid;
  }

  // A type of the database's own is still named from its catalogue, beside built-in ones.
  ASSERT_EQ(pg().exec("DO $$ BEGIN CREATE TYPE mood AS ENUM ('calm'); EXCEPTION WHEN "
                      "duplicate_object THEN NULL; END $$"),
            "");
  // The enum appears twice with a built-in type between its two columns. This checks that a name
  // looked up in the catalogue reaches both columns of that type and leaves the built-in one in
  // the middle alone.
  auto out = run_database_query_action(
      pg_settings(),
      *json::parse(R"({"sql":"SELECT 'calm'::mood AS m, 1::int8 AS n, 'calm'::mood AS o"})"), {},
      soon());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(json::write(out->output.at("columns")),
            R"([{"name":"m","type":"mood"},{"name":"n","type":"int8"},)"
            R"({"name":"o","type":"mood"}])");
  EXPECT_EQ(json::write(out->output.at("rows")), R"([["calm",1,"calm"]])");
}

TEST_F(PostgresLiveTest, LimitsHintsAndParameters) {
  const DatabaseConnectionSettings s = pg_settings();
  auto out = run_database_query_action(
      s, *json::parse(R"({"sql":"SELECT id FROM items ORDER BY id"})"), {}, soon());
  ASSERT_TRUE(out) << out.error().text();
  // The table has 75 rows and the call gives no limit, so the default of 50 cuts the result.
  // `moreRows` and the hint tell the caller that rows were left out.
  EXPECT_EQ(out->output.at("rowCount"), 50);
  EXPECT_EQ(out->output.at("moreRows"), true);
  EXPECT_TRUE(out->output.as_object().contains("hint"));
  // The boundary case: exactly 50 rows match and the default limit is 50. The result is full but
  // complete, so `moreRows` must be false and no hint may appear; judging by the row count alone
  // would get this wrong.
  auto exact = run_database_query_action(
      s, *json::parse(R"({"sql":"SELECT id FROM items WHERE id <= $1","params":[50]})"), {},
      soon());
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->output.at("moreRows"), false);
  EXPECT_FALSE(exact->output.as_object().contains("hint"));
  // Limits out of range are adjusted, not refused. Zero becomes 1, and 5000 simply returns the 75
  // rows there are. The string "10" is not taken as a number, so the default of 50 applies.
  for (auto [limit, rows] : {std::pair{"0", 1}, std::pair{"5000", 75}, std::pair{"\"10\"", 50}}) {
    auto r = run_database_query_action(
        s, *json::parse(std::string(R"({"sql":"SELECT id FROM items","limit":)") + limit + "}"), {},
        soon());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.at("rowCount"), rows) << limit;
  }
  // The number of parameters comes from the statement, two here, and a call with too few values is
  // refused with both counts in the message.
  EXPECT_EQ(query_error(s, R"({"sql":"SELECT $1::int + $2::int","params":[1]})"),
            "[database_params_invalid] The query has 2 parameter(s) ($1, $2, \xE2\x80\xA6) but 1 "
            "value(s) were given.");
  EXPECT_EQ(query_error(s, R"({"sql":"SELECT 1; SELECT 2"})"),
            "[database_statement_rejected] Send exactly one statement per call; this connection "
            "runs one read query at a time.");
  // A read that writes passes the statement check and meets the read-only transaction.
  EXPECT_EQ(query_error(s, R"j({"sql":"SELECT nextval('seq')"})j"),
            "[database_statement_rejected] The database refused a change: this connection is "
            "read-only.");
  EXPECT_EQ(query_error(s, R"({"sql":"SELECT * FROM missing_table"})"),
            "[database_query_failed] PostgreSQL 42P01: relation \"missing_table\" does not exist");
  // `query_error` passes an empty chat context here, so there is no run to store a file for. The
  // call is refused outright instead of running without the copy.
  EXPECT_EQ(query_error(s, R"({"sql":"SELECT 1","saveCsv":true})"),
            "[database_csv_unavailable] A CSV copy can only be saved from a chat. Call again "
            "without saveCsv.");
}

// Every parameter type against the server: the value it reads back as text, or the refusal
// before anything is sent.
TEST_F(PostgresLiveTest, ParametersTravelInTheBinaryFormOfTheirType) {
  // CREATE TYPE has no IF NOT EXISTS, so the block swallows the duplicate error. An earlier test
  // on the same shared server creates the same type, and this form lets the two run in either
  // order or alone.
  ASSERT_EQ(pg().exec("DO $$ BEGIN CREATE TYPE mood AS ENUM ('calm'); EXCEPTION WHEN "
                      "duplicate_object THEN NULL; END $$"),
            "");
  // `param` is raw JSON, so a string value carries its own quotes and null differs from "null". In
  // `read_back` a leading exclamation mark turns the rest into the expected refusal.
  struct Case {
    std::string_view type;
    std::string_view param;
    std::string_view read_back;  // the server's text, "null", or the refusal after "!"
  };
  // Worked cases: 13:05 at +09:00 is 04:05 UTC, 13:05 at -0130 is 14:35 UTC, and a timestamptz
  // without an offset counts as UTC. Dates before 2000 matter because PostgreSQL's binary dates
  // count from 2000-01-01 and go negative there. Blanks around an int4 are accepted, those before
  // a bool are not, and varchar keeps them. The json object returns with its keys sorted although
  // the server stores json text unchanged, so the sorting happens before sending.
  const Case cases[] = {
      {"bool", "true", "true"},
      {"bool", R"("T")", "true"},
      {"bool", R"("0")", "false"},
      {"int2", R"("-32768")", "-32768"},
      {"int4", "null", "null"},
      {"int4", R"(" 2147483647 ")", "2147483647"},
      {"int8", "42", "42"},
      {"int8", "-9223372036854775808", "-9223372036854775808"},
      {"oid", "4294967295", "4294967295"},
      {"float4", "1.5", "1.5"},
      {"float8", R"("-Infinity")", "-Infinity"},
      {"float8", R"("NaN")", "NaN"},
      {"numeric", R"("-12345678901234567890.000100")", "-12345678901234567890.000100"},
      {"numeric", R"("nan")", "NaN"},
      {"numeric", "0.5", "0.5"},
      {"date", R"("2024-02-29")", "2024-02-29"},
      {"date", R"("1999-12-31")", "1999-12-31"},
      {"time", R"("13:05:00.25")", "13:05:00.25"},
      {"timestamp", R"("2024-02-29 13:05")", "2024-02-29 13:05:00"},
      {"timestamp", R"("2024-02-29")", "2024-02-29 00:00:00"},
      {"timestamp", R"("1969-07-20T20:17:40.000001")", "1969-07-20 20:17:40.000001"},
      {"timestamptz", R"("2024-02-29T13:05:00+09:00")", "2024-02-29 04:05:00"},
      {"timestamptz", R"("2024-02-29 13:05:00")", "2024-02-29 13:05:00"},
      {"timestamptz", R"("2024-02-29 13:05:00-0130")", "2024-02-29 14:35:00"},
      {"uuid", R"("{00112233-4455-6677-8899-AABBCCDDEEFF}")",
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"json", R"({"b":[1,2],"a":null})", R"({"a":null,"b":[1,2]})"},
      {"jsonb", R"("x")", R"("x")"},
      {"jsonb", R"({"k":1})", R"({"k": 1})"},
      {"text", R"({"a":1})", R"({"a":1})"},
      {"varchar", R"(" padded ")", " padded "},
      {"mood", R"("calm")", "calm"},
      {"int4", R"("null")",
       R"(!cannot use "null" as a int4 parameter; cast it in the query (for example $1::text))"},
      {"int2", "40000",
       "!cannot use 40000 as a int2 parameter; cast it in the query (for example $1::text)"},
      {"oid", "-1",
       "!cannot use -1 as a oid parameter; cast it in the query (for example $1::text)"},
      {"date", R"("2024-02-30")",
       R"(!cannot use "2024-02-30" as a date parameter; cast it in the query (for example $1::text))"},
      {"bool", R"(" true")",
       R"(!cannot use " true" as a bool parameter; cast it in the query (for example $1::text))"},
      {"point", R"j("(1,2)")j",
       R"j(!cannot use "(1,2)" as a point parameter; cast it in the query (for example $1::text))j"},
      {"interval", R"("1 day")",
       R"(!cannot use "1 day" as a interval parameter; cast it in the query (for example $1::text))"},
  };
  const DatabaseConnectionSettings s = pg_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.param));
    // An instant is read back as UTC time, whatever the server's zone.
    const std::string_view in_utc = c.type == "timestamptz" ? " AT TIME ZONE 'UTC'" : "";
    // Doubled braces are literal braces for fmt. The cast next to $1 gives the server the
    // parameter's type, and the outer cast turns the result back into text. For a timestamptz the
    // statement reads SELECT ($1::timestamptz AT TIME ZONE 'UTC')::text AS v.
    const std::string input = fmt::format(
        R"({{"sql":"SELECT ($1::{}{})::text AS v","params":[{}]}})", c.type, in_utc, c.param);
    auto out = run_database_query_action(s, *json::parse(input), {}, soon());
    if (c.read_back.starts_with('!')) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(),
                "[database_params_invalid] " + std::string(c.read_back.substr(1)));
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    const bj::value& cell = out->output.at("rows").as_array().at(0).as_array().at(0);
    // A database null arrives as a JSON null, which is mapped to the word "null" used in the table
    // of cases. Other cells must be strings, as the query casts its result to text.
    EXPECT_EQ(cell.is_null() ? std::string("null") : std::string(cell.as_string()), c.read_back);
  }
}

TEST_F(PostgresLiveTest, ScopeIsEnforcedTableByTable) {
  // The list holds qualified names, yet the first query says plain `items`; the name has to be
  // resolved to public.items before the comparison. In the join one permitted table does not help:
  // the query is refused as a whole and the message names the table that is out of scope.
  const DatabaseConnectionSettings scoped = pg_settings(std::vector<std::string>{"public.items"});
  EXPECT_EQ(query_error(scoped, R"({"sql":"SELECT * FROM items"})"), "ok");
  EXPECT_EQ(
      query_error(scoped, R"({"sql":"SELECT * FROM public.items i JOIN sales.orders o ON true"})"),
      "[database_table_not_allowed] sales.orders is not one of the tables the user allowed "
      "for this connection. Use database.schema to see which tables are in scope, or ask the "
      "user to add it in App Connections.");
  // An empty list differs from an absent one: it blocks even SELECT 1, which reads no table at
  // all. The message also names the engine and the database so the user can find the connection.
  EXPECT_EQ(query_error(pg_settings(std::vector<std::string>{}), R"({"sql":"SELECT 1"})"),
            "[database_no_tables_in_scope] No tables are in scope for this connection. Ask the "
            "user to open App Connections \xE2\x86\x92 PostgreSQL \xC2\xB7 postgres \xE2\x86\x92 "
            "Tables and choose the tables assistants may read.");
  // 201 tables and no list: none are in scope.
  EXPECT_EQ(query_error(pg_settings(std::nullopt, "wide"), R"({"sql":"SELECT * FROM w1"})"),
            "[database_no_tables_in_scope] This database has more than 200 tables, so none are in "
            "scope until the user picks some. Ask the user to open App Connections \xE2\x86\x92 "
            "PostgreSQL \xC2\xB7 wide \xE2\x86\x92 Tables and choose the tables assistants may "
            "read.");
}

// The query's scope check reads the catalogue's keys alone: the same entries in the same
// order as the full listing, for the owner and for an account with some grants, with and
// without more than 200 tables.
TEST_F(PostgresLiveTest, TheKeyListingIsTheCatalogue) {
  // The reader account sees just the two tables granted to it, so the short listing has to apply
  // the same privilege rules as the full one and not merely list every table.
  auto reader = pg_settings();
  reader.username = "reader";
  reader.password = "reader-pw";
  for (const DatabaseConnectionSettings& s :
       {pg_settings(), reader, pg_settings(std::nullopt, "wide")}) {
    auto session = open_database_session(s, soon());
    ASSERT_TRUE(session) << session.error().text();
    // Both listings run in the same session, one after the other, and the session is closed before
    // the assertions so that a failing one does not leave it open. The schema is dereferenced
    // below, so PostgreSQL entries must carry one.
    auto full = (*session)->list_tables();
    auto keys = (*session)->list_table_keys();
    close_database_session(**session);
    ASSERT_TRUE(full && keys);
    std::vector<std::string> want, got;
    for (const DatabaseTableEntry& t : *full)
      want.push_back(t.key + "|" + *t.schema + "|" + t.name);
    for (const DatabaseTableEntry& t : *keys) got.push_back(t.key + "|" + *t.schema + "|" + t.name);
    // Comparing the vectors checks order as well as content. The check for a non-empty list keeps
    // two equally empty listings from passing.
    EXPECT_EQ(got, want) << s.database << " " << s.username;
    EXPECT_FALSE(want.empty());
  }
}

// A statement the server refuses while parsing leaves the session able to talk to it (and so to
// roll back): the next statement meets the aborted transaction, not a client in the wrong mode.
TEST_F(PostgresLiveTest, ARefusedStatementLeavesTheSessionUsable) {
  // Works on the session directly, below the action, because the action would end its session
  // after the failure and leave nothing to send a second statement on.
  auto session = open_database_session(pg_settings(), soon());
  ASSERT_TRUE(session) << session.error().text();
  DatabaseRowCollector rows(10, false);
  auto ran = (*session)->run_query("SELECT * FROM missing_table", {}, rows);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(),
            "[database_query_failed] PostgreSQL 42P01: relation \"missing_table\" does not exist");
  auto next = (*session)->query_texts("SELECT 1", {});
  close_database_session(**session);
  ASSERT_FALSE(next);
  // 25P02 is PostgreSQL's code for a statement sent in a transaction that has already failed.
  // Getting it proves that the statement reached the server and that its answer was read properly,
  // which a plain client error would not.
  EXPECT_TRUE(next.error().text().starts_with("[database_query_failed] PostgreSQL 25P02"))
      << next.error().text();
}

// The read-only transaction and its limits are in force for the assistant's statement.
TEST_F(PostgresLiveTest, TheQueryRunsInsideTheReadOnlyTransaction) {
  // The settings are read by the very statement they apply to, so the answer shows what is in
  // force at that moment. `current_setting` prints times with the server's own units, so a limit
  // of 60 seconds reads 1min.
  auto out = run_database_query_action(
      pg_settings(),
      *json::parse(R"j({"sql":"SELECT current_setting('transaction_read_only'), )j"
                   R"j(current_setting('statement_timeout'), current_setting('lock_timeout'), )j"
                   R"j(current_setting('idle_in_transaction_session_timeout')"})j"),
      {}, soon());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(json::write(out->output.at("rows")), R"([["on","30s","5s","1min"]])");
}

TEST_F(PostgresLiveTest, SchemaDescribesTablesInScope) {
  // The search is matched without regard to case and also against column names: EMAIL is found
  // through customer_email, and nothing in the name of sales.orders contains it.
  auto out =
      run_database_schema_action(pg_settings(), *json::parse(R"({"search":"EMAIL"})"), soon());
  ASSERT_TRUE(out) << out.error().text();
  const bj::array& tables = out->output.at("tables").as_array();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].at("table"), "sales.orders");
  EXPECT_EQ(json::write(tables[0].at("constraints")),
            R"j(["PRIMARY KEY (order_id)","FOREIGN KEY (item_id) REFERENCES items(id)"])j");
  EXPECT_EQ(out->output.at("placeholders"), "$1, $2, \xE2\x80\xA6");
  // Names may come as one comma-separated string. Blanks are trimmed, the empty entry is dropped,
  // case is ignored, and `vals` is found without its schema, which leaves two tables.
  auto named = run_database_schema_action(
      pg_settings(), *json::parse(R"({"tables":" PUBLIC.ITEMS , ,vals"})"), soon());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->output.at("tables").as_array().size(), 2u);
  EXPECT_EQ(named->output.at("tables").at(0).at("comment"), "Things we sell");
  // An unknown table name is not an error. The answer is an empty list without a hint.
  auto none =
      run_database_schema_action(pg_settings(), *json::parse(R"({"tables":["nope"]})"), soon());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->output.at("tables").as_array().empty());
  EXPECT_FALSE(none->output.as_object().contains("hint"));
}

TEST_F(PostgresLiveTest, CsvCopyIsSavedBesideTheChatRun) {
  DatabaseChatContext chat;
  chat.thread_id = "thread-1";
  chat.run_id = "run-1";
  const auto analysis = data_dir() / "Chat" / "s1" / "analysis" / "run-1";
  // The lambda stands in for the lookup of a run's folder and ignores both arguments. It captures
  // by reference, so `analysis` must live as long as `chat` is in use.
  chat.analysis_folder = [&](std::string_view, std::string_view) -> Result<std::filesystem::path> {
    return analysis;
  };
  auto out = run_database_query_action(
      pg_settings(),
      *json::parse(R"({"sql":"SELECT id, name FROM items","saveCsv":true,"limit":3})"), chat,
      soon());
  ASSERT_TRUE(out) << out.error().text();
  const bj::object& csv = out->output.at("csv").as_object();
  // The limit of 3 applies to the rows in the answer, not to the file, which gets all 75.
  EXPECT_EQ(csv.at("rows"), 75);
  EXPECT_EQ(csv.at("truncated"), false);
  const std::string text = testing::read_text(std::string(csv.at("path").as_string()));
  // The file opens with the UTF-8 byte order mark, followed by the header line. The escapes can
  // stand directly before "id" because i is not a hex digit and so ends the last one.
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFid,name\n1,item 1\n"));
  EXPECT_EQ(out->summary.at("csvSaved"), true);
  EXPECT_EQ(out->output.at("hint"),
            "The full result is in the CSV file: pass its path to run_analysis as an input to "
            "analyse it.");
  // A query that fails leaves no copy and no folder for one.
  chat.run_id = "run-2";
  const auto failed_analysis = data_dir() / "Chat" / "s2" / "analysis" / "run-2";
  chat.analysis_folder = [&](std::string_view, std::string_view) -> Result<std::filesystem::path> {
    return failed_analysis;
  };
  // The statement passes the checks and fails on the server, so this covers a failure after the
  // copy was requested. A separate session folder, s2, is used because the first half of the test
  // has already written under s1.
  EXPECT_EQ(
      query_error(pg_settings(), R"({"sql":"SELECT * FROM missing_table","saveCsv":true})", chat),
      "[database_query_failed] PostgreSQL 42P01: relation \"missing_table\" does not exist");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "Chat" / "s2" / "data"));
}

TEST_F(PostgresLiveTest, AStatementPastTheDeadlineIsCancelledOnTheServer) {
  // The deadline of 2 seconds runs out long before the sleep of 30 and the server's own statement
  // limit of 30 seconds, so the cancellation can be traced to the deadline.
  auto out = run_database_query_action(
      pg_settings(), *json::parse(R"j({"sql":"SELECT pg_sleep(30)"})j"), {}, soon(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_deadline_error(out.error())) << out.error().text();
  // The count excludes its own backend, whose query text contains the same pattern.
  // `pg_stat_activity` also shows the last statement of an idle session, so zero means that the
  // session has gone or moved on. There is no wait before the check: the cancellation must have
  // taken effect by the time the action returns.
  EXPECT_EQ(pg().scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' "
                        "AND pid <> pg_backend_pid()"),
            "0");
}

TEST_F(PostgresLiveTest, RefusalsBeforeAnySocket) {
  auto s = pg_settings();
  // The host is replaced after the settings were parsed, so the refusal here has to come from the
  // check made when the connection is opened.
  s.host = "169.254.169.254";
  EXPECT_EQ(query_error(s, R"({"sql":"SELECT 1"})"),
            "[database_address_not_allowed] This address is link-local or a cloud metadata "
            "service; Nuvra does not connect to it.");
  auto wrong = pg_settings();
  wrong.password = "wrong";
  EXPECT_EQ(query_error(wrong, R"({"sql":"SELECT 1"})"),
            "[database_auth_failed] The database refused the user name or password.");
}

TEST_F(PostgresLiveTest, ProbeTellsWhetherTheAccountCanWrite) {
  // The owner can change data and `reader` has SELECT grants alone, so the two accounts cover both
  // answers of the write check.
  auto owner = probe_database_account(pg_settings(), soon());
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_TRUE(owner->account_can_write);
  EXPECT_TRUE(owner->server_version && !owner->server_version->empty());
  auto reader_settings = pg_settings();
  reader_settings.username = "reader";
  reader_settings.password = "reader-pw";
  auto reader = probe_database_account(reader_settings, soon());
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_FALSE(reader->account_can_write);
  // Only the tables the account may read, in name order, with their comments.
  std::vector<std::string> listed;
  // A missing comment is written as a dash, which tells it apart from an empty one. `vals` must
  // not appear in the list, since `reader` has no grant on it.
  for (const DatabaseTableEntry& t : reader->tables) {
    listed.push_back(t.key + "|" + t.kind + "|" + t.comment.value_or("-"));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"public.items|table|Things we sell",
                                              "sales.orders|table|-"}));
}

// TLS on the same server: a throw-away CA signs a certificate for 127.0.0.1.
class PostgresTlsTest : public PostgresLiveTest {
 protected:
  void SetUp() override {
    PostgresLiveTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the TLS steps would run against a server that never started.
    if (HasFatalFailure()) return;
    if (!tls_ready()) FAIL() << "could not turn TLS on";
  }
  // Removed when the test program exits.
  struct Folder {
    std::filesystem::path path;
    // `mkdtemp` replaces the X's in the array itself, which is why the pattern is a writable local
    // and not a string literal. The folder is created with access for its owner alone; `tls_ready`
    // opens it up later.
    Folder() {
      char pattern[] = "/tmp/nuvra-pg-tls-XXXXXX";
      path = ::mkdtemp(pattern);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const std::filesystem::path& folder() {
    static const Folder shared;
    return shared.path;
  }
  static bool tls_ready() {
    // The static result means that keys are made and the server is reconfigured once per program.
    // A failure is remembered as well, so later tests fail at once instead of trying again.
    static const bool ready = [] {
      const std::string d = folder().string();
      const std::string log = d + "/log";
      std::ofstream(d + "/ext") << "subjectAltName=IP:127.0.0.1\n";
      const std::vector<std::vector<std::string>> steps = {
          {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out",
           d + "/ca.pem", "-days", "30", "-subj", "/CN=Nuvra Test CA"},
          {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
           "/CN=127.0.0.1"},
          {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
           "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "30",
           "-extfile", d + "/ext"}};
      for (const auto& step : steps) {
        if (testing::run_logged(step, log) != 0) return false;
      }
      ::chmod(d.c_str(), 0755);
      ::chmod((d + "/server.key").c_str(), 0600);
      // PostgreSQL refuses to run as root, so under root the server has another account. It also
      // rejects a private key that others can read, so with mode 0600 the files must belong to the
      // server's account.
      if (::geteuid() == 0) {
        if (const passwd* pw = ::getpwnam("postgres")) {
          ::chown((d + "/server.key").c_str(), pw->pw_uid, pw->pw_gid);
          ::chown((d + "/server.pem").c_str(), pw->pw_uid, pw->pw_gid);
        }
      }
      // One statement at a time, in this order: the reload must come last.
      std::string errors = pg().exec("ALTER SYSTEM SET ssl_cert_file = '" + d + "/server.pem'");
      // ALTER SYSTEM cannot run inside a transaction block, so these statements must not be joined
      // into one call. It only writes the settings to a file; the reload further down makes the
      // server read them.
      errors += pg().exec("ALTER SYSTEM SET ssl_key_file = '" + d + "/server.key'");
      errors += pg().exec("ALTER SYSTEM SET ssl = on");
      errors += pg().exec("SELECT pg_reload_conf()");
      // The reload reaches new connections once the server has read it.
      for (int i = 0; i < 100 && errors.empty(); ++i) {
        // Polls up to 100 times with pauses of 100 ms, about 10 seconds in all. If one of the
        // statements above failed, the loop is skipped and the errors are printed together with
        // the server's log.
        if (pg().scalar("SHOW ssl") == "on") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::fprintf(stderr, "TLS not on: %s\n%s\n", errors.c_str(), pg().log_text().c_str());
      return false;
    }();
    return ready;
  }
  // Overrides the "disable" that `pg_settings` put in. Without `paste_ca` the settings carry no CA
  // of their own, and the throw-away CA is then unknown to the client. Call it after `tls_ready`
  // has succeeded, as the CA file is read from its folder.
  static DatabaseConnectionSettings with_tls(DatabaseTlsMode mode, bool paste_ca) {
    DatabaseConnectionSettings s = pg_settings();
    s.tls = mode;
    if (paste_ca) {
      s.ca_certificates = *read_database_ca_certificates(testing::read_text(folder() / "ca.pem"));
    }
    return s;
  }
};

TEST_F(PostgresTlsTest, ModesRequireAndVerify) {
  // The same certificate meets three settings. `kRequire` without the CA connects, so that mode
  // does not insist on a known issuer. `kVerify` connects with the CA pasted in and fails without
  // it.
  auto required = probe_database_account(with_tls(DatabaseTlsMode::kRequire, false), soon());
  EXPECT_TRUE(required) << required.error().text();
  auto pasted = probe_database_account(with_tls(DatabaseTlsMode::kVerify, true), soon());
  EXPECT_TRUE(pasted) << pasted.error().text();
  EXPECT_EQ(
      probe_database_account(with_tls(DatabaseTlsMode::kVerify, false), soon()).error().text(),
      "[database_tls_failed] The secure connection failed. Check the encryption setting, "
      "or whether the server's certificate matches its name.");
  // Plain connections still work beside TLS.
  EXPECT_TRUE(probe_database_account(pg_settings(), soon()));
}

// Registry-backed: the tables view, the connection test and the scope save.
class PostgresRegistryTest : public PostgresLiveTest {
 protected:
  // Puts a connection into the registry directly, without going through sign-in. Entries already
  // there are kept and one with the same id is replaced. The function returns void because
  // GoogleTest's ASSERT macros need that, and a failing one leaves just this helper, not the test.
  void store(const std::string& id, std::map<std::string, std::string> config,
             std::map<std::string, std::string> secrets) {
    auth::ConnectionSecretValue secret;
    secret.credential_values = std::move(secrets);
    // The secret is stored first because the registry entry holds a reference to it and not the
    // values. Both are given generation 1.
    auto ref = auth::store_connection_secret(id, 1, secret);
    ASSERT_TRUE(ref);
    const auto location = auth::resolve_connection_auth_registry_path();
    auth::ConnectionAuthRegistry registry =
        auth::load_connection_auth_registry(location).value_or(auth::ConnectionAuthRegistry{});
    auth::ConnectionAuthState entry;
    entry.instance_id = id;
    entry.connector_id = "database";
    entry.auth_kind = "api-key";
    entry.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    entry.generation = 1;
    entry.auth.emplace();
    entry.auth->secret_ref = *ref;
    entry.auth->token_type = "postgres";
    entry.auth->connection_config = std::move(config);
    registry.connections[id] = std::move(entry);
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry));
  }
  std::map<std::string, std::string> config() const {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(pg().port())},
            {"database", "postgres"},
            {"username", PostgresTestServer::kUser},
            {"tls", "disable"}};
  }
  // Loads the registry afresh at each call, so tests see what was saved and not a copy held in
  // memory. The id must exist and have its `auth` part set.
  std::map<std::string, std::string> stored_config(const std::string& id) const {
    auto registry =
        auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path());
    return registry->connections.at(id).auth->connection_config;
  }
};

TEST_F(PostgresRegistryTest, TestTablesViewAndScopeSave) {
  store("app:database:3", config(), {{"password", PostgresTestServer::kPassword}});
  // No scope has been saved yet, so the message counts the tables of a connection without a list.
  // The test signs in as the owner, hence the note about an account that can change data.
  const auto test = run_database_connection_test("app:database:3");
  EXPECT_TRUE(test.success) << test.message;
  EXPECT_TRUE(test.message.starts_with("Signed in to PostgreSQL ")) << test.message;
  EXPECT_TRUE(test.message.ends_with(
      "in scope for assistants. Nothing was changed. This account can change data; Nuvra still "
      "only reads, but a read-only account is safer."))
      << test.message;
  EXPECT_EQ(test.detail_json.at("reach"), "local");
  EXPECT_EQ(test.detail_json.at("testKind"), "database_login");
  EXPECT_EQ(test.detail_json.at("sshHostKey"), nullptr);

  // The list is cleaned before saving: blanks are trimmed, the repeated name is kept once, and the
  // empty name and the one with a control character are dropped. One name remains out of four. The
  // connection id and the table note are trimmed too.
  DatabaseScopeInput input{
      " app:database:3 ",
      std::vector<std::string>{" public.items ", "public.items", "", "bad\x07"},
      "Sales data",
      {{"public.items", "  what we sell  "}}};
  ASSERT_TRUE(save_database_scope(input));
  EXPECT_EQ(stored_config("app:database:3").at("tableScope"), R"({"tables":["public.items"]})");
  EXPECT_EQ(stored_config("app:database:3").at("notes"),
            R"({"connection":"Sales data","tables":{"public.items":"what we sell"}})");
  auto view = connection_database_tables(" app:database:3 ");
  ASSERT_TRUE(view) << view.error().text();
  auto parsed = json::parse(*view);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(view->starts_with(
      R"({"instanceId":"app:database:3","engine":"postgres","scopeMode":"listed","defaultLimit":200,"tables":[)"))
      << *view;
  int in_scope = 0;
  // The view still lists the tables outside the scope and marks each with a flag, so the flags are
  // counted here and not the rows. Just public.items was saved, which gives 1.
  for (const bj::value& t : parsed->at("tables").as_array()) in_scope += t.at("inScope").as_bool();
  EXPECT_EQ(in_scope, 1);
  EXPECT_EQ(parsed->at("connectionNote"), "Sales data");

  // Refusals write nothing.
  DatabaseScopeInput too_many{"app:database:3", std::vector<std::string>(2001, " "), "", {}};
  // The 2001 entries are all blank and would vanish in the clean-up. The refusal shows that the
  // size is checked on the list as given, before blanks are dropped.
  EXPECT_EQ(save_database_scope(too_many).error().text(),
            "[database_config_invalid] Too many tables in one list.");
  EXPECT_EQ(save_database_scope({"app:data:3", std::nullopt, "", {}}).error().text(),
            "[database_config_invalid] Not a database connection.");
  // The id has the right form but no registry entry, which gives a different answer from an id of
  // another connector just above.
  EXPECT_EQ(save_database_scope({"app:database:99", std::nullopt, "", {}}).error().text(),
            "This connection is not connected.");
  EXPECT_EQ(stored_config("app:database:3").at("tableScope"), R"({"tables":["public.items"]})");
  // An absent list and empty notes remove both keys.
  ASSERT_TRUE(save_database_scope({"app:database:3", std::nullopt, " ", {}}));
  EXPECT_FALSE(stored_config("app:database:3").contains("tableScope"));
  EXPECT_FALSE(stored_config("app:database:3").contains("notes"));
  EXPECT_EQ(connection_database_tables("app:data").error().text(),
            "[database_config_invalid] Not a database connection.");
}

TEST_F(PostgresRegistryTest, ConcurrentScopeSavesLoseNothing) {
  // The password need not be right and no table has to exist, because a scope save does not sign
  // in to the database.
  store("app:database:4", config(), {{"password", "x"}});
  store("app:database:5", config(), {{"password", "x"}});
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([i] {
      // Odd numbers write to connection 4 and even ones to 5, eight threads each. The two
      // connections share one registry, so a save that read and wrote it without a lock could wipe
      // out the other connection's change.
      const std::string id = i % 2 ? "app:database:4" : "app:database:5";
      (void)save_database_scope(
          {id, std::vector<std::string>{"t" + std::to_string(i)}, "note " + std::to_string(i), {}});
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string id : {"app:database:4", "app:database:5"}) {
    const auto values = stored_config(id);
    ASSERT_TRUE(values.contains("tableScope")) << id;
    ASSERT_TRUE(values.contains("notes")) << id;
    // Both keys come from the same save.
    auto scope = json::parse(values.at("tableScope"));
    ASSERT_TRUE(scope);
    // Which thread comes last is not fixed, so the test recovers its number from the table name
    // and checks the rest against it. For t7 the number is 7, the note must be "note 7", and 7 is
    // odd, so the connection must be 4.
    const std::string n(scope->at("tables").at(0).as_string().subview().substr(1));
    EXPECT_EQ(values.at("notes"), R"({"connection":"note )" + n + R"(","tables":{}})");
    EXPECT_EQ(std::stoi(n) % 2 == 1, id == "app:database:4");
  }
}

TEST_F(PostgresRegistryTest, ATestThatFindsNoServerSaysSo) {
  auto c = config();
  // A claimed port nothing listens on.
  c["port"] = std::to_string(::nuvra::testing::free_loopback_port());
  store("app:database:6", c, {{"password", "x"}});
  const auto test = run_database_connection_test("app:database:6");
  EXPECT_FALSE(test.success);
  EXPECT_EQ(test.message,
            "[database_unreachable] Could not reach the database. Check the server, port and "
            "network (VPN).");
  // The details name the engine even when the test failed, so the caller can still tell what kind
  // of server was tried.
  EXPECT_EQ(test.detail_json.at("engine"), "postgres");
  const auto missing = run_database_connection_test("app:database:77");
  EXPECT_EQ(missing.message,
            "[connection_reauth_required] Connect this database again in App Connections.");
}

class MariadbLiveTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    if (maria().error()) FAIL() << "MariaDB could not start: " << *maria().error();
  }
};

TEST_F(MariadbLiveTest, ReadOnlySessionValuesAndSchema) {
  const DatabaseConnectionSettings s = maria_settings();
  auto out = run_database_query_action(
      s,
      *json::parse(
          R"({"sql":"SELECT a, name, price, doc, raw FROM items WHERE a >= ? ORDER BY a","params":[1]})"),
      {}, soon());
  ASSERT_TRUE(out) << out.error().text();
  // MariaDB keeps JSON columns as text, so `doc` comes back as a string with escaped quotes,
  // unlike PostgreSQL's jsonb above. The binary column uses the same bracketed form, complete here
  // because 2 bytes are under the limit.
  EXPECT_EQ(json::write(out->output.at("rows")),
            R"([[1,"one",1.5,"{\"x\":1}","[2 bytes: 0102]"],[2,"two",2.5,null,null]])");
  EXPECT_EQ(
      query_error(s, R"({"sql":"SELECT ? + ?","params":[1]})"),
      "[database_params_invalid] The query has 2 parameter(s) (?) but 1 value(s) were given.");
  // The session itself refuses writes that got past the check.
  auto session = open_database_session(s, soon());
  ASSERT_TRUE(session) << session.error().text();
  DatabaseRowCollector rows(10, false);
  // Calls the session directly, because the action's statement check would stop an INSERT before
  // it reached the server. Only the error's prefix is compared, and the row count taken afterwards
  // shows that nothing was written.
  auto write = (*session)->run_query("INSERT INTO items (a, b) VALUES (9, 9)", {}, rows);
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().text().starts_with("[database_")) << write.error().text();
  close_database_session(**session);
  EXPECT_EQ(maria().query("SELECT COUNT(*) FROM erp.items"), "2\n");

  auto schema = run_database_schema_action(s, *json::parse("{}"), soon());
  ASSERT_TRUE(schema) << schema.error().text();
  const bj::array& tables = schema->output.at("tables").as_array();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].at("table"), "items");
  EXPECT_EQ(tables[0].at("comment"), nullptr);
  // A key over two columns yields one entry per column, unlike a single entry listing both.
  EXPECT_EQ(json::write(tables[0].at("constraints")), R"j(["PRIMARY KEY (a)","PRIMARY KEY (b)"])j");
  EXPECT_EQ(tables[1].at("kind"), "view");
  EXPECT_EQ(schema->output.at("placeholders"), "?");
}

TEST_F(MariadbLiveTest, ProbeVersionAndGrants) {
  auto reader = probe_database_account(maria_settings(), soon());
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_FALSE(reader->account_can_write);
  // Ties the test to a 10.x server; one of another major version would fail here although the
  // probe works.
  EXPECT_TRUE(reader->server_version && reader->server_version->starts_with("10."))
      << reader->server_version.value_or("");
  auto writer = probe_database_account(maria_settings(MariadbTestServer::kWriter), soon());
  ASSERT_TRUE(writer) << writer.error().text();
  EXPECT_TRUE(writer->account_can_write);
  auto wrong = maria_settings();
  wrong.password = "nope";
  EXPECT_EQ(probe_database_account(wrong, soon()).error().text(),
            "[database_auth_failed] The database refused the user name or password.");
}

TEST_F(MariadbLiveTest, AStatementPastTheDeadlineIsKilledOnTheServer) {
  // The sleep of 20 seconds outlasts the deadline of 2, so the statement can end early only by
  // being stopped.
  auto out = run_database_query_action(
      maria_settings(), *json::parse(R"j({"sql":"SELECT SLEEP(20)"})j"), {}, soon(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_deadline_error(out.error())) << out.error().text();
  // The pattern is anchored at the start, so this checking query, which begins with SELECT COUNT,
  // does not count itself. The helper returns text with a line end, hence the expected "0"
  // followed by a newline.
  EXPECT_EQ(maria().query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                          "'SELECT SLEEP(20)%'"),
            "0\n");
}

class SshTunnelTest : public PostgresRegistryTest {
 protected:
  void SetUp() override {
    PostgresRegistryTest::SetUp();
    if (HasFatalFailure()) return;
    if (sshd().error()) FAIL() << "sshd could not start: " << *sshd().error();
  }
  // One sshd serves all tunnel tests. A test that replaces its host key leaves the new key in
  // place, so fingerprints are asked for at run time and not stored across tests.
  static SshdTestServer& sshd() {
    static SshdTestServer shared;
    return shared;
  }
};

TEST_F(SshTunnelTest, FirstKeyIsPinnedAndAChangedKeyIsRefused) {
  auto c = config();
  c["sshHost"] = "127.0.0.1";
  c["sshPort"] = std::to_string(sshd().port());
  c["sshUser"] = sshd().user();
  store("app:database:8", c,
        {{"password", PostgresTestServer::kPassword}, {"sshPrivateKey", sshd().client_key()}});
  // No host key is configured, so the first connection accepts the key it is shown and records it.
  // The fingerprint read from the server is the reference for what was reported and stored.
  const auto first = run_database_connection_test("app:database:8");
  ASSERT_TRUE(first.success) << first.message;
  const std::string fingerprint = sshd().host_fingerprint();
  EXPECT_EQ(first.detail_json.at("reach"), "ssh");
  EXPECT_EQ(first.detail_json.at("sshHostKey").as_string(), fingerprint);
  // An OpenSSH fingerprint is "SHA256:" and the 32-byte hash in unpadded base64: 7 plus 43
  // characters make 50.
  EXPECT_EQ(fingerprint.size(), 50u);
  // The pin holds host and port as well as the fingerprint, so it can be told which server it
  // belongs to.
  EXPECT_EQ(stored_config("app:database:8").at("sshHostKeyPinned"),
            "127.0.0.1:" + std::to_string(sshd().port()) + " " + fingerprint);
  // The pin holds on the next connection.
  EXPECT_TRUE(run_database_connection_test("app:database:8").success);

  sshd().replace_host_key();
  const auto changed = run_database_connection_test("app:database:8");
  EXPECT_FALSE(changed.success);
  EXPECT_EQ(changed.message,
            "[database_ssh_host_key_changed] The SSH server's key changed: expected " +
                fingerprint + ", it showed " + sshd().host_fingerprint() +
                ". If the server was really replaced, enter the new fingerprint as the SSH host "
                "key and connect again.");
  // A configured key wins over the pin.
  c["sshHostKey"] = sshd().host_fingerprint();
  // The stored pin is copied along so that this config holds a configured key and a pin at once.
  // Signing in shows which of the two decides.
  c["sshHostKeyPinned"] = stored_config("app:database:8").at("sshHostKeyPinned");
  store("app:database:9", c,
        {{"password", PostgresTestServer::kPassword}, {"sshPrivateKey", sshd().client_key()}});
  EXPECT_TRUE(run_database_connection_test("app:database:9").success);
}

TEST_F(SshTunnelTest, MissingOrUnreadableKeysFailBeforeAnyTraffic) {
  auto c = config();
  c["sshHost"] = "127.0.0.1";
  c["sshPort"] = std::to_string(sshd().port());
  c["sshUser"] = sshd().user();
  // Neither an SSH key nor an SSH password is stored, so the test must report the missing
  // credential rather than a failed sign-in at the jump host.
  store("app:database:10", c, {{"password", PostgresTestServer::kPassword}});
  EXPECT_EQ(run_database_connection_test("app:database:10").message,
            "[database_ssh_auth_missing] Add the SSH private key or password for the jump host.");
  store("app:database:11", c,
        {{"password", PostgresTestServer::kPassword}, {"sshPrivateKey", "not a key"}});
  EXPECT_EQ(run_database_connection_test("app:database:11").message,
            "[database_ssh_key_invalid] The SSH private key could not be read. Paste the whole key "
            "file (OpenSSH or PEM), and its passphrase if it has one.");
}

// The tunnel's forwarder is the shared runtime's work: the program's stop ends it and closes
// its local port, where a forwarder of its own would wait on for its one connection.
TEST_F(SshTunnelTest, TheRuntimesStopClosesATunnelStillWaitingForItsConnection) {
  DatabaseConnectionSettings s = pg_settings();
  s.ssh = DatabaseSshSettings{.host = "127.0.0.1",
                              .port = sshd().port(),
                              .user = sshd().user(),
                              .private_key = sshd().client_key()};
  // The tunnel is opened but nothing connects to its local end, so its forwarder is still waiting
  // when the runtime stops.
  auto tunnel = open_ssh_tunnel(s);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  ASSERT_EQ(tunnel->target.addresses.size(), 1u);
  // The port is copied out before the stop, to be probed by hand afterwards.
  const std::uint16_t port = tunnel->target.addresses.front().port;
  runtime::Runtime::shared().stop();
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  // The kernel completes a loopback connection as soon as a socket is listening, even if nobody
  // accepts it. A successful connect therefore means that the local port is still open.
  const bool reached = ::connect(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(probe);
  // The runtime is started again before the result is checked, since it is shared and later tests
  // need it.
  runtime::Runtime::shared().start();
  EXPECT_FALSE(reached) << "the tunnel still listened after the runtime had stopped";
}

}  // namespace
}  // namespace nuvra::domain::connectors::database

namespace nuvra::domain::connectors::database {
namespace {

// A server that takes the connection and never says a word.
using SilentServer = testing::LoopbackListener;

// A connection of `engine` to the silent server, with one-second step limits set.
Result<DatabaseConnectionSettings> silent_settings(const SilentServer& silent,
                                                   std::string_view engine) {
  // The limits are global to the program, so a caller has to put them back with an empty value
  // once it is done. They apply to sessions opened after this call.
  set_database_step_limits_for_testing({std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(1000)});
  return database_settings_from_values("app:database:1", engine,
                                       {{"host", "127.0.0.1"},
                                        {"port", std::to_string(silent.port())},
                                        {"database", "d"},
                                        {"username", "u"},
                                        {"tls", "disable"}},
                                       {});
}

TEST(DatabaseSilentServerTest, SignInStopsAtItsLimit) {
  SilentServer silent;
  for (const char* engine : {"postgres", "mariadb"}) {
    auto s = silent_settings(silent, engine);
    ASSERT_TRUE(s);
    const auto started = Clock::now();
    // The listener's queue accepts the connection, so connecting succeeds and the client then
    // waits for a greeting that never comes. The step limit of one second has to end this, well
    // before the overall deadline of 45.
    auto session = open_database_session(*s, soon());
    ASSERT_FALSE(session) << engine;
    EXPECT_TRUE(session.error().text().starts_with("[database_timeout] "))
        << session.error().text();
    // The bound of 20 seconds leaves room for a slow machine yet lies below the 45 of `soon()`, so
    // it shows that the step limit and not the deadline ended the sign-in.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << engine;
  }
  set_database_step_limits_for_testing({});
}

// A sign-in abandoned at its limit is the shared runtime's work: the program's stop awaits it,
// so its client has hung up by then instead of waiting on into the exit.
TEST(DatabaseSilentServerTest, TheRuntimesStopAwaitsAnAbandonedMariadbSignIn) {
  SilentServer silent;
  auto s = silent_settings(silent, "mariadb");
  ASSERT_TRUE(s);
  auto session = open_database_session(*s, soon());
  // The limits are restored right after the one call that needs them, ahead of the assertion, so a
  // failure there does not leave them set for later tests.
  set_database_step_limits_for_testing({});
  ASSERT_FALSE(session);
  runtime::Runtime::shared().stop();
  // The client's connection waits in the listener's queue; it reads as ended once the client
  // has closed it.
  const int taken = ::accept4(silent.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  bool hung_up = false;
  if (taken >= 0) {
    char byte = 0;
    // In the MariaDB protocol the server speaks first, so the client has sent nothing and the
    // first read shows the state of the connection. Zero means that the client closed it. If it is
    // still open, the non-blocking read returns -1 and `hung_up` stays false.
    hung_up = ::recv(taken, &byte, 1, 0) == 0;
    ::close(taken);
  }
  // Restarted before the assertions, because a failing ASSERT would leave the test with the shared
  // runtime stopped.
  runtime::Runtime::shared().start();
  // Checked on its own, so that a connection which never reached the queue is not mistaken for a
  // client that failed to hang up.
  ASSERT_GE(taken, 0);
  EXPECT_TRUE(hung_up) << "the abandoned sign-in ran on past the runtime's stop";
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
