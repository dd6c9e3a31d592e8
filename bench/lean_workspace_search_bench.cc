// The workspace search over 20,000 files against ripgrep run by hand with the same pattern and
// ignore rules: our walk is ripgrep's listing, the matching is ours, so the gap is the price of
// matching in-process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_dir.h"
#include "commands/lean_workspace_search/lean_workspace_search.h"
#include "platform/process.h"

namespace {

namespace lws = nuvra::commands::lean_workspace_search;
namespace fs = std::filesystem;

// 20,000 small source files in 200 folders, an ignored build folder and node_modules; one line
// in fifty holds the needle.
const fs::path& tree() {
  static nuvra_bench::BenchDir dir("lean-search");
  static const bool made = [] {
    const fs::path root = dir.path();
    std::ofstream(root / ".gitignore") << "build/\n";
    for (const char* skipped : {"build", "node_modules"}) {
      fs::create_directories(root / skipped);
      std::ofstream(root / skipped / "x.txt") << "needle\n";
    }
    for (int d = 0; d < 200; ++d) {
      const fs::path folder = root / ("pkg" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(folder / ("file" + std::to_string(f) + ".cc"));
        for (int line = 0; line < 40; ++line) {
          out << ((d * 100 + f + line) % 50 == 0 ? "int needle_value = 1;\n"
                                                 : "int other_value = 2; // filler text\n");
        }
      }
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

void BM_LeanWorkspaceSearch(benchmark::State& state) {
  lws::LeanWorkspaceSearchInput input;
  input.workspace_root = tree().string();
  input.pattern = "needle_[a-z]+";
  input.limit = 5000;
  for (auto _ : state) {
    auto out = lws::lean_workspace_search(input);
    if (!out || out->hits.empty()) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LeanWorkspaceSearch)->Unit(benchmark::kMillisecond);

// The baseline: ripgrep itself searching with the same rules, its output read whole.
void BM_RipgrepByHand(benchmark::State& state) {
  nuvra::platform::SpawnRequest request;
  request.program = "rg";
  request.args = {"--no-config",   "--no-require-git", "--sort",        "path",
                  "--line-number", "--glob",           "!node_modules", "--glob",
                  "!.git",         "needle_[a-z]+",    tree().string()};
  request.cwd = tree();
  for (auto _ : state) {
    auto run = nuvra::platform::run_captured(request, std::nullopt);
    if (!run || run->out.empty()) state.SkipWithError("rg failed");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_RipgrepByHand)->Unit(benchmark::kMillisecond);

}  // namespace
