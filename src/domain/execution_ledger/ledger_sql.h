// The one-integer query the ledger's .cc files share; optional binds and columns are
// storage/rows.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger::sql {

// Runs a statement that yields one integer (an EXISTS or a COUNT) with `run_id` as ?1.
Result<std::int64_t> query_int(storage::Connection& c, std::string_view text,
                               std::string_view run_id);

}  // namespace nuvra::domain::execution_ledger::sql
