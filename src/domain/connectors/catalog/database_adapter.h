// The database connector ("database"): one connection per database ("app:database:<n>"), its
// catalog (the definition, an entry per ready connection and one for the next), the readiness
// rule and the engine and numbering the settings reader shares with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kDatabasePrefix = "app:database:";

enum class DatabaseEngine { kPostgres, kMysql, kMariadb, kSqlServer };
// "sqlserver" and "mssql", "mariadb", "mysql" (exact, once trimmed); anything else postgres.
DatabaseEngine parse_database_engine(std::optional<std::string_view> text);
std::string_view database_engine_id(DatabaseEngine engine);
std::string_view database_engine_display_name(DatabaseEngine engine);

std::optional<std::uint32_t> parse_database_connection_number(std::string_view id);
// Connected, with a secret and configuration values holding "host" and "database".
bool is_database_connection_ready(const auth::ConnectionAuthRegistry& registry,
                                  std::string_view instance_id);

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
