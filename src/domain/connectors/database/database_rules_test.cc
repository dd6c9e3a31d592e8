// Settings, scope, address and error-mapping rules over tables of cases.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/database/address_policy.h"
#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/database_scope.h"
#include "domain/connectors/database/database_settings.h"
#include "domain/connectors/database/sqlserver_rows.h"
#include "domain/connectors/database/ssh_tunnel.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;

const std::string kFp = "SHA256:" + std::string(43, 'A');

Result<DatabaseConnectionSettings> settings(std::map<std::string, std::string> extra,
                                            std::optional<std::string> engine = std::nullopt,
                                            std::map<std::string, std::string> secrets = {}) {
  std::map<std::string, std::string> config{{"host", "db"}, {"database", "erp"}, {"username", "r"}};
  for (auto& [k, v] : extra) config[k] = v;
  std::optional<std::string_view> token;
  if (engine) token = *engine;
  return database_settings_from_values("app:database:1", token, config, secrets);
}

std::string text_of(const Result<DatabaseConnectionSettings>& s) {
  return s ? std::string("ok") : s.error().text();
}

// Result columns are described by the TDS type byte the server sent; the variable-width integer
// and float kinds by their width.
TEST(SqlServerColumnTypes, NamedByTheirTdsType) {
  const std::tuple<int, std::int64_t, std::string> cases[] = {
      {0xE7, 8000, "nvarchar"}, {0xEF, 20, "nchar"},        {0x2B, 10, "datetimeoffsetn"},
      {0x26, 4, "int4"},        {0x26, 8, "int8"},          {0x26, 1, "int1"},
      {0x26, 2, "int2"},        {0x26, 3, "intn"},          {0x38, 4, "int4"},
      {0x6D, 8, "float8"},      {0x6D, 4, "float4"},        {0x6A, 17, "decimaln"},
      {0x6C, 17, "numericn"},   {0x6F, 8, "datetimen"},     {0x2A, 8, "datetime2"},
      {0x28, 3, "daten"},       {0x29, 5, "timen"},         {0xA7, 50, "bigvarchar"},
      {0xA5, 50, "bigvarbin"},  {0xAD, 16, "bigbinary"},    {0xAF, 10, "bigchar"},
      {0x24, 16, "guid"},       {0x68, 1, "bitn"},          {0x32, 1, "bit"},
      {0x3C, 8, "money"},       {0x7A, 4, "money4"},        {0x6E, 8, "money"},
      {0x3A, 4, "datetime4"},   {0x3D, 8, "datetime"},      {0x3B, 4, "float4"},
      {0x3E, 8, "float8"},      {0x7F, 8, "int8"},          {0x30, 1, "int1"},
      {0x34, 2, "int2"},        {0x1F, 0, "null"},          {0xF1, -1, "xml"},
      {0xF0, -1, "udt"},        {0x23, 16, "text"},         {0x22, 16, "image"},
      {0x63, 16, "ntext"},      {0x62, 8016, "ssvariant"},  {0x99, 4, ""},
  };
  for (const auto& [type, length, name] : cases) {
    EXPECT_EQ(sql_server_type_name(type, length), name) << type << " " << length;
  }
}

