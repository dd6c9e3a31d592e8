// The database catalog: entries per ready connection in number order, the next number, the
// display names and the form state read from the stored values.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/catalog/api_key_connection_fixture.h"
#include "domain/connectors/catalog/database_adapter.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Holds a registry that each test fills and projects through the catalog. The config and mcp
// values stay empty objects, so what the catalog returns here follows from the registry entries
// alone.
struct DatabaseFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  // Stores the connection under its own id, which is why id is copied while the other arguments
  // are moved. Adding the same id twice replaces the earlier entry. Passing another connector
  // keeps a database-shaped id but makes the entry belong to something else.
  void add(std::string id, bool connected, std::map<std::string, std::string> values,
           std::optional<std::string> engine = {}, std::string connector = "database") {
    registry.connections[id] = testing::api_key_connection(id, connected, std::move(values),
                                                           std::move(engine), std::move(connector));
  }
  ConnectorCatalogContribution catalog() const {
    return database_catalog_entry(ProjectionContext{config, mcp, registry});
  }
};

// The two values readiness asks for, and nothing more. No engine or name is given, so tests that
// use it rest on the fallbacks.
const std::map<std::string, std::string> kReady{{"host", "db.example.com"}, {"database", "erp"}};

// With an empty registry the largest number plus one comes to 1, so the single row is the offer of
// a first connection and its metadata shows the defaults.
TEST(DatabaseCatalog, NoConnectionOffersTheFirst) {
  DatabaseFixture f;
  const auto out = f.catalog();
  ASSERT_EQ(out.definitions.size(), 1u);
  EXPECT_EQ(out.definitions[0].status, "available");
  EXPECT_TRUE(out.resources.empty());
  ASSERT_EQ(out.instances.size(), 1u);
  const ConnectionInstance& i = out.instances[0];
  EXPECT_EQ(i.id, "app:database:1");
  EXPECT_EQ(i.display_name, "Database");
  EXPECT_EQ(i.status, "not-configured");
  EXPECT_EQ(i.config_summary, "Not connected");
  EXPECT_EQ(i.capability_ids, (std::vector<std::string>{"database.schema", "database.query"}));
  const bj::object& m = i.metadata_json.as_object();
  EXPECT_EQ(m.at("configured"), false);
  EXPECT_EQ(m.at("databaseEngine"), "postgres");
  EXPECT_TRUE(m.at("databaseName").is_null());
  EXPECT_EQ(json::write(m.at("databaseTableScope")), R"({"mode":"default"})");
  EXPECT_TRUE(m.at("databaseConnectionNote").is_null());
  EXPECT_EQ(m.at("i18n").at("configSummaryKey"), "appConnections.auth.secretMissing");
  EXPECT_EQ(m.at("apiKeyTokenType").at("value"), "postgres");
  EXPECT_EQ(m.at("apiKey").at("connected"), false);
  EXPECT_EQ(m.at("connectionConfig").as_array().size(), 11u);
  // Position 5 is checked by index, so inserting a configuration field before it means updating
  // this line as well as the count of 11 above.
  EXPECT_EQ(m.at("connectionConfig").at(5).at("defaultValue"), "verify");
  EXPECT_FALSE(m.at("connectionConfig").at(5).as_object().contains("placeholder"));
  EXPECT_EQ(m.at("credentialFields").as_array().size(), 4u);
  for (const bj::value& field : m.at("credentialFields").as_array()) {
    EXPECT_EQ(field.at("secret"), true);
  }
}

// As text "app:database:10" sorts before "app:database:2", so the expected order 2, 10 holds only
// if rows are sorted by their parsed number.
TEST(DatabaseCatalog, RowsInNumberOrderThenTheNext) {
  DatabaseFixture f;
  f.add("app:database:10", true, kReady);
  f.add("app:database:2", true, kReady);
  // Not connected, so it gets no row, yet its number is taken: the next one offered is 12, not 11.
  f.add("app:database:11", false, kReady);
  f.add("app:database:+7", false, kReady);
  // These entries are connected and complete, but their ids carry no usable number: empty, a
  // letter, a negative and 4294967296, one more than 32 unsigned bits hold. They must neither
  // appear as rows nor move the next number.
  for (const char* odd :
       {"app:database:", "app:database:x", "app:database:-1", "app:database:4294967296"}) {
    f.add(odd, true, kReady);
  }
  // If the connector were not compared, this entry would add a row 50 and push the offered number
  // to 51.
  f.add("app:database:50", true, kReady, {}, "smtp");
  const auto out = f.catalog();
  std::vector<std::string> ids;
  for (const auto& i : out.instances) ids.push_back(i.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"app:database:2", "app:database:10", "app:database:12"}));
  EXPECT_EQ(out.definitions[0].status, "configured");
  EXPECT_EQ(out.instances[0].status, "configured");
  EXPECT_EQ(out.instances[0].config_summary, "Password saved in Nuvra");
  EXPECT_EQ(out.instances[2].status, "not-configured");
}

