// Cache store costs: a fresh-hit lookup and a commit of a small entry, each against the baseline
// of opening a configured connection to the same cache.db and running one indexed SELECT.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/cache_store.h"
#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;
using nuvra::storage::CacheKey;
using nuvra::storage::CacheStore;

// One key serves all benchmarks here. They don't see each other's entries, because each opens its
// store in a folder of its own.
const CacheKey kKey{"catalogs.mcp_market", "mcp-market-v1", "local-default"};
const std::vector<std::string> kTags;
// A fixed time instead of the clock: entries are committed at 1,700,000,000 and looked up at
// 1,700,000,001, so their age is the same in every run.
constexpr std::int64_t kNow = 1'700'000'000;

// Baseline: what any index operation pays at least (a connection and one row read).
void open_and_select(const fs::path& database) {
  // Connection and statement are made anew in each call, so their cost is part of the baseline.
  auto c = nuvra::storage::open_configured_database(database);
  auto s = c->prepare("SELECT blob_name FROM cache_entries WHERE namespace = ?1");
  (void)s->bind_text(1, kKey.ns);
  benchmark::DoNotOptimize(s->step());
}

void BM_BaselineOpenAndSelect(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-cache-bench");
  auto store = CacheStore::open(dir.path(), "bench");
  // The entry is committed before the loop so that the baseline's SELECT has a row to find.
  if (!store || !(*store)->commit(kKey, std::string(4096, 'x'), kTags, kNow)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) open_and_select((*store)->database_path());
}
BENCHMARK(BM_BaselineOpenAndSelect);

void BM_CacheLookupFresh(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-cache-bench");
  auto store = CacheStore::open(dir.path(), "bench");
  std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  if (!store || !(*store)->commit(kKey, payload, kTags, kNow)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto found = (*store)->lookup(kKey, kNow + 1);
    // A hit has to return as many bytes as were committed; the contents are not compared.
    if (!found || found->bytes.size() != payload.size()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  // Lets the report show throughput as well: 4096 or 1,048,576 payload bytes for each iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CacheLookupFresh)->Arg(4096)->Arg(1 << 20);

void BM_CacheCommit(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-cache-bench");
  auto store = CacheStore::open(dir.path(), "bench");
  std::string payload(4096, 'x');
  if (!store) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    // The key stays the same, so every commit after the first successful one meets an existing
    // entry.
    if (!(*store)->commit(kKey, payload, kTags, kNow)) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CacheCommit);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-cache-bench");
  auto store = CacheStore::open(dir.path(), "bench");
  const std::string payload(4096, 'x');
  if (!store || !(*store)->commit(kKey, payload, kTags, kNow)) return 1;
  bool failed = false;
  // A miss or a wrong size is remembered in `failed` and turns the exit code to 1 after the figure
  // is printed. The size is read only when the lookup succeeded.
  auto hit = [&] {
    auto found = (*store)->lookup(kKey, kNow + 1);
    failed |= !found || found->bytes.size() != payload.size();
  };
  // Both sides work on the same database file, so they differ in the work done and not in the
  // data.
  auto r = bench_paired::paired_ratio(hit, [&] { open_and_select((*store)->database_path()); });
  bench_bare::print_overhead("cache fresh hit (4 KiB) vs open + one SELECT", r);
  return failed ? 1 : 0;
}