TEST(DatabaseSettingsRulesTest, FieldRules) {
  const std::string port_message =
      "[database_config_invalid] The port should be a number such as 5432 or 3306.";
  for (const char* bad : {"0", "-1", "65536", "54 32", "5432a"}) {
    EXPECT_EQ(text_of(settings({{"port", bad}})), port_message) << bad;
  }
  EXPECT_EQ(settings({{"port", "+5432"}})->port, 5432);
  EXPECT_EQ(settings({}, "mssql")->port, 1433);
  EXPECT_EQ(settings({}, "mssql")->engine, DatabaseEngine::kSqlServer);
  EXPECT_EQ(settings({}, "MySQL")->engine, DatabaseEngine::kPostgres);
  EXPECT_EQ(settings({{"host", " DB01. "}})->host, "db01");
  EXPECT_EQ(settings({{"host", "[::1]"}})->host, "::1");
  EXPECT_EQ(text_of(settings({{"host", std::string(254, 'a')}})).substr(0, 25),
            "[database_config_invalid]");
  EXPECT_EQ(text_of(settings({{"host", "db/x"}})).substr(0, 25), "[database_config_invalid]");
  EXPECT_EQ(settings({{"tls", "Require"}})->tls, DatabaseTlsMode::kVerify);
  EXPECT_EQ(settings({{"tls", " disable "}})->tls, DatabaseTlsMode::kDisable);
  EXPECT_EQ(settings({}, "mariadb")->name, "MariaDB \xC2\xB7 erp");
  EXPECT_EQ(text_of(settings({{"username", std::string(129, 'u')}})),
            "[database_config_invalid] The user name is invalid.");
  EXPECT_EQ(text_of(settings({{"username", std::string(128, 'u')}})), "ok");
  EXPECT_EQ(text_of(settings({{"database", std::string(129, 'd')}})),
            "[database_config_invalid] The database name is invalid.");
  EXPECT_EQ(text_of(settings({{"username", ""}})),
            "[database_config_invalid] The user name is missing.");
}

