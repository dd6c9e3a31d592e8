// The app.db steps of the company repository spine (tenants, companies, roles, projects and
// manifest publications), the connection the company stores open, and row-reading helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// The text the stores give for a read by key that found nothing.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// Adds the company steps to the app.db migration list. Idempotent; programs call it through
// wiring::register_all_app_migrations before their first open.
Status register_company_migrations();

// storage::open_app_database.
Result<storage::Connection> open_company_database();

// Steps `statement` to its end and maps each row; a failed step reads "<query_error><cause>",
// a row that does not map "<read_error><cause>".
template <class Map>
auto collect_rows(storage::Statement& statement, Map map, std::string_view query_error,
                  std::string_view read_error)
    -> Result<std::vector<typename std::invoke_result_t<Map, storage::Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Map, storage::Statement&>::value_type> rows;
  while (true) {
    auto step = statement.step();
    if (!step) return fail("{}{}", query_error, step.error());
    if (*step != storage::StepResult::kRow) break;
    auto row = map(statement);
    if (!row) return fail("{}{}", read_error, row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Reads a stepped row's columns by name; a missing column fails the row.
class RowReader {
 public:
  explicit RowReader(const storage::Statement& statement) : statement_(statement) {}

  Result<std::string> text(std::string_view name) const;
  // NULL reads as absent.
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::int64_t> int64(std::string_view name) const;
  // Lenient JSON column: text that does not parse reads as an empty object.
  Result<boost::json::value> json_or_empty_object(std::string_view name) const;

 private:
  Result<int> index(std::string_view name) const;
  const storage::Statement& statement_;
};

// Binds an optional text: absent is NULL.
Status bind_optional_text(storage::Statement& statement, int index,
                          const std::optional<std::string>& value);

// Steps once and fails with kNoRows when there is no row.
Status step_to_row(storage::Statement& statement);

}  // namespace nuvra::domain::company
