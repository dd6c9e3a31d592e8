// The baseline of the storage benchmarks: bare single-row BEGIN IMMEDIATE transactions on a
// database with the foundation's pragmas, and the one way their overhead figures are printed.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>

#include "bench_dir.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace bench_bare {

// A fresh temporary data directory named after `prefix`, set as NUVRA_DATA_DIR before any
// database is opened. It lasts to the program's end and is then removed with what is in it:
// callers keep only the path, often in a static of their own.
inline std::filesystem::path make_bench_data_dir(const char* prefix) {
  static std::deque<nuvra_bench::BenchDir> dirs;
  const nuvra_bench::BenchDir& dir = dirs.emplace_back(prefix);
  setenv("NUVRA_DATA_DIR", dir.path().c_str(), 1);
  return dir.path();
}

// "<folder>/bare.db" with its one table.
inline nuvra::Result<nuvra::storage::Connection> open_bare_database(
    const std::filesystem::path& folder) {
  auto c = nuvra::storage::open_configured_database(folder / "bare.db");
  if (c) (void)c->exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  return c;
}

inline bool bare_transactions(nuvra::storage::Connection& c, int count) {
  for (int i = 0; i < count; ++i) {
    auto tx = nuvra::storage::Transaction::immediate(c);
    auto st = c.prepare("INSERT INTO t (v) VALUES (?1)");
    if (!tx || !st || !st->bind_text(1, "row") || !st->run() || !tx->commit()) return false;
  }
  return true;
}

// Our time over the baseline's: above 1 ours is slower.
inline void print_overhead(const char* label, const bench_paired::PairedRatio& r) {
  std::printf(
      "overhead %-52s %.2fx  (our time / baseline, lower is better; quartiles %.2f..%.2f; "
      "ours %.0f ns, baseline %.0f ns)\n",
      label, 1.0 / r.median, 1.0 / r.high, 1.0 / r.low, r.ours_ns, r.base_ns);
}

}  // namespace bench_bare
