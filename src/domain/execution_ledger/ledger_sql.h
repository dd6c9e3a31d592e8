// Small statement helpers shared by the ledger's .cc files: optional binds and columns, and
// database errors under an operation's prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

// Declares `var` from a Result, returning its error from the enclosing function.
#define LEDGER_LET(var, expr)                                   \
  auto var##_result_ = (expr);                                  \
  if (!var##_result_) {                                         \
    return ::std::unexpected(std::move(var##_result_).error()); \
  }                                                             \
  auto var = std::move(*var##_result_)

namespace nuvra::domain::execution_ledger::sql {

inline Status bind_opt(storage::Statement& st, int index, const std::optional<std::string>& v) {
  return v ? st.bind_text(index, *v) : st.bind_null(index);
}

inline std::optional<std::string> opt_text(const storage::Statement& st, int index) {
  if (st.column_is_null(index)) return std::nullopt;
  return st.column_text(index);
}

inline std::optional<std::int64_t> opt_int(const storage::Statement& st, int index) {
  if (st.column_is_null(index)) return std::nullopt;
  return st.column_int64(index);
}

// The error's text under "<prefix>".
inline Error prefixed(std::string_view prefix, const Error& e) { return e.with_prefix(prefix); }

// Runs a statement that yields one integer (an EXISTS or a COUNT) with `run_id` as ?1.
Result<std::int64_t> query_int(storage::Connection& c, std::string_view text,
                               std::string_view run_id);

}  // namespace nuvra::domain::execution_ledger::sql
