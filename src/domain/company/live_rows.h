// The filtered newest-first listing the governance stores share: the tenant's rows without an
// archive time, each non-blank filter bound as given, at most the limit (50 when none, at
// least 1), failures named by the row kind; and the insert and the read by id they share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/row_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/text.h"

namespace nuvra::domain::company {

// Column names are constants of the callers, never outside input.
using LiveRowFilter = std::pair<std::string_view, const std::optional<std::string>*>;

// How a table's listing differs: audit events have no archive time, are ordered by occurrence
// and come 20 at a time.
struct LiveRowListing {
  bool live_only = true;
  std::string_view order_column = "updated_at";
  std::uint32_t default_limit = 50;
};

template <class Row>
Result<std::vector<Row>> list_live_rows(storage::Connection& connection,
                                        const storage::RowTable<Row>& rows,
                                        std::string_view tenant_id,
                                        std::initializer_list<LiveRowFilter> filters,
                                        std::optional<std::uint32_t> limit, std::string_view what,
                                        LiveRowListing listing = {}) {
  std::string sql = fmt::format("SELECT * FROM {} WHERE tenant_id = ?1{}", rows.table(),
                                listing.live_only ? " AND archived_at IS NULL" : "");
  std::vector<std::string> binds;
  for (const auto& [column, value] : filters) {
    if (!*value || is_blank(**value)) continue;
    binds.push_back(**value);
    sql += fmt::format(" AND {} = ?{}", column, binds.size() + 1);
  }
  sql += fmt::format(" ORDER BY {} DESC LIMIT ?{}", listing.order_column, binds.size() + 2);
  auto s = connection.prepare(sql);
  if (!s) return fail("Failed to prepare {} query: {}", what, s.error());
  NUVRA_TRY(s->bind_text(1, tenant_id));
  for (std::size_t i = 0; i < binds.size(); ++i) {
    NUVRA_TRY(s->bind_text(static_cast<int>(i + 2), binds[i]));
  }
  NUVRA_TRY(s->bind_int64(static_cast<int>(binds.size() + 2),
                          limit ? std::max<std::uint32_t>(*limit, 1) : listing.default_limit));
  std::vector<Row> out;
  while (true) {
    auto step = s->step();
    if (!step) return fail("Failed to query {}: {}", what, step.error());
    if (*step != storage::StepResult::kRow) break;
    auto row = rows.read_named(*s);
    if (!row) return fail("Failed to read {}: {}", what, row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// The list commands filter by each value trimmed, while the stores bind what they are given:
// trims each of the query's filter texts in place.
inline void trim_list_filters(std::initializer_list<std::optional<std::string>*> filters) {
  for (std::optional<std::string>* filter : filters) {
    if (*filter) **filter = std::string(trim(**filter));
  }
}

// Inserts every column of the row; a failure is `failure` followed by the cause.
template <class Row>
Status insert_live_row(storage::Connection& connection, const storage::RowTable<Row>& rows,
                       const Row& row, std::string_view failure) {
  Status inserted = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare(rows.insert_sql()));
    NUVRA_TRY(rows.bind(s, row));
    return s.run();
  }();
  if (!inserted) return fail(inserted.error().with_prefix(failure));
  return ok();
}

// The row whose id is given; a failure (none found included) is `failure` and the cause.
template <class Row>
Result<Row> read_live_row_by_id(storage::Connection& connection, const storage::RowTable<Row>& rows,
                                std::string_view id, std::string_view failure) {
  auto row = [&]() -> Result<Row> {
    NUVRA_TRY_LET(auto s,
                  connection.prepare(fmt::format("SELECT * FROM {} WHERE id = ?1", rows.table())));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(storage::step_to_row(s));
    return rows.read_named(s);
  }();
  if (!row) return fail(row.error().with_prefix(failure));
  return row;
}

}  // namespace nuvra::domain::company
