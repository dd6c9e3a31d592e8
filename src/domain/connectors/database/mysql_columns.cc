#include "domain/connectors/database/mysql_columns.h"

namespace nuvra::domain::connectors::database {

std::string_view mysql_column_type_label(std::uint8_t type) {
  switch (type) {
    case 0:
    case 246:
      return "decimal";
    case 1:
      return "tinyint";
    case 2:
      return "smallint";
    case 3:
      return "int";
    case 4:
      return "float";
    case 5:
      return "double";
    case 6:
      return "null";
    case 7:
    case 17:
      return "timestamp";
    case 8:
      return "bigint";
    case 9:
      return "mediumint";
    case 10:
    case 14:
      return "date";
    case 11:
    case 19:
      return "time";
    case 12:
    case 18:
      return "datetime";
    case 13:
      return "year";
    case 16:
      return "bit";
    case 245:
      return "json";
    case 247:
      return "enum";
    case 248:
      return "set";
    case 249:
    case 250:
    case 251:
    case 252:
      return "blob";
    case 255:
      return "geometry";
    default:  // varchar, var_string, string and every code the protocol adds later
      return "text";
  }
}

void describe_mysql_columns(const std::vector<MysqlColumn>& columns,
                            std::vector<std::pair<std::string, std::string>>& out) {
  out.reserve(out.size() + columns.size());
  for (const MysqlColumn& c : columns)
    out.emplace_back(c.name, std::string(mysql_column_type_label(c.type)));
}

}  // namespace nuvra::domain::connectors::database
