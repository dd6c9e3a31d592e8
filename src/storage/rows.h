// Row helpers every store shares: optional binds and columns, stepping to the one row of a read
// by key, collecting mapped rows, reading columns by name, and the schema look-ups.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

// The text of a read by key that found nothing.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// Absent binds NULL.
Status bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value);
Status bind_optional_text(Statement& statement, int index,
                          const std::optional<std::string_view>& value);
Status bind_optional_int64(Statement& statement, int index,
                           const std::optional<std::int64_t>& value);

// NULL reads as absent.
std::optional<std::string> optional_text(const Statement& statement, int index);
std::optional<std::int64_t> optional_int64(const Statement& statement, int index);

// Binds the texts as ?1, ?2, ...; a count other than the statement's fails with "Wrong number
// of parameters passed to query. Got <given>, needed <expected>".
Status bind_parameters(Statement& statement, std::initializer_list<std::string_view> values);

// Steps once and fails with kNoRows when there is no row.
Status step_to_row(Statement& statement);

// Steps `statement` to its end and maps each row; a failed step reads "<query_error><cause>",
// a row that does not map "<read_error><cause>".
template <class Map>
auto collect_rows(Statement& statement, Map map, std::string_view query_error,
                  std::string_view read_error)
    -> Result<std::vector<typename std::invoke_result_t<Map, Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Map, Statement&>::value_type> rows;
  while (true) {
    auto step = statement.step();
    if (!step) return fail("{}{}", query_error, step.error());
    if (*step != StepResult::kRow) break;
    auto row = map(statement);
    if (!row) return fail("{}{}", read_error, row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Reads a stepped row's columns by name, so that "SELECT *" stays valid as columns are added;
// a missing column fails the row.
// Reads the current row of a statement by column name. The names are taken from SQLite once
// per reader, so a reader serves one row: it must not outlive the next step.
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  // The position of the named column: "Invalid column name: <name>" when there is none.
  Result<int> index(std::string_view name) const;

  Result<std::string> text(std::string_view name) const;
  // NULL reads as absent.
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::int64_t> int64(std::string_view name) const;
  // Lenient JSON column: text that does not parse reads as an empty object.
  Result<boost::json::value> json_or_empty_object(std::string_view name) const;
  // Lenient optional JSON column: NULL and text that does not parse both read as absent.
  Result<std::optional<boost::json::value>> optional_json_or_null(std::string_view name) const;

 private:
  const Statement& statement_;
  // SQLite's own column name texts, valid while the statement stays on this row.
  mutable std::vector<std::string_view> names_;
  mutable bool names_read_ = false;
};

// A JSON-holding TEXT column, read as text first: exactly one JSON value (white space around
// it allowed, depth 128). Anything else, the empty text included, is "Conversion error from
// type Text at index: <byte length of the text>, " and the parser's message.
Result<boost::json::value> parse_json_column(std::string text);
// A nullable JSON column: NULL is absent, any text goes through parse_json_column.
Result<std::optional<boost::json::value>> parse_optional_json_column(
    std::optional<std::string> text);
// A JSON array of strings; any other text, valid JSON included, fails as a conversion error.
Result<std::vector<std::string>> parse_string_list_column(std::string text);

// Whether the database has a table of that name (views do not count).
Result<bool> table_exists(Connection& connection, std::string_view table);
// Whether `table` has the column.
Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column);

}  // namespace nuvra::storage