TEST(DatabaseSettingsRulesTest, SshFieldsFingerprintsAndPins) {
  const std::map<std::string, std::string> ssh{{"sshHost", "Bastion.Example.com"},
                                               {"sshUser", "u"}};
  auto s = settings(ssh, std::nullopt, {{"sshPassword", "pw"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ssh->host, "bastion.example.com");
  EXPECT_EQ(s->ssh->port, 22);
  EXPECT_EQ(s->ssh->password, "pw");
  // Without a jump host the SSH secrets are not read.
  EXPECT_FALSE(settings({}, std::nullopt, {{"sshPassword", "pw"}})->ssh);
  auto with = [&](std::map<std::string, std::string> more) {
    auto m = ssh;
    for (auto& [k, v] : more) m[k] = v;
    return settings(m);
  };
  EXPECT_EQ(with({{"sshHostKey", std::string(43, 'A')}})->ssh->host_key, kFp);
  EXPECT_EQ(with({{"sshHostKey", "SHA256:SHA256:" + std::string(43, 'A') + "="}})->ssh->host_key,
            kFp);
  const std::string key_message =
      "[database_config_invalid] The SSH host key should be a fingerprint such as "
      "SHA256:abc\xE2\x80\xA6 (ssh-keygen -lf shows it).";
  EXPECT_EQ(text_of(with({{"sshHostKey", "sha256:" + std::string(43, 'A')}})), key_message);
  EXPECT_EQ(text_of(with({{"sshHostKey", std::string(42, 'A')}})), key_message);
  EXPECT_EQ(text_of(with({{"sshPort", "x"}})),
            "[database_config_invalid] The SSH port should be a number such as 22.");
  EXPECT_EQ(text_of(with({{"sshUser", ""}})),
            "[database_config_invalid] The SSH user name is missing.");
  EXPECT_EQ(with({{"sshHostKeyPinned", "bastion.example.com:22 " + kFp}})->ssh->pinned_host_key,
            kFp);
  // A pin stored with the prefix twice is still taken; a new pin is written with one.
  EXPECT_EQ(
      with({{"sshHostKeyPinned", "bastion.example.com:22 SHA256:" + kFp}})->ssh->pinned_host_key,
      kFp);
  EXPECT_EQ(ssh_host_key_pin("bastion.example.com", 22, "SHA256:" + kFp),
            "bastion.example.com:22 " + kFp);
  EXPECT_EQ(ssh_host_key_pin("h", 2222, kFp), "h:2222 " + kFp);
  EXPECT_EQ(ssh_host_key_pin("h", 22, "SHA256:short").error().text(), key_message);
  // A pin of another port or host, or a malformed one, is dropped without an error.
  EXPECT_FALSE(
      with({{"sshHostKeyPinned", "bastion.example.com:2222 " + kFp}})->ssh->pinned_host_key);
  EXPECT_FALSE(with({{"sshHostKeyPinned", "other:22 " + kFp}})->ssh->pinned_host_key);
  EXPECT_FALSE(with({{"sshHostKeyPinned", "bastion.example.com:22 junk"}})->ssh->pinned_host_key);
}

TEST(DatabaseSettingsRulesTest, CaCertificates) {
  const std::string cert =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBeDCCAR+gAwIBAgIUVs2+kCjqd8129sAYgyr7GRhyOvowCgYIKoZIzj0EAwIw\n"
      "EjEQMA4GA1UEAwwHdGVzdCBjYTAeFw0yNjEyMjgwMjIxMTZaFw0zNjEyMjUwMjIx\n"
      "MTZaMBIxEDAOBgNVBAMMB3Rlc3QgY2EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
      "AAS07s/CJgKLLJyLy8J3jy4Q5KSzp4wTJQlqSudhOlPGoRHf+pvs3gWVxUrh54Ed\n"
      "3vCFcunedA3jfGvxAdWwF78Mo1MwUTAdBgNVHQ4EFgQUExeMvH6xS8fSlMpQjrG6\n"
      "9DlhVZMwHwYDVR0jBBgwFoAUExeMvH6xS8fSlMpQjrG69DlhVZMwDwYDVR0TAQH/\n"
      "BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiAyolQFTbeQ2Ugw0j8v+B7uy8CS9qRg\n"
      "3tkvtx/j0gGmVwIgWwrnISf/GTJVzX8eiUl/s7Hy0ONoUyXGX4zRdnVQyME=\n"
      "-----END CERTIFICATE-----\n";
  const std::string message =
      "[database_config_invalid] The CA certificate should be PEM text starting with -----BEGIN "
      "CERTIFICATE-----.";
  EXPECT_EQ(text_of(settings({{"caCertificate", "not pem"}})), message);
  EXPECT_EQ(text_of(settings({{"caCertificate", cert + "-----BEGIN PRIVATE KEY-----\n"}})),
            message);
}

TEST(DatabaseScopeRulesTest, NamesAndNotes) {
  EXPECT_EQ(catalog::normalize_table_names({" public.orders ", "public.orders", "", "bad\x07",
                                            std::string(260, 'a'), std::string(261, 'b')},
                                           2000),
            (std::vector<std::string>{std::string(260, 'a'), "public.orders"}));
  const catalog::DatabaseNotes notes = catalog::normalize_database_notes(
      std::string(2500, 'c'), {{" t ", std::string(600, 'n')}, {"u", "   "}});
  EXPECT_EQ(notes.connection.size(), 2000u);
  ASSERT_EQ(notes.tables.size(), 1u);
  EXPECT_EQ(notes.tables.at("t").size(), 500u);
  EXPECT_FALSE(catalog::read_database_table_scope("not json"));
  EXPECT_TRUE(catalog::read_database_notes("[1]").tables.empty());
  EXPECT_EQ(parse_database_instance_id(" app:database: ").value(), "app:database:");
  EXPECT_FALSE(parse_database_instance_id("app:databasex:1"));
  EXPECT_FALSE(parse_database_instance_id("database:1"));
  const bj::value input = *json::parse(R"({"a":" orders, , customers ","b":["a",3,""],"c":5})");
  EXPECT_EQ(json_string_list(input, "/a"), (std::vector<std::string>{"orders", "customers"}));
  EXPECT_EQ(json_string_list(input, "/b"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(json_string_list(input, "/c").empty());
}

TEST(DatabaseScopeRulesTest, StoredScopeReadsByTheRecordThenIsCleaned) {
  struct Case {
    std::string stored;
    std::optional<std::vector<std::string>> scope;  // none: no stored scope
  };
  const std::vector<Case> cases = {
      {R"({"tables":[]})", std::vector<std::string>{}},
      {R"({"tables":[" orders ","orders","Orders"]})",
       std::vector<std::string>{"Orders", "orders"}},
      {R"([["b","a"]])", std::vector<std::string>{"a", "b"}},
      {R"({"tables":["x"],"other":{"y":1}})", std::vector<std::string>{"x"}},
      {R"({"tables":["x",7]})", std::nullopt},
      {R"({"tables":"x"})", std::nullopt},
      {R"({"tables":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"tables":["a"],"tables":["b"]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"tables":["a"]} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalog::read_database_table_scope(c.stored), c.scope) << c.stored;
  }
  EXPECT_EQ(catalog::read_database_table_scope(std::nullopt), std::nullopt);
  const std::string long_name(261, 'n');
  EXPECT_EQ(catalog::read_database_table_scope(R"({"tables":[")" + long_name + R"(","ok"]})"),
            std::vector<std::string>{"ok"});
  // The first 2000 remaining names stay, then sorted.
  std::vector<std::string> many;
  for (int i = 2099; i >= 0; --i) many.push_back(fmt::format("t{:04}", i));
  const auto kept = catalog::read_database_table_scope(to_json_text(catalog::Stored{many}));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2000u);
  EXPECT_EQ(kept->front(), "t0100");
  EXPECT_EQ(kept->back(), "t2099");
  EXPECT_EQ(to_json_text(catalog::Stored{{"a", "b"}}), R"({"tables":["a","b"]})");
}

TEST(DatabaseScopeRulesTest, NotesReadByTheRecordThenAreCleaned) {
  struct Case {
    std::string stored;
    std::string connection;
    std::map<std::string, std::string> tables;
  };
  const std::vector<Case> cases = {
      {"{}", "", {}},
      {"[]", "", {}},
      {R"(["  note  "])", "note", {}},
      {R"(["n",{"t":"x"}])", "n", {{"t", "x"}}},
      {R"({"connection":" a\u0001b\nc\u007f\u0085d\t ","tables":{" t ":" x\u0000y ","u":" \t "}})",
       "ab\ncd",
       {{"t", "xy"}}},
      {R"({"tables":{"t":"one","t":"two"}})", "", {{"t", "two"}}},
      {R"({"tables":{"t":"x","u":3}})", "", {}},
      {R"({"connection":"c","tables":{"t":3}})", "", {}},
      {R"({"connection":null})", "", {}},
      {R"({"connection":"a","connection":"b"})", "", {}},
      {R"({"connection":"kept","other":[1]})", "kept", {}},
  };
  for (const Case& c : cases) {
    const catalog::DatabaseNotes notes = catalog::read_database_notes(c.stored);
    EXPECT_EQ(notes.connection, c.connection) << c.stored;
    EXPECT_EQ(notes.tables, c.tables) << c.stored;
  }
  std::string long_note;
  for (int i = 0; i < 2500; ++i) long_note += "\xC3\xA9";  // two bytes each
  const auto cut = catalog::normalize_database_notes(
      long_note, {{std::string(261, 'n'), "x"}, {"t", long_note}});
  EXPECT_EQ(cut.connection.size(), 4000u);
  ASSERT_EQ(cut.tables.size(), 1u);
  EXPECT_EQ(cut.tables.at("t").size(), 1000u);
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 2099; i >= 0; --i) many.emplace_back(fmt::format("t{:04}", i), "x");
  const auto capped = catalog::normalize_database_notes("", many);
  ASSERT_EQ(capped.tables.size(), 2000u);
  EXPECT_EQ(capped.tables.begin()->first, "t0000");
  EXPECT_EQ(capped.tables.rbegin()->first, "t1999");
  EXPECT_EQ(to_json_text(catalog::DatabaseNotes{}), R"({"connection":"","tables":{}})");
  EXPECT_EQ(to_json_text(catalog::DatabaseNotes{"c", {{"b", "2"}, {"a", "1"}}}),
            R"({"connection":"c","tables":{"a":"1","b":"2"}})");
}

TEST(DatabaseScopeRulesTest, DefaultRuleAndExplicitList) {
  auto s = *settings({});
  std::vector<DatabaseTableEntry> catalogue;
  for (int i = 0; i < 200; ++i)
    catalogue.push_back({"public.t" + std::to_string(i), "t", "table", "public", std::nullopt});
  EXPECT_TRUE(select_tables_in_scope(s, catalogue).whole_catalogue);
  EXPECT_EQ(select_tables_in_scope(s, catalogue).tables.size(), 200u);
  catalogue.push_back({"public.extra", "extra", "table", "public", std::nullopt});
  EXPECT_TRUE(select_tables_in_scope(s, catalogue).tables.empty());
  s.table_scope = std::vector<std::string>{"public.extra", "public.gone"};
  const TablesInScope listed = select_tables_in_scope(s, catalogue);
  EXPECT_FALSE(listed.whole_catalogue);
  ASSERT_EQ(listed.tables.size(), 1u);
  EXPECT_EQ(listed.tables[0].key, "public.extra");
}

TEST(DatabaseAddressTest, GuardAndClasses) {
  struct Case {
    std::string address;
    bool strict;
    std::string expected;
  } cases[] = {
      {"169.254.169.254", false, "database_address_not_allowed"},
      {"100.100.100.200", false, "database_address_not_allowed"},
      {"fd00:ec2::254", false, "database_address_not_allowed"},
      {"::ffff:169.254.169.254", false, "database_address_not_allowed"},
      {"0.0.0.0", false, "database_address_not_allowed"},
      {"224.0.0.1", false, "database_address_not_allowed"},
      {"fe80::1", false, "database_address_not_allowed"},
      {"127.0.0.1", true, "local"},
      {"::1", true, "local"},
      {"100.64.0.1", false, "private"},
      {"192.168.1.5", false, "private"},
      {"fd7a:115c:a1e0::5", false, "private"},
      {"::ffff:10.0.0.5", false, "private"},
      {"8.8.8.8", true, "database_tls_required"},
      {"8.8.8.8", false, "public"},
  };
  for (const Case& c : cases) {
    auto address = parse_ip_literal(c.address, 5432);
    ASSERT_TRUE(address) << c.address;
    auto checked = check_database_address(*address, c.strict);
    const std::string got =
        checked
            ? std::string(database_network_class_id(checked->network_class))
            : std::string(checked.error().text().substr(1, checked.error().text().find(']') - 1));
    EXPECT_EQ(got, c.expected) << c.address;
  }
  EXPECT_EQ(resolve_database_target("127.0.0.1", 5432, DatabaseTlsMode::kDisable)->network_class,
            DatabaseNetworkClass::kLocal);
  auto named = resolve_database_target("localhost", 5432, DatabaseTlsMode::kDisable);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->network_class, DatabaseNetworkClass::kLocal);
  EXPECT_EQ(resolve_database_target("no-such-host.invalid", 5432, DatabaseTlsMode::kVerify)
                .error()
                .text(),
            "[database_unreachable] The server name could not be found. Check the host.");
}

// A name lookup is blocking work of the shared runtime, never a thread of its own that could
// outlive the program's stop: once the runtime has stopped, none runs.
TEST(DatabaseAddressTest, NameLookupsAreTheSharedRuntimesWork) {
  auto found = lookup_host("localhost", 5432, std::chrono::seconds(5));
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->empty());
  runtime::Runtime::shared().stop();
  auto after = lookup_host("localhost", 5432, std::chrono::seconds(5));
  runtime::Runtime::shared().start();
  ASSERT_FALSE(after) << "a lookup ran after the runtime had stopped";
  EXPECT_FALSE(after.error().timed_out);
}

TEST(DatabaseErrorsTest, Mappings) {
  EXPECT_EQ(map_postgres_error({"28P01", "password authentication failed"}),
            "[database_auth_failed] The database refused the user name or password.");
  EXPECT_EQ(map_postgres_error({"57014", "canceling statement"}),
            "[database_timeout] The query took longer than 30 seconds or waited too long for a "
            "lock. Narrow it (filters, LIMIT) and try again.");
  EXPECT_EQ(map_postgres_error({"42P01", "relation \"x\" does not exist"}),
            "[database_query_failed] PostgreSQL 42P01: relation \"x\" does not exist");
  EXPECT_EQ(map_postgres_error({std::nullopt, "SSL error: CERTIFICATE verify failed"}),
            "[database_tls_failed] The secure connection failed. Check the encryption setting, or "
            "whether the server's certificate matches its name.");
  EXPECT_EQ(map_postgres_error({std::nullopt, "connection refused"}),
            "[database_unreachable] The connection to the database failed.");
  const std::string long_message = map_postgres_error({"XX000", std::string(700, 'm')});
  EXPECT_EQ(long_message, "[database_query_failed] PostgreSQL XX000: " + std::string(500, 'm'));
  const std::string redacted = map_postgres_error({"XX000", "failed with password=hunter2secret"});
  EXPECT_EQ(redacted.find("hunter2secret"), std::string::npos) << redacted;
  EXPECT_EQ(map_mysql_error({1045, "Access denied", true}),
            "[database_auth_failed] The database refused the user name or password.");
  EXPECT_EQ(map_mysql_error({2026, "SSL connection error", false}),
            "[database_tls_failed] The secure connection failed. Check the encryption setting, or "
            "whether the server's certificate matches its name.");
  EXPECT_EQ(map_mysql_error({1146, "Table 'erp.x' doesn't exist", true}),
            "[database_query_failed] MySQL 1146: Table 'erp.x' doesn't exist");
  EXPECT_EQ(map_sqlserver_error({SqlServerErrorKind::kServer, 18456, "Login failed"}),
            "[database_auth_failed] The database refused the user name or password.");
  EXPECT_EQ(map_sqlserver_error({SqlServerErrorKind::kServer, 208, "Invalid object name 'x'."}),
            "[database_query_failed] The database said: Invalid object name 'x'.");
  EXPECT_EQ(map_ssh_error(true),
            "[database_ssh_unreachable] Could not reach the SSH server. Check its address, port "
            "and network (VPN).");
  EXPECT_EQ(map_ssh_error(false), "[database_ssh_failed] The SSH connection failed.");
}

TEST(DatabaseSshKeyTest, CheckRecordsTheObservedKeyAndComparesExactly) {
  const std::string fp = ssh_fingerprint_of_blob("key blob");
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  EXPECT_NE(fp.back(), '=');
  SshHostKeyCheck open;
  EXPECT_TRUE(check_ssh_server_key(open, fp));
  EXPECT_EQ(*open.observed, fp);
  SshHostKeyCheck same;
  same.expected = fp;
  EXPECT_TRUE(check_ssh_server_key(same, fp));
  std::string other_case = fp;
  other_case[10] = static_cast<char>(std::islower(other_case[10]) ? std::toupper(other_case[10])
                                                                  : std::tolower(other_case[10]));
  for (const std::string& expected : {other_case, fp + "="}) {
    if (expected == fp) continue;
    SshHostKeyCheck check;
    check.expected = expected;
    EXPECT_FALSE(check_ssh_server_key(check, fp));
    EXPECT_EQ(*check.observed, fp);
  }
}

TEST(MysqlRowsTest, TablesColumnsAndKeys) {
  const std::optional<std::string> none;
  struct TableCase {
    TextRow row;
    std::optional<std::string> kind;
    std::optional<std::string> comment;
  };
  const TableCase tables[] = {
      {{"v", "SYSTEM VIEW", "About"}, "view", "About"},
      {{"v", "VIEW", "  "}, "view", none},
      {{"t", "BASE TABLE", none}, "table", none},
      {{"t", none, none}, "table", none},
      {{"t", "view", none}, "table", none},
      {{none, "VIEW", "x"}, none, none},
  };
  for (const TableCase& c : tables) {
    auto got = read_mysql_table_row(c.row);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->key, got->name);
    EXPECT_FALSE(got->schema);
    EXPECT_EQ(got->comment, c.comment);
  }

  EXPECT_TRUE(read_mysql_column_row({"t", "c", "int", "YES", none})->nullable);
  EXPECT_FALSE(read_mysql_column_row({"t", "c", "int", "yes", none})->nullable);
  EXPECT_FALSE(read_mysql_column_row({"t", "c", none, none, none})->nullable);
  EXPECT_EQ(read_mysql_column_row({"t", "c", none, "NO", "note"})->type, "");
  EXPECT_EQ(read_mysql_column_row({"t", "c", "int", "NO", "note"})->comment, "note");
  EXPECT_FALSE(read_mysql_column_row({"t", "c", "int", "NO", " "})->comment);
  EXPECT_FALSE(read_mysql_column_row({"t", none, "int", "NO", none}));

  struct KeyCase {
    TextRow row;
    std::optional<std::string> definition;
  };
  const KeyCase keys[] = {
      {{"o", "fk_c", "customer_id", "customers", "id"},
       "FOREIGN KEY (customer_id) REFERENCES customers(id)"},
      {{"o", "PRIMARY", "id", none, none}, "PRIMARY KEY (id)"},
      {{"o", "PRIMARY", "id", "customers", none}, "PRIMARY KEY (id)"},
      {{"o", "fk_c", "customer_id", "customers", none}, "UNIQUE (customer_id)"},
      {{"o", "uq", "email", none, none}, "UNIQUE (email)"},
      {{"o", none, "email", none, none}, none},
      {{"o", "uq", none, none, none}, none},
  };
  for (const KeyCase& c : keys) {
    auto got = read_mysql_key_row(c.row);
    ASSERT_EQ(got.has_value(), c.definition.has_value());
    if (got) {
      EXPECT_EQ(got->definition, *c.definition);
    }
  }
}

