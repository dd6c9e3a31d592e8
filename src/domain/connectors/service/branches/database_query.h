// Read-only work on a PostgreSQL connection: one statement in a read-only transaction that is
// rolled back, and the listing of tables and columns. Both stop at a deadline; a statement
// still running then is cancelled on the server before the call returns.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/service/branches/database_settings.h"

namespace nuvra::domain::connectors::service::branches {

struct DatabaseOutput {
  boost::json::value output;
  boost::json::value detail;
};

struct DatabaseFailure {
  std::string text;
  bool timed_out = false;
};

using DatabaseOutcome = std::expected<DatabaseOutput, DatabaseFailure>;
using Deadline = std::chrono::steady_clock::time_point;

DatabaseOutcome run_database_query(const DatabaseSettings& settings,
                                   const boost::json::value& input,
                                   const std::optional<std::string>& session_id,
                                   const std::optional<std::string>& run_id, Deadline deadline);

DatabaseOutcome run_database_schema_read(const DatabaseSettings& settings,
                                         const boost::json::value& input, Deadline deadline);

// The tables a statement names after FROM and JOIN, lower-cased, sorted, once each.
std::vector<std::string> statement_tables(std::string_view sql);

}  // namespace nuvra::domain::connectors::service::branches