TEST(DatabaseCatalog, DisplayNamesEnginesAndStoredState) {
  // The note is a JSON value rather than a string so that a case can expect null, which differs
  // from an empty text.
  struct Case {
    std::map<std::string, std::string> values;
    std::optional<std::string> engine;
    const char* name;
    const char* engine_id;
    const char* scope;
    bj::value note;
  };
  // Case one has a blank name, so the label is built from engine and database, joined by a middle
  // dot in UTF-8. Case two trims the given name, and "MySQL" becomes postgres because engine names
  // match by exact case. Case three trims " mariadb " and counts 2 tables: "b" and " a " stay, the
  // second "b" is a duplicate, and the name with a control character is dropped. Case four has
  // unreadable scope and notes, which read as if absent.
  const Case cases[] = {
      {{{"host", "h"}, {"database", "erp"}, {"name", "  "}},
       "mssql",
       "SQL Server \xC2\xB7 erp",
       "sqlserver",
       R"({"mode":"default"})",
       nullptr},
      {{{"host", "h"}, {"database", "crm"}, {"name", " Kingdee ERP "}},
       "MySQL",
       "Kingdee ERP",
       "postgres",
       R"({"mode":"default"})",
       nullptr},
      {{{"host", "h"},
        {"database", "d"},
        {"tableScope", R"({"tables":["b"," a ","b","x\u0001y"]})"},
        {"notes", R"({"connection":" The ERP "})"}},
       " mariadb ",
       "MariaDB \xC2\xB7 d",
       "mariadb",
       R"({"count":2,"mode":"listed"})",
       "The ERP"},
      {{{"host", "h"}, {"database", "d"}, {"tableScope", "not json"}, {"notes", "[]"}},
       "mysql",
       "MySQL \xC2\xB7 d",
       "mysql",
       R"({"mode":"default"})",
       nullptr},
  };
  for (const Case& c : cases) {
    DatabaseFixture f;
    f.add("app:database:1", true, c.values, c.engine);
    const auto out = f.catalog();
    // One row for the ready connection and one for the next number, 2.
    ASSERT_EQ(out.instances.size(), 2u);
    const ConnectionInstance& i = out.instances[0];
    EXPECT_EQ(i.display_name, c.name);
    const bj::object& m = i.metadata_json.as_object();
    EXPECT_EQ(m.at("databaseEngine"), c.engine_id) << c.name;
    EXPECT_EQ(m.at("apiKeyTokenType").at("value"), c.engine_id) << c.name;
    EXPECT_EQ(json::write(m.at("databaseTableScope")), c.scope) << c.name;
    EXPECT_EQ(m.at("databaseConnectionNote"), c.note) << c.name;
    EXPECT_EQ(m.at("databaseName"), bj::value(c.values.at("database")));
    EXPECT_EQ(m.at("apiKey").at("connected"), true);
  }
}

// Each failing entry lacks a single part: 1 has no database name, 2 is not connected, 3 loses its
// secret. Entry 4 has them all, and 9 was never added, which counts as not ready rather than as an
// error.
TEST(DatabaseCatalog, ReadinessNeedsEveryPart) {
  DatabaseFixture f;
  f.add("app:database:1", true, {{"host", "h"}});
  f.add("app:database:2", false, kReady);
  f.add("app:database:3", true, kReady);
  // Clears only the secret reference after the entry was built complete, so the secret is the one
  // thing that can make it fail.
  f.registry.connections["app:database:3"].auth->secret_ref.reset();
  f.add("app:database:4", true, kReady);
  EXPECT_FALSE(is_database_connection_ready(f.registry, "app:database:1"));
  EXPECT_FALSE(is_database_connection_ready(f.registry, "app:database:2"));
  EXPECT_FALSE(is_database_connection_ready(f.registry, "app:database:3"));
  EXPECT_TRUE(is_database_connection_ready(f.registry, "app:database:4"));
  EXPECT_FALSE(is_database_connection_ready(f.registry, "app:database:9"));
  // A leading plus sign is accepted and gives 7, while the bare prefix gives no number.
  EXPECT_EQ(parse_database_connection_number("app:database:+7"), 7u);
  EXPECT_FALSE(parse_database_connection_number("app:database:"));
}

// Numbering ignores readiness: "+12" counts as 12 though it is disconnected and has no values. The
// number that overflows, the letter and the gmail entry are left out, which leaves 3 and 12.
TEST(DatabaseCatalog, ConnectionNumbersCountEveryDatabaseEntryWhateverItsState) {
  DatabaseFixture f;
  f.add("app:database:+12", false, {});
  f.add("app:database:3", true, kReady);
  f.add("app:database:4294967296", true, kReady);
  f.add("app:database:x", true, kReady);
  f.add("app:database:40", true, kReady, {}, "gmail");
  std::vector<std::uint32_t> numbers = database_connection_numbers(f.registry);
  // Sorted first so that the comparison does not depend on the order in which the function returns
  // the numbers.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{3, 12}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
