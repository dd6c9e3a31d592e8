// operations_get_system_mode through the real command table and handler frame (1,000 calls an
// iteration) against reading and parsing the same file by hand as often. The command reads
// the file on every call, so the two should stay within a small factor of each other.
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/operations/system_mode.h"
#include "testing/commands/command_harness.h"

namespace {

constexpr int kCalls = 1000;

struct ModeFile {
  ModeFile() : dir("nuvra-system-mode-bench") {
    ::setenv("NUVRA_DATA_DIR", dir.path().c_str(), 1);
    path = nuvra::domain::operations::operations_system_mode_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << R"({"readOnly":true,"reason":"maintenance","updatedAt":"2026-12-29T10:00:00Z"})";
  }
  nuvra_bench::BenchDir dir;
  std::filesystem::path path;
};

void BM_GetSystemModeCommand(benchmark::State& state) {
  ModeFile file;
  nuvra::testing::CommandHarness harness;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto answer = harness.call("operations_get_system_mode");
      benchmark::DoNotOptimize(answer.json);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_GetSystemModeCommand)->Unit(benchmark::kMillisecond);

// The baseline: open, read, parse, take the flag.
void BM_SystemModeFileByHand(benchmark::State& state) {
  ModeFile file;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      std::ifstream in(file.path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      boost::json::value v = boost::json::parse(text);
      benchmark::DoNotOptimize(v.as_object().at("readOnly").as_bool());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_SystemModeFileByHand)->Unit(benchmark::kMillisecond);

}  // namespace
