// The database connector ("database"): one connection per database ("app:database:<n>"), its
// catalog (the definition, an entry per ready connection and one for the next), the readiness
// rule and the engine and numbering the settings reader shares with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kDatabasePrefix = "app:database:";

enum class DatabaseEngine { kPostgres, kMysql, kMariadb, kSqlServer };
// "sqlserver" and "mssql", "mariadb", "mysql" (exact, once trimmed); anything else postgres.
DatabaseEngine parse_database_engine(std::optional<std::string_view> text);
std::string_view database_engine_id(DatabaseEngine engine);
std::string_view database_engine_display_name(DatabaseEngine engine);
// How parameters are written in the engine's SQL: "$1, $2, …", "?" or "@P1, @P2, …".
std::string_view database_placeholder_hint(DatabaseEngine engine);

std::optional<std::uint32_t> parse_database_connection_number(std::string_view id);
// The numbers of the registry's database connections; a new one takes the largest plus one.
std::vector<std::uint32_t> database_connection_numbers(
    const auth::ConnectionAuthRegistry& registry);
// Connected, with a secret and configuration values holding "host" and "database".
bool is_database_connection_ready(const auth::ConnectionAuthRegistry& registry,
                                  std::string_view instance_id);

// Table names trimmed, 1 to 260 bytes without control characters, at most `cap` of them, sorted,
// each once.
std::vector<std::string> normalize_table_names(const std::vector<std::string>& names,
                                               std::size_t cap);

// The stored table scope ("tableScope"): the names of the tables assistants may read.
struct Stored {
  std::vector<std::string> tables;
  friend bool operator==(const Stored&, const Stored&) = default;
};
NUVRA_RECORD(Stored, "Stored", field("tables", &T::tables))

// A note on the whole connection (at most 2000 characters) and one per table name (at most
// 2000 entries of at most 500 characters), ordered by table name; stored as "notes".
struct DatabaseNotes {
  std::string connection;
  std::map<std::string, std::string> tables;
  friend bool operator==(const DatabaseNotes&, const DatabaseNotes&) = default;
};
NUVRA_RECORD(DatabaseNotes, "Notes", field("connection", &T::connection).defaulted(),
             field("tables", &T::tables).defaulted())
DatabaseNotes normalize_database_notes(
    std::string_view connection_note,
    const std::vector<std::pair<std::string, std::string>>& table_notes);
// Trimmed, without the characters below U+0020 other than the line feed and those from U+007F
// to U+009F, then cut to `max_chars` characters.
std::string clean_database_note(std::string_view note, std::size_t max_chars);
// The stored "notes" value; empty notes when absent or unreadable.
DatabaseNotes read_database_notes(std::optional<std::string_view> text);

// The stored "tableScope" list, trimmed, without control characters, sorted, each once; none
// when absent or unreadable.
std::optional<std::vector<std::string>> read_database_table_scope(
    std::optional<std::string_view> text);
// The stored "notes" connection note, trimmed and cut to 2000 characters; empty when absent or
// unreadable.
std::string read_database_connection_note(std::optional<std::string_view> text);

ConnectorCatalogContribution database_catalog_entry(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_database_adapter();

}  // namespace nuvra::domain::connectors::catalog
