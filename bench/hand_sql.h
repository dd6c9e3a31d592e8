// Statements issued by hand for benchmark floors: one statement on a connection's statement
// cache, its values bound by position, stepped to its end with every column of every row read
// once, as a caller that uses the rows would. A failure aborts: a floor that skipped a
// statement would time less than the work.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "storage/sqlite.h"

namespace hand_sql {

using Value = std::variant<std::monostate, std::int64_t, std::string>;

struct Stepped {
  std::string first;            // the first column of the last row, as text
  std::int64_t first_int = -1;  // and the first two as integers
  std::int64_t second_int = -1;
  int rows = 0;
  int changes = 0;
};

// Binds the values from parameter 1 on; the next free parameter's index. Texts are copied
// unless the caller keeps them alive while the statement runs (SQLITE_STATIC).
template <class Values>
int bind_values(sqlite3_stmt* h, const Values& values,
                sqlite3_destructor_type texts = SQLITE_TRANSIENT) {
  int at = 1;
  for (const Value& v : values) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      sqlite3_bind_int64(h, at, *i);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(h, at, t->data(), static_cast<int>(t->size()), texts);
    } else {
      sqlite3_bind_null(h, at);
    }
    ++at;
  }
  return at;
}

inline Stepped step(nuvra::storage::Connection& c, const std::string& sql,
                    std::initializer_list<Value> values) {
  auto st = c.prepare(sql);
  if (!st) std::abort();
  sqlite3_stmt* h = st->handle();
  bind_values(h, values);
  Stepped out;
  int rc;
  while ((rc = sqlite3_step(h)) == SQLITE_ROW) {
    std::size_t bytes = 0;
    for (int i = 0; i < sqlite3_column_count(h); ++i)
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(h, i));
    benchmark::DoNotOptimize(bytes);
    const auto* text = sqlite3_column_text(h, 0);
    out.first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    out.first_int = sqlite3_column_int64(h, 0);
    out.second_int = sqlite3_column_count(h) > 1 ? sqlite3_column_int64(h, 1) : -1;
    ++out.rows;
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", sqlite3_errmsg(c.handle()), sql.c_str());
    std::abort();
  }
  out.changes = sqlite3_changes(c.handle());
  return out;
}

}  // namespace hand_sql
