// Collecting the source package of a 10,000-file tree (with ignored folders) against what git
// itself lists of it, `git ls-files -co --exclude-standard`, side by side in the same run.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/app_capsules/source_package.h"
#include "paired.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace ac = nuvra::domain::app_capsules;

// Runs git in root and reports success only if the process could be started and exited with status
// zero. *out is written on that path alone, so a caller's string is untouched after a failure.
bool git(const fs::path& root, std::vector<std::string> args, std::string* out = nullptr) {
  nuvra::platform::SpawnRequest request;
  request.program = "git";
  request.args = std::move(args);
  request.cwd = root;
  request.env["GIT_CONFIG_NOSYSTEM"] = "1";
  auto run = nuvra::platform::run_captured(request, std::nullopt);
  if (!run || !run->status.success()) return false;
  if (out) *out = run->out;
  return true;
}

// 10,000 kept files in 100 folders, plus ignored build output and logs.
const fs::path& tree() {
  // Both statics are set on the first call, so the files are written once per process and later
  // calls only hand back the path.
  static nuvra_bench::BenchDir dir("app-capsule-package-bench");
  static const bool made = [] {
    const fs::path& root = dir.path();
    // dist/ keeps out the 500 files written below and *.log keeps out one debug.log per folder.
    // The .gitignore itself matches neither pattern and stays in.
    std::ofstream(root / ".gitignore") << "dist/\n*.log\n";
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = root / fmt::format("src/mod{}", d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(folder / fmt::format("file{}.ts", f)) << "export const x = 1;\n";
      }
      std::ofstream(folder / "debug.log") << "log\n";
    }
    fs::create_directories(root / "dist");
    for (int f = 0; f < 500; ++f) std::ofstream(root / fmt::format("dist/out{}.js", f)) << "x";
    // Nothing is ever added to the index, so the -o half of ls-files supplies the whole list.
    // Without the repository that command would fail.
    return git(root, {"init", "-q"});
  }();
  if (!made) std::abort();
  return dir.path();
}

bool package() {
  auto got =
      ac::collect_app_source_package(tree(), ac::kStandardSourcePackageLimits, ".vercelignore");
  // 100 folders of 100 files make 10,000, and .gitignore makes one more. A collection that let in
  // the logs would count 10,101 and fail here.
  return got && got->files.size() == 10'001;
}

bool git_baseline() {
  std::string files;
  return git(tree(), {"ls-files", "-co", "--exclude-standard"}, &files) && !files.empty();
}

void BM_Package10000Files(benchmark::State& state) {
  for (auto _ : state) {
    if (!package()) {
      state.SkipWithError("package failed");
      break;
    }
  }
}
BENCHMARK(BM_Package10000Files)->UseRealTime();

void BM_GitLsFilesOthers(benchmark::State& state) {
  bench_paired::time_checked(state, git_baseline);
}
BENCHMARK(BM_GitLsFilesOthers)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // This first call also builds the tree, so that cost falls before the timed runs.
  if (!package()) {
    std::fprintf(stderr, "the source package of the bench tree failed\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Set by either side in any round. The |= operator does not short-circuit, so both sides keep
  // doing their full work after a failure, which then shows in the exit code.
  bool failed = false;
  bench_bare::print_overhead(
      "source package of 10,000 files vs git ls-files -co --exclude-standard",
      bench_paired::paired_ratio([&] { failed |= !package(); }, [&] { failed |= !git_baseline(); },
                                 11, std::chrono::milliseconds(300)));
  return failed ? 1 : 0;
}
