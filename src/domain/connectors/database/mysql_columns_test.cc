// Type labels by protocol code, and the column list kept in order after what was there.
#include "domain/connectors/database/mysql_columns.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::database {
namespace {

TEST(MysqlColumns, LabelsByCode) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "decimal"}, {1, "tinyint"}, {2, "smallint"},   {3, "int"},       {4, "float"},
      {5, "double"},  {6, "null"},    {7, "timestamp"},  {8, "bigint"},    {9, "mediumint"},
      {10, "date"},   {11, "time"},   {12, "datetime"},  {13, "year"},     {14, "date"},
      {15, "text"},   {16, "bit"},    {17, "timestamp"}, {18, "datetime"}, {19, "time"},
      {20, "text"},   {242, "text"},  {244, "text"},     {245, "json"},    {246, "decimal"},
      {247, "enum"},  {248, "set"},   {249, "blob"},     {250, "blob"},    {251, "blob"},
      {252, "blob"},  {253, "text"},  {254, "text"},     {255, "geometry"}};
  for (const auto& [code, label] : cases)
    EXPECT_EQ(mysql_column_type_label(static_cast<std::uint8_t>(code)), label) << code;
}

TEST(MysqlColumns, AppendsInOrder) {
  std::vector<std::pair<std::string, std::string>> out{{"kept", "int"}};
  describe_mysql_columns({}, out);
  EXPECT_EQ(out.size(), 1u);
  describe_mysql_columns({{"id", 3}, {"id", 8}, {" Name ", 253}}, out);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"kept", "int"}, {"id", "int"}, {"id", "bigint"}, {" Name ", "text"}};
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
