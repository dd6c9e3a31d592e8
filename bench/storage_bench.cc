// Storage costs against the raw SQLite C API doing the same work: opening a connection with the
// connection settings (after the first open), and one single-row BEGIN IMMEDIATE transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_dir.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per benchmark, removed at the end.
void check(bool ok, benchmark::State& state, const std::string& what) {
  // Marking the state as skipped does not return from the benchmark, but a range loop over a
  // skipped state runs zero times, so callers need no early exit after a failed setup.
  if (!ok) state.SkipWithError(what.c_str());
}

// The caller owns the returned handle and must close it.
sqlite3* raw_open(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(db, 10000);
  // WAL mode is recorded in the database file, but the other four settings belong to the
  // connection, so each open has to issue them again. The size limit is 64 MiB (64 * 1024 * 1024 =
  // 67108864).
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
               "PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 67108864; "
               "PRAGMA foreign_keys = ON;",
               nullptr, nullptr, nullptr);
  return db;
}

void BM_OpenOpcDatabase(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-storage-bench");
  const fs::path path = dir.path() / "app.db";
  check(bool(nuvra::storage::open_opc_database(path)), state, "first open");
  for (auto _ : state) {
    // Declared inside the loop, so its destruction is timed too, as the explicit close is in the
    // raw benchmark.
    auto db = nuvra::storage::open_opc_database(path);
    if (!db) {
      state.SkipWithError(db.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(db->handle());
  }
}
BENCHMARK(BM_OpenOpcDatabase);

void BM_RawOpenSamePragmas(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-storage-bench");
  const fs::path path = dir.path() / "app.db";
  // Creates the file and switches it to WAL before timing, so the loop measures reopening an
  // existing database.
  sqlite3_close_v2(raw_open(path));
  for (auto _ : state) {
    sqlite3* db = raw_open(path);
    benchmark::DoNotOptimize(db);
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_RawOpenSamePragmas);

constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, v TEXT)";
// The id is left out, so SQLite assigns it: 1 for the first row, then 2, and repeated inserts of
// the same text never collide.
constexpr const char* kInsert = "INSERT INTO rows (v) VALUES (?1)";

void BM_ImmediateTransaction(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-storage-bench");
  auto db = nuvra::storage::open_opc_database(dir.path() / "app.db");
  // A failed open short-circuits before exec, and the skipped loop then never dereferences db.
  check(db && db->exec(kCreate), state, "setup");
  for (auto _ : state) {
    auto tx = nuvra::storage::Transaction::immediate(*db);
    auto insert = db->prepare(kInsert);
    if (!tx || !insert || !insert->bind_text(1, "value") || !insert->run() || !tx->commit()) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
}
BENCHMARK(BM_ImmediateTransaction);

void BM_RawImmediateTransaction(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-storage-bench");
  sqlite3* db = raw_open(dir.path() / "app.db");
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  // Prepared once and reused, as the wrapper's statement cache does.
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  for (auto _ : state) {
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    // 5 is the byte length of "value" without its terminator.
    ok = ok && sqlite3_bind_text(insert, 1, "value", 5, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    // Runs even when a step failed: a statement that has been stepped must be reset before it can
    // be bound again in the next iteration.
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  // The statement goes first, since sqlite3_close_v2 would otherwise keep the connection alive
  // until its last statement is finalized.
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawImmediateTransaction);

}  // namespace
