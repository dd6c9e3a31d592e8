// Catalogue rows of SQL Server and MariaDB/MySQL, read by position as optional texts; SQL
// Server's table pairs its catalogue statements take as one JSON parameter, and its parameter
// kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/connectors/database/database_scope.h"
#include "domain/connectors/database/database_session.h"

namespace nuvra::domain::connectors::database {

// The lower-case name of a result column's TDS data type, from the type byte the server sent and
// its declared length (an integer or float of the variable-length kinds is named by its width).
// Empty for a byte that names no TDS type.
std::string sql_server_type_name(int tds_type, std::int64_t length);

// Row: 0 schema, 1 name, 2 object type code, 3 comment; none when schema or name is unreadable.
std::optional<DatabaseTableEntry> read_sqlserver_table_row(const TextRow& row);

struct DatabaseTableColumn {
  std::string table;
  std::string name;
  std::string type;
  bool nullable = true;
  std::optional<std::string> comment;
};
// Row: 0 schema, 1 table, 2 column, 3 type, 4 nullable as integer, 5 comment.
std::optional<DatabaseTableColumn> read_sqlserver_column_row(const TextRow& row);

// One key of a table: its definition as the schema listing shows it.
struct DatabaseTableKey {
  std::string table;
  std::string definition;
  friend bool operator==(const DatabaseTableKey&, const DatabaseTableKey&) = default;
};

// MariaDB/MySQL rows. Table: 0 name, 1 table type, 2 comment; a view when the type contains
// "VIEW". None when the name is unreadable.
std::optional<DatabaseTableEntry> read_mysql_table_row(const TextRow& row);
// Column: 0 table, 1 column, 2 type, 3 nullable ("YES" exactly), 4 comment (kept unless blank).
std::optional<DatabaseTableColumn> read_mysql_column_row(const TextRow& row);
// Key: 0 table, 1 constraint type or name, 2 column, 3 referenced table, 4 referenced column;
// a foreign key when 3 and 4 are both there, else "PRIMARY" or a unique key. None when any of
// 0 to 2 is unreadable.
std::optional<DatabaseTableKey> read_mysql_key_row(const TextRow& row);

// A listing's rows read by `read`, unreadable ones skipped.
std::vector<DatabaseTableEntry> read_table_rows(
    const std::vector<TextRow>& rows, std::optional<DatabaseTableEntry> (*read)(const TextRow&));

// [{"s": schema, "t": name}, ...] in the tables' order.
std::string sqlserver_table_pairs(const std::vector<DatabaseTableEntry>& tables);

struct DatabaseParamNull {};
using DatabaseParam = std::variant<DatabaseParamNull, bool, std::int64_t, double, std::string>;
// "params" values in the kinds SQL Server binds (@P1, @P2, ...); lists and objects as JSON text.
std::vector<DatabaseParam> to_sqlserver_parameters(const boost::json::array& params);

// The batch a statement is sent as: the statement itself without parameters; with them
// "EXEC sp_executesql N'<statement>', N'@P1 <type>, ...', @P1 = <literal>, ...".
Result<std::string> sqlserver_batch_text(std::string_view sql,
                                         const std::vector<DatabaseParam>& params);

// The query run before a session is used: one integer, 1 when the login can change anything.
std::string sqlserver_account_check_statement();

}  // namespace nuvra::domain::connectors::database
