// Table scope, notes and their save.
#include "domain/connectors/database/database_scope.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/connection_config_patch.h"
#include "domain/connectors/database/database_errors.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace bj = boost::json;

// Works out which catalogue tables are in scope for a connection, words the reply when none are,
// and saves the user's list and notes. A saved list decides alone, even when it is empty; without
// one, the size of the catalogue decides. Saving checks the instance id, normalizes list and
// notes, and hands both to the connection registry in a single update.
TablesInScope select_tables_in_scope(const DatabaseConnectionSettings& settings,
                                     const std::vector<DatabaseTableEntry>& catalogue) {
  TablesInScope out;
  if (settings.table_scope) {
    for (const DatabaseTableEntry& entry : catalogue) {
      // The binary search needs table_scope sorted ascending; an unsorted list would miss tables
      // without any error. Results keep catalogue order, and listed names that the catalogue lacks
      // drop out.
      if (std::binary_search(settings.table_scope->begin(), settings.table_scope->end(),
                             entry.key)) {
        out.tables.push_back(entry);
      }
    }
    return out;
  }
  // 200 entries are all taken; 201 leave the result empty with whole_catalogue still false.
  if (catalogue.size() <= kDefaultScopeLimit) {
    out.tables = catalogue;
    out.whole_catalogue = true;
  }
  return out;
}

std::string describe_empty_scope(const DatabaseConnectionSettings& settings) {
  if (settings.table_scope) {
    return fmt::format(
        "No tables are in scope for this connection. Ask the user to open App Connections "
        "\xE2\x86\x92 {} \xE2\x86\x92 Tables and choose the tables assistants may read.",
        settings.name);
  }
  // Without a saved list, this wording fits only a catalogue above the limit, so a database with
  // no tables at all must be told apart beforehand by whole_catalogue.
  return fmt::format(
      "This database has more than {} tables, so none are in scope until the user picks some. "
      "Ask the user to open App Connections \xE2\x86\x92 {} \xE2\x86\x92 Tables and choose the "
      "tables assistants may read.",
      kDefaultScopeLimit, settings.name);
}

std::vector<std::string> json_string_list(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* at = value.find_pointer(pointer, ec);
  std::vector<std::string> out;
  // A pointer that finds nothing gives an empty list, not an error.
  if (at == nullptr) return out;
  const auto add = [&](std::string_view piece) {
    piece = trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  if (const bj::array* list = at->if_array()) {
    for (const bj::value& item : *list) {
      // Array items that are not strings are skipped, and a comma inside an item does not split
      // it.
      if (item.is_string()) add(item.as_string());
    }
  } else if (const bj::string* text = at->if_string()) {
    std::string_view rest = *text;
    for (;;) {
      const std::size_t comma = rest.find(',');
      add(rest.substr(0, comma));
      // Tested after add so that the last piece is kept: "a, ,b" gives "a" and "b".
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex_of_bytes(bytes); }

Result<std::string> parse_database_instance_id(std::string_view text) {
  const std::string_view id = trim(text);
  if (!id.starts_with(catalog::kDatabasePrefix)) {
    return std::unexpected(
        Error(database_error("database_config_invalid", "Not a database connection.")));
  }
  return std::string(id);
}

Status save_database_scope(const DatabaseScopeInput& input) {
  NUVRA_TRY_LET(std::string id, parse_database_instance_id(input.instance_id));
  auth::ConnectionConfigChanges changes;
  if (input.tables) {
    // Counted before normalizing, so duplicates count too: 2000 names pass, 2001 are refused
    // before the registry is touched.
    if (input.tables->size() > 2000) {
      return std::unexpected(
          Error(database_error("database_config_invalid", "Too many tables in one list.")));
    }
    const catalog::Stored scope{
        catalog::normalize_table_names(*input.tables, input.tables->size())};
    changes["tableScope"] = to_json_text(scope);
  } else {
    // No list is passed on as nullopt, which differs from an empty list: that one is stored as a
    // scope.
    changes["tableScope"] = std::nullopt;
  }
  const catalog::DatabaseNotes notes = catalog::normalize_database_notes(
      input.connection_note, {input.table_notes.begin(), input.table_notes.end()});
  if (!notes.connection.empty() || !notes.tables.empty()) {
    changes["notes"] = to_json_text(notes);
  } else {
    changes["notes"] = std::nullopt;
  }
  return auth::update_connection_config_values(auth::resolve_connection_auth_registry_path(), id,
                                               "database", std::move(changes));
}

}  // namespace nuvra::domain::connectors::database
