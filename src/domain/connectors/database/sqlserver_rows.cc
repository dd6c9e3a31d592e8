// SQL Server and MariaDB/MySQL catalogue rows, and SQL Server's parameters.
#include "domain/connectors/database/sqlserver_rows.h"

#include <array>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_values.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {

// Turns catalogue rows, read by position, into table, column and key entries, and puts table lists
// and JSON values into the forms SQL Server statements take. The row readers share one rule: a
// missing or null required cell gives no entry, while a missing optional cell falls back to a
// default. read_table_rows applies one of the table readers to a whole listing. For SQL Server the
// table reader's key and the column reader's table are both built as schema.name, so columns can
// be matched to their table by that text.
std::optional<DatabaseTableEntry> read_sqlserver_table_row(const TextRow& row) {
  if (row.size() < 2 || !row[0] || !row[1]) return std::nullopt;
  DatabaseTableEntry e;
  e.schema = *row[0];
  e.name = *row[1];
  e.key = *row[0] + "." + *row[1];
  // The type code is trimmed because SQL Server stores it in two characters, so a view can arrive
  // as "V ".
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
  // Only a readable "0" makes the column not nullable; a missing cell, a null or another text
  // leaves it nullable.
  c.nullable = !(row.size() > 4 && row[4] && trim(*row[4]) == "0");
  if (row.size() > 5) c.comment = row[5];
  return c;
}

std::string sql_server_type_name(int tds_type, std::int64_t length) {
  switch (tds_type) {
    case 0x1F: return "null";
    case 0x32: return "bit";
    case 0x30: return "int1";
    case 0x34: return "int2";
    case 0x38: return "int4";
    case 0x7F: return "int8";
    case 0x3A: return "datetime4";
    case 0x3B: return "float4";
    case 0x3E: return "float8";
    case 0x3C: return "money";
    case 0x3D: return "datetime";
    case 0x7A: return "money4";
    case 0x24: return "guid";
    // One type byte covers all integer widths, so the length picks the name: 4 gives "int4", and a
    // length outside 1, 2, 4 and 8 gives "intn".
    case 0x26:
      switch (length) {
        case 1: return "int1";
        case 2: return "int2";
        case 4: return "int4";
        case 8: return "int8";
        default: return "intn";
      }
    case 0x68: return "bitn";
    case 0x37:  // the pre-7.0 decimal and numeric carry the same values
    case 0x6A: return "decimaln";
    case 0x3F:
    case 0x6C: return "numericn";
    case 0x6D:
      switch (length) {
        case 4: return "float4";
        case 8: return "float8";
        default: return "floatn";
      }
    case 0x6E: return "money";
    case 0x6F: return "datetimen";
    case 0x28: return "daten";
    case 0x29: return "timen";
    case 0x2A: return "datetime2";
    case 0x2B: return "datetimeoffsetn";
    case 0x25:  // the short binary and character kinds of older servers
    case 0xA5: return "bigvarbin";
    case 0x27:
    case 0xA7: return "bigvarchar";
    case 0x2D:
    case 0xAD: return "bigbinary";
    case 0x2F:
    case 0xAF: return "bigchar";
    case 0xE7: return "nvarchar";
    case 0xEF: return "nchar";
    case 0xF1: return "xml";
    case 0xF0: return "udt";
    case 0x23: return "text";
    case 0x22: return "image";
    case 0x63: return "ntext";
    case 0x62: return "ssvariant";
    default: return "";
  }
}

namespace {
// Points into the row without copying, so the result must not outlive it. A null pointer means the
// row is too short; a pointer to an empty optional means the cell was null.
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
  // A substring test, so both "VIEW" and "SYSTEM VIEW" count as views.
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
  // A missing or null cell gives false here, whereas the SQL Server reader then assumes nullable.
  c.nullable = nullable && *nullable && **nullable == "YES";
  c.comment = non_blank_cell(row, 4);
  return c;
}

std::optional<DatabaseTableKey> read_mysql_key_row(const TextRow& row) {
  if (row.size() < 3 || !row[0] || !row[1] || !row[2]) return std::nullopt;
  const auto* referenced_table = cell(row, 3);
  const auto* referenced_column = cell(row, 4);
  DatabaseTableKey key{*row[0], {}};
  // Tested first, so a row with both referenced cells is a foreign key whatever its second cell
  // says. Cells orders, fk_user, user_id, users, id give "FOREIGN KEY (user_id) REFERENCES
  // users(id)". Each row gives its own entry, also when a key spans several columns.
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
    // A table without a schema is sent with an empty text, so each object has both members.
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
      // Up to INT64_MAX the integer stays exact. 9223372036854775808 is one too many for a signed
      // 64-bit value and becomes a double, where large numbers can lose their last digits.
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
      // Only arrays and objects are left here, as the tests above take the other JSON kinds.
      out.emplace_back(json::write(v));
    }
  }
  return out;
}

}  // namespace nuvra::domain::connectors::database
