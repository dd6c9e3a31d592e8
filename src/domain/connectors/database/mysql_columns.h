// The column list of a MySQL result as the database connector keeps it: each column's name and
// a lower-case type label from its protocol type code alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::domain::connectors::database {

struct MysqlColumn {
  std::string name;
  std::uint8_t type = 0;
};

std::string_view mysql_column_type_label(std::uint8_t type);
// Appends one pair a column, in order, after what `out` holds.
void describe_mysql_columns(const std::vector<MysqlColumn>& columns,
                            std::vector<std::pair<std::string, std::string>>& out);

}  // namespace nuvra::domain::connectors::database
