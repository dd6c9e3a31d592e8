// Cost of handing work to the runtime: a run_blocking round trip against a thread started and
// joined per job (the baseline), a batch of concurrent blocking jobs, and task spawns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"
#include "utils/blocking.h"
#include "utils/error.h"
#include "utils/runtime.h"

namespace {

using nuvra::Result;
using nuvra::runtime::Runtime;

Runtime& bench_runtime() {
  static Runtime* runtime = [] {
    auto* r = new Runtime();
    r->start();
    return r;
  }();
  return *runtime;
}

// Baseline: what a caller without a pool would do for one piece of blocking work.
void BM_ThreadPerJob(benchmark::State& state) {
  for (auto _ : state) {
    int out = 0;
    std::thread t([&] { out = 42; });
    t.join();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ThreadPerJob)->UseRealTime();

void BM_RunBlockingWait(benchmark::State& state) {
  Runtime& runtime = bench_runtime();
  for (auto _ : state) {
    auto r = nuvra::run_blocking_wait(runtime, "bench", [] { return Result<int>(42); });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunBlockingWait)->UseRealTime();

// Many jobs in flight at once, answered through the callback form.
void BM_RunBlockingBatch(benchmark::State& state) {
  Runtime& runtime = bench_runtime();
  const auto jobs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Shared, so the last count_down may still be inside the latch when wait() returns.
    auto done = std::make_shared<std::latch>(jobs);
    for (int i = 0; i < jobs; ++i) {
      nuvra::run_blocking(
          runtime, "bench", [i] { return Result<int>(i); },
          [done](Result<int> r) {
            benchmark::DoNotOptimize(r);
            done->count_down();
          });
    }
    done->wait();
  }
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_RunBlockingBatch)->Arg(64)->Arg(1024)->UseRealTime();

void BM_SpawnRoundTrip(benchmark::State& state) {
  Runtime& runtime = bench_runtime();
  for (auto _ : state) {
    std::promise<void> ran;
    auto future = ran.get_future();
    runtime.spawn("bench", [ran = std::move(ran)]() mutable { ran.set_value(); });
    future.wait();
  }
}
BENCHMARK(BM_SpawnRoundTrip)->UseRealTime();

// Prints each round trip's time as a ratio of the thread-per-job baseline.
class RatioReporter : public bench_paired::TimingReporter {
 public:
  void Finalize() override {
    TimingReporter::Finalize();
    const double baseline = time("BM_ThreadPerJob/real_time");
    if (baseline <= 0) return;
    for (const char* name : {"BM_RunBlockingWait/real_time", "BM_SpawnRoundTrip/real_time"}) {
      if (time(name) <= 0) continue;
      std::printf("ratio %-30s / BM_ThreadPerJob %.3f  (our time / baseline, lower is better)\n",
                  name, time(name) / baseline);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench_paired::run_with_reporter(argc, argv, reporter);
}
