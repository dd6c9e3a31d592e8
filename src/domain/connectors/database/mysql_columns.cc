/*
 * Turns the raw pieces of a MySQL result into the connector's own forms: column type codes into
 * label words, and the text bytes of a value into a typed cell. The label switch serves twice, for
 * the column list and for naming a type inside an unsupported cell. Conversion goes by type code
 * first; codes without a fixed rule fall through to a choice between text and bytes made from the
 * character set. No state is kept between calls.
 */
#include "domain/connectors/database/mysql_columns.h"

#include <charconv>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {

// The view points at string literals, so it stays valid after the call. Character set plays no
// part: 252 is "blob" even when the column holds text.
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

namespace {

// "<whole>[.<digits>]": the fraction as six digits when it is not zero, nothing otherwise.
std::string with_microseconds(std::string_view text) {
  // ".5" is padded to ".500000", ".000" is dropped with its dot, and digits past the sixth are
  // cut.
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  std::string digits(text.substr(dot + 1));
  digits.resize(6, '0');
  if (digits.find_first_not_of('0') == std::string::npos) return std::string(text.substr(0, dot));
  return std::string(text.substr(0, dot)) + "." + digits;
}

DatabaseValue unsupported(std::uint8_t type) {
  return {DatabaseUnsupported{std::string(mysql_column_type_label(type))}};
}

}  // namespace

DatabaseValue convert_mysql_value(std::string_view bytes, std::uint8_t type, unsigned charset,
                                  bool is_unsigned) {
  switch (type) {
    case 1:  // TINY, SHORT, LONG, LONGLONG, INT24, YEAR
    case 2:
    case 3:
    case 8:
    case 9:
    case 13: {
      // The flag decides the range: 18446744073709551615 fits the unsigned branch, while the
      // signed one would report overflow and give an unsupported cell.
      if (is_unsigned) {
        std::uint64_t n = 0;
        if (std::from_chars(bytes.data(), bytes.data() + bytes.size(), n).ec == std::errc())
          return {n};
      } else {
        std::int64_t n = 0;
        if (std::from_chars(bytes.data(), bytes.data() + bytes.size(), n).ec == std::errc())
          return {n};
      }
      return unsupported(type);
    }
    case 4:  // FLOAT, DOUBLE
    case 5: {
      double d = 0;
      if (std::from_chars(bytes.data(), bytes.data() + bytes.size(), d).ec == std::errc())
        return {d};
      return unsupported(type);
    }
    case 7:  // TIMESTAMP, DATETIME: the client writes a space between date and time
    case 12:
    case 17:
    case 18: {
      std::string text = with_microseconds(bytes);
      // A date takes ten characters, so index 10 is the separator; the size test keeps shorter
      // text from being indexed past its end.
      if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
      return {std::move(text)};
    }
    case 11:  // TIME
    case 19:
      return {with_microseconds(bytes)};
    case 16:  // BIT
      return {DatabaseBytes{std::string(bytes)}};
    case 245:  // JSON
      if (auto v = json::parse(bytes)) return {DatabaseJson{std::move(*v)}};
      return {utf8_lossy(bytes)};
    case 255:  // GEOMETRY
      return unsupported(type);
    case 0:  // DECIMAL, NEWDECIMAL
    // Decimals stay text, so "12.50" keeps its scale and no digit is lost to a double.
    case 246:
      return {utf8_lossy(bytes)};
    default:
      break;
  }
  if (charset != kMysqlBinaryCharset) return {utf8_lossy(bytes)};
  // With the binary character set these codes stay bytes even when they would read as text.
  // Others, such as a DATE (10), become text if their bytes are valid UTF-8.
  const bool binary_string = type == 15 || (type >= 249 && type <= 254);
  if (!binary_string && is_valid_utf8(bytes)) return {std::string(bytes)};
  return {DatabaseBytes{std::string(bytes)}};
}

}  // namespace nuvra::domain::connectors::database
