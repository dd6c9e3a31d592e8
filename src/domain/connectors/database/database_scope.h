// Which tables of a database assistants may read: the catalogue entries, the scope rule (the
// user's list, or every table of a catalogue of at most 200), the save of the user's list and
// notes into the connection's registry entry, and the small argument readers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/connectors/database/database_settings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::database {

inline constexpr std::size_t kDefaultScopeLimit = 200;

struct DatabaseTableEntry {
  // "schema.table" for PostgreSQL and SQL Server, the bare name for MariaDB/MySQL.
  std::string key;
  std::string name;
  std::string kind;
  std::optional<std::string> schema;
  std::optional<std::string> comment;
};

struct TablesInScope {
  std::vector<DatabaseTableEntry> tables;
  // No list was saved and the catalogue is small enough to be wholly in scope.
  bool whole_catalogue = false;
};
TablesInScope select_tables_in_scope(const DatabaseConnectionSettings& settings,
                                     const std::vector<DatabaseTableEntry>& catalogue);
std::string describe_empty_scope(const DatabaseConnectionSettings& settings);

// A list of texts, or one text split at ",": trimmed, blanks dropped.
std::vector<std::string> json_string_list(const boost::json::value& value,
                                          std::string_view pointer);
inline std::vector<std::string> read_table_name_list(const boost::json::value& value,
                                                     std::string_view pointer) {
  return json_string_list(value, pointer);
}

std::string sha256_hex(std::string_view bytes);

struct DatabaseScopeInput {
  std::string instance_id;
  std::optional<std::vector<std::string>> tables;
  std::string connection_note;
  std::map<std::string, std::string> table_notes;
};
NUVRA_RECORD(DatabaseScopeInput, "DatabaseScopeInput", field("instanceId", &T::instance_id),
             field("tables", &T::tables), field("connectionNote", &T::connection_note).defaulted(),
             field("tableNotes", &T::table_notes).defaulted())

// "[database_config_invalid] Not a database connection." unless the trimmed id starts with
// "app:database:".
Result<std::string> parse_database_instance_id(std::string_view text);

// Both keys change together under the registry lock; nothing is written when refused.
Status save_database_scope(const DatabaseScopeInput& input);

}  // namespace nuvra::domain::connectors::database