TEST(SqlServerRowsTest, RowsAndParameters) {
  auto table = read_sqlserver_table_row({"dbo", "orders", "U ", std::nullopt});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->key, "dbo.orders");
  EXPECT_EQ(table->kind, "table");
  EXPECT_EQ(read_sqlserver_table_row({"dbo", "v", "V", "About"})->kind, "view");
  EXPECT_FALSE(read_sqlserver_table_row({std::nullopt, "orders", "U", std::nullopt}));
  EXPECT_TRUE(
      read_sqlserver_column_row({"dbo", "t", "c", "int", std::nullopt, std::nullopt})->nullable);
  EXPECT_FALSE(
      read_sqlserver_column_row({"dbo", "t", "c", std::nullopt, "0", std::nullopt})->nullable);
  EXPECT_EQ(read_sqlserver_column_row({"dbo", "t", "c", std::nullopt, "0", std::nullopt})->type,
            "");
  EXPECT_EQ(sqlserver_table_pairs({{"orders", "orders", "table", std::nullopt, std::nullopt},
                                   {"dbo.t", "t", "table", "dbo", std::nullopt}}),
            R"([{"s":"","t":"orders"},{"s":"dbo","t":"t"}])");
  const auto params =
      to_sqlserver_parameters(*json::parse(R"([null,true,3,1.5,"x",{"a":1}])")->if_array());
  ASSERT_EQ(params.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<DatabaseParamNull>(params[0]));
  EXPECT_EQ(std::get<bool>(params[1]), true);
  EXPECT_EQ(std::get<std::int64_t>(params[2]), 3);
  EXPECT_EQ(std::get<std::string>(params[5]), R"({"a":1})");
}

