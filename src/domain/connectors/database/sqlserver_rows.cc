// SQL Server rows and parameters. Sessions on SQL Server are not opened in this build: FreeTDS'
// DB-Library sets encryption only through a process-wide configuration file, which would let
// one connection's TLS mode leak into another's.
#include "domain/connectors/database/sqlserver_rows.h"

#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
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

Result<std::unique_ptr<DatabaseSession>> open_sqlserver_session(const DatabaseConnectionSettings&,
                                                                const DatabaseTarget&, Deadline) {
  return fail(database_error("database_unreachable",
                             "SQL Server connections are not available in this version of Nuvra."));
}

}  // namespace nuvra::domain::connectors::database
