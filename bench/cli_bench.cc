// `nuvra` as a process: start-up of `nuvra --version` against an empty main linked the same
// way, and 10,000 sequential echo prompts through the worker against a minimal line-echo
// child over the same pipes. The ratios (ours / baseline, in time) are printed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "paired.h"

// Starts programs as child processes and times them by the wall clock, either from launch to exit
// or through a long exchange of prompts over two pipes. Both contenders go through the same launch
// and prompt code, so the program path and arguments are what differs between them. After the runs
// the reporter looks up the recorded times by benchmark name and prints ours divided by the
// baseline.
extern char** environ;

namespace {

// A negative descriptor leaves that stream inherited from this process. The caller must reap the
// returned pid.
pid_t spawn(const std::vector<std::string>& argv_text, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  // posix_spawn wants mutable char pointers and a closing null, so the pointers refer to this
  // copy, which must outlive the call. The program is not searched for in PATH, so the first
  // argument has to be a path.
  std::vector<std::string> copy = argv_text;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

void run_to_end(const std::vector<std::string>& argv) {
  static const int devnull = open("/dev/null", O_RDWR);
  wait_for(spawn(argv, devnull, devnull));
}

void BM_NuvraVersionStartup(benchmark::State& state) {
  for (auto _ : state) run_to_end({NUVRA_CLI_PATH, "--version"});
}
// Real time is needed because the work happens in the child, which this process's own CPU time
// would not show.
BENCHMARK(BM_NuvraVersionStartup)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EmptyMainStartup(benchmark::State& state) {
  for (auto _ : state) run_to_end({NUVRA_EMPTY_MAIN_PATH});
}
BENCHMARK(BM_EmptyMainStartup)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Sends `prompts` prompt lines one at a time, each after the two reply lines of the last.
void sequential_prompts(const std::vector<std::string>& argv, int prompts) {
  int to_child[2], from_child[2];
  // Close-on-exec, so the child holds no copy of the ends that signal its end of input.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = spawn(argv, to_child[0], from_child[1]);
  // The parent drops the child's ends; while it held the write end of the reply pipe, a child that
  // died would never show up as end of input below.
  close(to_child[0]);
  close(from_child[1]);
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"bench","_meta":{"nuvraRunEnvelope":{"run":{"runId":"r"}}},"prompt":[{"type":"text","text":"hello"}]}})"
      "\n";
  std::string buffer;
  char chunk[8192];
  for (int i = 0; i < prompts; ++i) {
    if (write(to_child[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
    int newlines = 0;
    // A read may return half a line or both lines at once, so newlines are counted rather than
    // reads. Sending nothing until two have arrived keeps the exchange strictly sequential.
    while (newlines < 2) {
      const ssize_t n = read(from_child[0], chunk, sizeof chunk);
      if (n <= 0) std::abort();
      for (ssize_t k = 0; k < n; ++k) newlines += chunk[k] == '\n';
    }
  }
  // Closing the pipe tells the child its input is over. Its output is drained before waiting,
  // since a child blocked on a full pipe would never exit.
  close(to_child[1]);
  while (read(from_child[0], chunk, sizeof chunk) > 0) {
  }
  close(from_child[0]);
  wait_for(pid);
}

constexpr int kPrompts = 10000;

void BM_EchoWorker10kPrompts(benchmark::State& state) {
  for (auto _ : state) {
    sequential_prompts({NUVRA_CLI_PATH, "runtime", "serve", "--protocol", "acp", "--stdio"},
                       kPrompts);
  }
}
BENCHMARK(BM_EchoWorker10kPrompts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LineEchoChild10kPrompts(benchmark::State& state) {
  for (auto _ : state) sequential_prompts({NUVRA_LINE_ECHO_PATH}, kPrompts);
}
BENCHMARK(BM_LineEchoChild10kPrompts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

class RatioReporter : public bench_paired::TimingReporter {
 public:
  void Finalize() override {
    TimingReporter::Finalize();
    // These names must match the registrations exactly: UseRealTime adds the real_time suffix and
    // Iterations(5) adds iterations:5, so changing either there means changing it here.
    print("BM_NuvraVersionStartup/real_time", "BM_EmptyMainStartup/real_time", 1.5);
    print("BM_EchoWorker10kPrompts/iterations:5/real_time",
          "BM_LineEchoChild10kPrompts/iterations:5/real_time", 3.0);
  }

 private:
  void print(const std::string& ours, const std::string& base, double goal) {
    // Without a positive time for both sides there is no ratio, so nothing is printed. With 3 ms
    // against 2 ms the line shows 1.50; the goal is only printed and does not affect the exit
    // status.
    if (time(ours) <= 0 || time(base) <= 0) return;
    std::printf("ratio %-48s / %s %.2f  (our time / baseline, lower is better; goal <= %.1f)\n",
                ours.c_str(), base.c_str(), time(ours) / time(base), goal);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench_paired::run_with_reporter(argc, argv, reporter);
}