TEST(SqlServerRowsTest, StatementsGoOutAsOneBatchWithTypedLiterals) {
  struct Case {
    std::string sql;
    std::string params;
    std::string expected;
  };
  const Case cases[] = {
      {"SELECT 1", "[]", "SELECT 1"},
      {"SELECT a FROM t WHERE b = @P1", R"(["x"])",
       "EXEC sp_executesql N'SELECT a FROM t WHERE b = @P1', N'@P1 nvarchar(max)', @P1 = N'x'"},
      // Quotes are doubled inside the literals; nothing else in a T-SQL string is special.
      {"SELECT 'a' WHERE @P1 = @P2", R"(["it's'; DROP TABLE t --", "\\"])",
       "EXEC sp_executesql N'SELECT ''a'' WHERE @P1 = @P2', N'@P1 nvarchar(max), @P2 "
       "nvarchar(max)', @P1 = N'it''s''; DROP TABLE t --', @P2 = N'\\'"},
      {"SELECT @P1, @P2, @P3, @P4, @P5", R"([null, true, -9223372036854775808, 0.1, {"k": "v'"}])",
       "EXEC sp_executesql N'SELECT @P1, @P2, @P3, @P4, @P5', N'@P1 nvarchar(max), @P2 bit, @P3 "
       "bigint, @P4 float, @P5 nvarchar(max)', @P1 = NULL, @P2 = 1, @P3 = -9223372036854775808, "
       "@P4 = 1.00000000000000006e-01, @P5 = N'{\"k\":\"v''\"}'"},
  };
  for (const Case& c : cases) {
    auto text =
        sqlserver_batch_text(c.sql, to_sqlserver_parameters(json::parse(c.params)->as_array()));
    ASSERT_TRUE(text) << c.sql;
    EXPECT_EQ(*text, c.expected) << c.sql;
  }
  EXPECT_EQ(sqlserver_batch_text("SELECT @P1", {std::string("a\0b", 3)}).error().text(),
            "[database_params_invalid] Parameter 1 holds a NUL character.");
  EXPECT_TRUE(sqlserver_batch_text(std::string("SELECT 1\0", 9), {})
                  .error()
                  .text()
                  .starts_with("[database_statement_rejected] "));
}

