// Cache store costs: a fresh-hit lookup and a commit of a small entry, each against the baseline
// of opening a configured connection to the same cache.db and running one indexed SELECT.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/app_database.h"
#include "storage/cache_store.h"
#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;
using nuvra::storage::CacheKey;
using nuvra::storage::CacheStore;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "nuvra-cache-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const CacheKey kKey{"catalogs.mcp_market", "mcp-market-v1", "local-default"};
const std::vector<std::string> kTags;
constexpr std::int64_t kNow = 1'700'000'000;

// Baseline: what any index operation pays at least (a new connection and one row read).
void BM_BaselineOpenAndSelect(benchmark::State& state) {
  BenchDir dir;
  auto store = CacheStore::open(dir.path(), "bench");
  if (!store || !(*store)->commit(kKey, std::string(4096, 'x'), kTags, kNow)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto c = nuvra::storage::open_configured_database((*store)->database_path());
    auto s = c->prepare("SELECT blob_name FROM cache_entries WHERE namespace = ?1");
    (void)s->bind_text(1, kKey.ns);
    benchmark::DoNotOptimize(s->step());
  }
}
BENCHMARK(BM_BaselineOpenAndSelect);

void BM_CacheLookupFresh(benchmark::State& state) {
  BenchDir dir;
  auto store = CacheStore::open(dir.path(), "bench");
  std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  if (!store || !(*store)->commit(kKey, payload, kTags, kNow)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto found = (*store)->lookup(kKey, kNow + 1);
    if (!found || found->bytes.size() != payload.size()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CacheLookupFresh)->Arg(4096)->Arg(1 << 20);

void BM_CacheCommit(benchmark::State& state) {
  BenchDir dir;
  auto store = CacheStore::open(dir.path(), "bench");
  std::string payload(4096, 'x');
  if (!store) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!(*store)->commit(kKey, payload, kTags, kNow)) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CacheCommit);

}  // namespace
