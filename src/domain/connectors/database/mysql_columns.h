// The column list of a MySQL result as the database connector keeps it: each column's name and
// a lower-case type label from its protocol type code alone; and one delivered value as a cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/connectors/database/database_values.h"

namespace nuvra::domain::connectors::database {

struct MysqlColumn {
  std::string name;
  std::uint8_t type = 0;
};

std::string_view mysql_column_type_label(std::uint8_t type);
// Appends one pair a column, in order, after what `out` holds.
void describe_mysql_columns(const std::vector<MysqlColumn>& columns,
                            std::vector<std::pair<std::string, std::string>>& out);

// The character set number of binary columns.
inline constexpr unsigned kMysqlBinaryCharset = 63;

// One value of a text-protocol row: the client's bytes with the column's type code, character
// set and unsigned flag. Date-times come back with "T" and without a zero fraction, times with
// six fraction digits only when they have one; a JSON column that does not parse and text of
// a text character set are decoded with invalid sequences replaced; GEOMETRY is unsupported.
DatabaseValue convert_mysql_value(std::string_view bytes, std::uint8_t type, unsigned charset,
                                  bool is_unsigned);

}  // namespace nuvra::domain::connectors::database