TEST(SqlServerRowsTest, TheAccountCheckNamesEveryWayToChangeSomething) {
  const std::string check = sqlserver_account_check_statement();
  const std::string list =
      "'INSERT', 'UPDATE', 'DELETE', 'ALTER', 'EXECUTE', 'CONTROL', 'TAKE OWNERSHIP', 'CREATE "
      "TABLE', 'CREATE VIEW', 'CREATE PROCEDURE', 'CREATE FUNCTION', 'CREATE SCHEMA', 'ALTER ANY "
      "SCHEMA', 'ALTER ANY USER', 'ALTER ANY ROLE'";
  for (const std::string& part : std::vector<std::string>{
           "IS_SRVROLEMEMBER('sysadmin') = 1", "IS_MEMBER('db_owner') = 1",
           "IS_MEMBER('db_datawriter') = 1", "IS_MEMBER('db_ddladmin') = 1",
           "fn_my_permissions(NULL, 'SERVER') WHERE permission_name IN ('CONTROL SERVER', 'ALTER "
           "ANY "
           "DATABASE')",
           "fn_my_permissions(NULL, 'DATABASE') WHERE permission_name IN (" + list + ")",
           "p.state IN ('G', 'W') AND p.permission_name IN (" + list + ")",
           "sys.user_token t ON t.principal_id = p.grantee_principal_id", "THEN 1 ELSE 0 END"}) {
    EXPECT_NE(check.find(part), std::string::npos) << part;
  }
}

