// 16 MiB through a project terminal (the default shell, told to exec `cat` of a file) to its
// output events, against the same shell and line in a bare forkpty child whose bytes are read
// into a ring by hand, in the same run.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/shared_helpers/project_terminals.h"
#include "paired.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
namespace pt = nuvra::domain::shared_helpers;

constexpr std::size_t kBytes = 16u << 20;

const fs::path& data_file() {
  static nuvra_bench::BenchDir dir("project-terminal-bench");
  static const fs::path file = [] {
    const fs::path f = dir.path() / "data.txt";
    std::ofstream out(f, std::ios::binary);
    // Lines of 63 characters and a line feed: the terminal turns each feed into two bytes.
    const std::string line = std::string(63, 'x') + "\n";
    for (std::size_t n = 0; n < kBytes; n += line.size()) out << line;
    return f;
  }();
  return file;
}

// Ours: a project terminal whose shell execs cat; done when the exit event comes.
bool through_terminal() {
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t bytes = 0;
    bool exited = false;
  };
  auto seen = std::make_shared<Seen>();
  static std::atomic<int> counter{0};
  const std::string session = "bench-" + std::to_string(counter++);
  auto opened = pt::start_project_terminal(
      pt::ProjectTerminalStart{.session_id = session, .project_root = data_file().parent_path()},
      [seen](std::string_view event, std::string payload) {
        std::lock_guard lock(seen->mutex);
        if (event == "project-terminal:exit") {
          seen->exited = true;
          seen->cv.notify_all();
          return;
        }
        // The decoded size of the chunk's base64, as the page would decode it.
        const auto at = payload.find("\"data\":\"");
        const auto end = payload.find('"', at + 8);
        const std::size_t len = end - at - 8;
        std::size_t pad = 0;
        if (len >= 1 && payload[end - 1] == '=') ++pad;
        if (len >= 2 && payload[end - 2] == '=') ++pad;
        seen->bytes += len / 4 * 3 - pad;
      },
      nullptr);
  if (!opened) return false;
  if (!pt::write_project_terminal(session, opened->terminal_id,
                                  "exec cat " + data_file().string() + "\n")) {
    return false;
  }
  std::unique_lock lock(seen->mutex);
  seen->cv.wait(lock, [&] { return seen->exited; });
  return seen->bytes >= kBytes;
}

// The baseline: forkpty of the same shell, the same line typed into it, and the parent
// reading into a 256 KiB ring by hand.
bool bare_forkpty() {
  int master = -1;
  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  const std::string shell = pt::default_terminal_shell().string();
  const std::string line = "exec cat " + data_file().string() + "\n";
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return false;
  if (pid == 0) {
    ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::vector<char> ring(pt::kProjectTerminalRingBytes);
  std::vector<char> buffer(16384);
  std::size_t total = 0;
  std::size_t head = 0;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      const std::size_t part = std::min<std::size_t>(n - i, ring.size() - head);
      std::memcpy(ring.data() + head, buffer.data() + i, part);
      head = (head + part) % ring.size();
      i += static_cast<ssize_t>(part);
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total >= kBytes;
}

void BM_TerminalEvents16MiB(benchmark::State& state) {
  bench_paired::time_checked(state, through_terminal);
}
BENCHMARK(BM_TerminalEvents16MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareForkpty16MiB(benchmark::State& state) {
  bench_paired::time_checked(state, bare_forkpty);
}
BENCHMARK(BM_BareForkpty16MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!through_terminal() || !bare_forkpty()) {
    std::fprintf(stderr, "16 MiB did not come through\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "16 MiB through a project terminal vs bare forkpty",
      // A second each side: one call of each a round.
      bench_paired::paired_ratio_each([&] { failed |= !through_terminal(); },
                                      [&] { failed |= !bare_forkpty(); }, [] {}, 9));
  return failed ? 1 : 0;
}
