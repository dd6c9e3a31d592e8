// SQL Server's catalogue rows and parameters: rows read as optional texts, the table pairs
// its catalogue statements take as one JSON parameter, and the parameter kinds.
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

// [{"s": schema, "t": name}, ...] in the tables' order.
std::string sqlserver_table_pairs(const std::vector<DatabaseTableEntry>& tables);

struct DatabaseParamNull {};
using DatabaseParam = std::variant<DatabaseParamNull, bool, std::int64_t, double, std::string>;
// "params" values in the kinds SQL Server binds (@P1, @P2, ...); lists and objects as JSON text.
std::vector<DatabaseParam> to_sqlserver_parameters(const boost::json::array& params);

}  // namespace nuvra::domain::connectors::database
