// A code workspace snapshot of a 1,500-file git repository against what git itself reports
// of it: `git ls-files` plus `git status --porcelain`, run the same way, in the same run.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "commands/code_mode/code_workspace.h"
#include "paired.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace cm = nuvra::commands::code_mode;

// Builds a git repository once in a temporary directory, then times the workspace snapshot against
// two git commands on that same tree. The helper here runs one git command in a given folder and
// reports success only for a clean exit, filling the optional output only then. Both sides return
// a bool, which lets the benchmarks and the paired comparison notice a failure instead of timing
// it.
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

// 1,500 files in 30 folders, committed; 20 of them changed and 10 new ones left untracked.
const fs::path& repository() {
  static nuvra_bench::BenchDir dir("code-workspace-bench");
  // The static initializer runs the setup a single time, however often the path is asked for; a
  // failure aborts at the first call.
  static const bool made = [] {
    const fs::path& root = dir.path();
    for (int d = 0; d < 30; ++d) {
      fs::create_directories(root / fmt::format("src/mod{}", d));
      for (int f = 0; f < 50; ++f) {
        // Every file has distinct content: folder 2, file 7 defines f2_7 returning 7.
        std::ofstream(root / fmt::format("src/mod{}/file{}.cc", d, f))
            << fmt::format("// module {} file {}\nint f{}_{}() {{ return {}; }}\n", d, f, d, f, f);
      }
    }
    // The identity is passed on the command line because git refuses to commit without one, and
    // the machine may have none configured.
    bool ok = git(root, {"init", "-q"}) && git(root, {"add", "-A"}) &&
              git(root, {"-c", "user.name=b", "-c", "user.email=b@example.test", "commit", "-q",
                         "-m", "files"});
    // The edits come after the commit, so git sees them as changes to tracked files: file0.cc in
    // mod0 to mod19.
    for (int i = 0; i < 20; ++i) {
      std::ofstream(root / fmt::format("src/mod{}/file0.cc", i), std::ios::app) << "// edit\n";
    }
    for (int i = 0; i < 10; ++i) std::ofstream(root / fmt::format("new{}.txt", i)) << "new\n";
    return ok;
  }();
  if (!made) std::abort();
  return dir.path();
}

bool snapshot() {
  cm::CodeModeListWorkspaceSnapshotInput in;
  in.workspace_root = repository();
  auto got = cm::list_code_workspace_snapshot(in);
  // A lower bound rather than an exact count, so the check holds whether or not the 10 untracked
  // files are listed beside the 1,500 committed ones.
  return got.has_value() && got->files.size() >= 1500;
}

bool git_baseline() {
  std::string files, status;
  return git(repository(), {"ls-files"}, &files) &&
         git(repository(), {"status", "--porcelain"}, &status) && !files.empty();
}

void BM_Snapshot1500Files(benchmark::State& state) {
  for (auto _ : state) {
    if (!snapshot()) {
      state.SkipWithError("snapshot failed");
      // SkipWithError only marks the run as failed; leaving the loop is up to the caller.
      break;
    }
  }
}
BENCHMARK(BM_Snapshot1500Files)->UseRealTime();

void BM_GitLsFilesAndStatus(benchmark::State& state) {
  bench_paired::time_checked(state, git_baseline);
}
BENCHMARK(BM_GitLsFilesAndStatus)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Besides catching a broken setup early, this first call creates the repository, so its cost
  // falls outside every measurement.
  if (!snapshot()) {
    std::fprintf(stderr, "the snapshot of the bench repository failed\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "snapshot of 1,500 files vs git ls-files + status",
      bench_paired::paired_ratio([&] { failed |= !snapshot(); }, [&] { failed |= !git_baseline(); },
                                 15, std::chrono::milliseconds(200)));
  return failed ? 1 : 0;
}