TEST(DatabaseSettingsRulesTest, SqlServerConnections) {
  struct Case {
    std::string token;
    std::map<std::string, std::string> extra;
    std::uint16_t port;
    DatabaseTlsMode tls;
  };
  const Case cases[] = {
      {"sqlserver", {}, 1433, DatabaseTlsMode::kVerify},
      {"mssql", {{"port", ""}}, 1433, DatabaseTlsMode::kVerify},
      {"sqlserver", {{"port", "14330"}, {"tls", "require"}}, 14330, DatabaseTlsMode::kRequire},
      {"mssql", {{"tls", "disable"}}, 1433, DatabaseTlsMode::kDisable},
  };
  for (const Case& c : cases) {
    auto s = settings(c.extra, c.token);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->engine, DatabaseEngine::kSqlServer) << c.token;
    EXPECT_EQ(s->port, c.port) << c.token;
    EXPECT_EQ(s->tls, c.tls) << c.token;
  }
  EXPECT_EQ(settings({}, "sqlserver")->name, "SQL Server \xC2\xB7 erp");
  EXPECT_EQ(database_engine_id(DatabaseEngine::kSqlServer), "sqlserver");
  EXPECT_EQ(database_engine_display_name(DatabaseEngine::kSqlServer), "SQL Server");
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
