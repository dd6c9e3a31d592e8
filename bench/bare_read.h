// The baseline of the read-out benchmarks: one bare SQLite read of a statement's rows, every
// column touched once, on a fresh read-only connection to app.db.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>

#include "storage_plane/roots.h"

namespace nuvra_bench {

inline void bare_read(const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(nuvra::storage_plane::app_db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace nuvra_bench
