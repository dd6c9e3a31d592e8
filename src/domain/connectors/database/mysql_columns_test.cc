// Type labels by protocol code, the column list kept in order after what was there, and the
// cell each delivered value becomes.
#include "domain/connectors/database/mysql_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include <boost/json/serialize.hpp>

namespace nuvra::domain::connectors::database {
namespace {

TEST(MysqlColumns, LabelsByCode) {
  // Codes that share a label (0 and 246, 7 and 17) are listed separately because each has its own
  // case in the switch. 20, 242 and 244 have none and check the default.
  const std::pair<int, std::string_view> cases[] = {
      {0, "decimal"}, {1, "tinyint"}, {2, "smallint"},   {3, "int"},       {4, "float"},
      {5, "double"},  {6, "null"},    {7, "timestamp"},  {8, "bigint"},    {9, "mediumint"},
      {10, "date"},   {11, "time"},   {12, "datetime"},  {13, "year"},     {14, "date"},
      {15, "text"},   {16, "bit"},    {17, "timestamp"}, {18, "datetime"}, {19, "time"},
      {20, "text"},   {242, "text"},  {244, "text"},     {245, "json"},    {246, "decimal"},
      {247, "enum"},  {248, "set"},   {249, "blob"},     {250, "blob"},    {251, "blob"},
      {252, "blob"},  {253, "text"},  {254, "text"},     {255, "geometry"}};
  // The code is held as an int so that a failure prints a number; a std::uint8_t would be streamed
  // as a character.
  for (const auto& [code, label] : cases)
    EXPECT_EQ(mysql_column_type_label(static_cast<std::uint8_t>(code)), label) << code;
}

TEST(MysqlColumns, AppendsInOrder) {
  std::vector<std::pair<std::string, std::string>> out{{"kept", "int"}};
  // An empty column list must leave the earlier entry alone.
  describe_mysql_columns({}, out);
  EXPECT_EQ(out.size(), 1u);
  // The two "id" columns and the spaces around "Name" check that names are neither merged nor
  // trimmed; the labels differ because 3 is int and 8 is bigint.
  describe_mysql_columns({{"id", 3}, {"id", 8}, {" Name ", 253}}, out);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"kept", "int"}, {"id", "int"}, {"id", "bigint"}, {" Name ", "text"}};
  EXPECT_EQ(out, expected);
}

// What a cell shows of one delivered value: kind and content.
std::string shown(const DatabaseValue& cell) {
  // The kind is put in front of the content so that cells with equal content but different types
  // compare unequal: "text abc" is not "bytes abc".
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return "text " + v;
        if constexpr (std::is_same_v<V, DatabaseBytes>) return "bytes " + v.bytes;
        // Serializing gives compact JSON, so the expected string must have no spaces between
        // tokens.
        if constexpr (std::is_same_v<V, DatabaseJson>) return "json " + boost::json::serialize(v.value);
        if constexpr (std::is_same_v<V, DatabaseUnsupported>) return "unsupported " + v.type_name;
        if constexpr (std::is_same_v<V, std::int64_t>) return "i64 " + std::to_string(v);
        if constexpr (std::is_same_v<V, std::uint64_t>) return "u64 " + std::to_string(v);
        // std::to_string writes six decimals, hence "1.500000" for 1.5.
        if constexpr (std::is_same_v<V, double>) return "f64 " + std::to_string(v);
        // Reached by an alternative not named above, such as a null cell, so an unexpected kind
        // shows up as a mismatch instead of a compile error.
        return "other";
      },
      cell.v);
}

TEST(MysqlColumns, ValuesBecomeCellsByTypeAndCharacterSet) {
  // The conversion compares the character set with the binary one alone, so what matters about 45
  // here is that it is not 63.
  constexpr unsigned kUtf8 = 45;
  // Several rows differ in one input to pin down one rule. "abc" with type 253 is bytes under the
  // binary set and text under the other; the byte ff becomes a replacement character as text, but
  // is kept as it is for type 247 with the binary set.
  const struct {
    std::string bytes;
    std::uint8_t type;
    unsigned charset;
    bool is_unsigned;
    std::string cell;
  } cases[] = {
      {"2024-03-05 00:00:00", 12, kMysqlBinaryCharset, false, "text 2024-03-05T00:00:00"},
      {"2024-03-05 00:00:00.000", 12, kMysqlBinaryCharset, false, "text 2024-03-05T00:00:00"},
      {"2024-03-05 00:00:00.000005", 12, kMysqlBinaryCharset, false,
       "text 2024-03-05T00:00:00.000005"},
      {"2024-03-05 10:11:12.5", 7, kMysqlBinaryCharset, false, "text 2024-03-05T10:11:12.500000"},
      {"2024-03-05", 10, kMysqlBinaryCharset, false, "text 2024-03-05"},
      {"-26:00:00", 11, kMysqlBinaryCharset, false, "text -26:00:00"},
      {"01:02:03.000000", 11, kMysqlBinaryCharset, false, "text 01:02:03"},
      {"01:02:03.12", 11, kMysqlBinaryCharset, false, "text 01:02:03.120000"},
      {"-7", 8, kMysqlBinaryCharset, false, "i64 -7"},
      {"18446744073709551615", 8, kMysqlBinaryCharset, true, "u64 18446744073709551615"},
      {"1.5", 5, kMysqlBinaryCharset, false, "f64 1.500000"},
      {"12.50", 246, kMysqlBinaryCharset, false, "text 12.50"},
      {"abc", 253, kMysqlBinaryCharset, false, "bytes abc"},  // VARBINARY stays bytes
      {"abc", 252, kMysqlBinaryCharset, false, "bytes abc"},
      {"abc", 15, kMysqlBinaryCharset, false, "bytes abc"},
      {"a\xff", 253, kUtf8, false, "text a\xEF\xBF\xBD"},
      {"abc", 253, kUtf8, false, "text abc"},
      {"\x01", 16, kMysqlBinaryCharset, false, "bytes \x01"},
      {R"({"b":[1]})", 245, kUtf8, false, R"(json {"b":[1]})"},
      {"{not json", 245, kUtf8, false, "text {not json"},
      {"\x01\x02", 255, kMysqlBinaryCharset, false, "unsupported geometry"},
      {"e1", 247, kUtf8, false, "text e1"},
      {"\xff", 247, kMysqlBinaryCharset, false, "bytes \xff"},
  };
  for (const auto& c : cases) {
    // The bytes and the type number are added to the message because all rows share this one
    // assertion.
    EXPECT_EQ(shown(convert_mysql_value(c.bytes, c.type, c.charset, c.is_unsigned)), c.cell)
        << c.bytes << " type " << int(c.type);
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
