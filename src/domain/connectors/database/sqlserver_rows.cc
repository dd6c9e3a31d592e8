// SQL Server and MariaDB/MySQL catalogue rows, and SQL Server's parameters.
#include "domain/connectors/database/sqlserver_rows.h"

#include <array>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_values.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {

std::optional<DatabaseTableEntry> read_sqlserver_table_row(const TextRow& row) {
  if (row.size() < 2 || !row[0] || !row[1]) return std::nullopt;
  DatabaseTableEntry e;
  e.schema = *row[0];
  e.name = *row[1];
  e.key = *row[0] + "." + *row[1];
  e.kind = row.size() > 2 && row[2] && trim(*row[2]) == "V" ? "view" : "table";
  if (row.size() > 3) e.comment = row[3];
  return e;
}

std::optional<DatabaseTableColumn> read_sqlserver_column_row(const TextRow& row) {
  if (row.size() < 3 || !row[0] || !row[1] || !row[2]) return std::nullopt;
  DatabaseTableColumn c;
  c.table = *row[0] + "." + *row[1];
  c.name = *row[2];
  c.type = row.size() > 3 && row[3] ? *row[3] : "";
  c.nullable = !(row.size() > 4 && row[4] && trim(*row[4]) == "0");
  if (row.size() > 5) c.comment = row[5];
  return c;
}

namespace {
const std::optional<std::string>* cell(const TextRow& row, std::size_t i) {
  return i < row.size() ? &row[i] : nullptr;
}
std::optional<std::string> non_blank_cell(const TextRow& row, std::size_t i) {
  const auto* c = cell(row, i);
  if (c == nullptr || !*c || is_blank(**c)) return std::nullopt;
  return **c;
}
}  // namespace

std::optional<DatabaseTableEntry> read_mysql_table_row(const TextRow& row) {
  if (row.empty() || !row[0]) return std::nullopt;
  DatabaseTableEntry e;
  e.key = *row[0];
  e.name = *row[0];
  const auto* type = cell(row, 1);
  e.kind = type && *type && (*type)->find("VIEW") != std::string::npos ? "view" : "table";
  e.comment = non_blank_cell(row, 2);
  return e;
}

std::optional<DatabaseTableColumn> read_mysql_column_row(const TextRow& row) {
  if (row.size() < 2 || !row[0] || !row[1]) return std::nullopt;
  DatabaseTableColumn c;
  c.table = *row[0];
  c.name = *row[1];
  const auto* type = cell(row, 2);
  c.type = type && *type ? **type : "";
  const auto* nullable = cell(row, 3);
  c.nullable = nullable && *nullable && **nullable == "YES";
  c.comment = non_blank_cell(row, 4);
  return c;
}

std::optional<DatabaseTableKey> read_mysql_key_row(const TextRow& row) {
  if (row.size() < 3 || !row[0] || !row[1] || !row[2]) return std::nullopt;
  const auto* referenced_table = cell(row, 3);
  const auto* referenced_column = cell(row, 4);
  DatabaseTableKey key{*row[0], {}};
  if (referenced_table && *referenced_table && referenced_column && *referenced_column) {
    key.definition = fmt::format("FOREIGN KEY ({}) REFERENCES {}({})", *row[2], **referenced_table,
                                 **referenced_column);
  } else if (*row[1] == "PRIMARY") {
    key.definition = fmt::format("PRIMARY KEY ({})", *row[2]);
  } else {
    key.definition = fmt::format("UNIQUE ({})", *row[2]);
  }
  return key;
}

std::vector<DatabaseTableEntry> read_table_rows(
    const std::vector<TextRow>& rows, std::optional<DatabaseTableEntry> (*read)(const TextRow&)) {
  std::vector<DatabaseTableEntry> out;
  for (const TextRow& row : rows) {
    if (auto e = read(row)) out.push_back(std::move(*e));
  }
  return out;
}

std::string sqlserver_table_pairs(const std::vector<DatabaseTableEntry>& tables) {
  boost::json::array pairs;
  for (const DatabaseTableEntry& t : tables) {
    pairs.push_back(boost::json::object{{"s", t.schema.value_or("")}, {"t", t.name}});
  }
  return json::write(boost::json::value(std::move(pairs)));
}

std::vector<DatabaseParam> to_sqlserver_parameters(const boost::json::array& params) {
  std::vector<DatabaseParam> out;
  for (const boost::json::value& v : params) {
    if (v.is_null()) {
      out.emplace_back(DatabaseParamNull{});
    } else if (v.is_bool()) {
      out.emplace_back(v.as_bool());
    } else if (v.is_int64()) {
      out.emplace_back(v.as_int64());
    } else if (v.is_uint64()) {
      const std::uint64_t n = v.as_uint64();
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.emplace_back(static_cast<std::int64_t>(n));
      } else {
        out.emplace_back(static_cast<double>(n));
      }
    } else if (v.is_double()) {
      out.emplace_back(v.as_double());
    } else if (v.is_string()) {
      out.emplace_back(std::string(v.as_string()));
    } else {
      out.emplace_back(json::write(v));
    }
  }
  return out;
}

}  // namespace nuvra::domain::connectors::database
