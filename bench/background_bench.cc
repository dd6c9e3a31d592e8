// The desktop's background work against its baselines, rounds alternating in one run:
// detecting eight stand-in adapters at once against probing the slowest one alone (goal:
// at most 1.3x), and the installer quiesce of four sleeping helpers against killing and reaping
// them by hand after the two walks of the process table the quiesce must take, the one that
// finds them and the one that sees none came back (goal: at most 2x). Every printed ratio is
// our time over the baseline's.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adapter_detect/adapter_detect.h"
#include "bench_dir.h"
#include "desktop_lifecycle/installer_quiesce.h"
#include "platform/process_control.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const auto& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void tool(const fs::path& path, double sleep_seconds) {
  std::ofstream(path) << "#!/bin/sh\nsleep " << sleep_seconds << "\necho 1.0.0\n";
  ::chmod(path.c_str(), 0755);
}

std::vector<pid_t> start_helpers(const fs::path& root) {
  const fs::path helpers[] = {root / "tavrel.exe",
                              root / "native/windows-work-bar/dist/NuvraWorkBarNative.exe",
                              root / "resources/runtime-helpers/nuvra-cli/bin/tavrel.exe",
                              root / "resources/runtime-helpers/nuvra-cli/bin/nuvra.exe"};
  std::vector<pid_t> pids;
  for (const fs::path& helper : helpers) {
    fs::create_directories(helper.parent_path());
    if (!fs::exists(helper)) fs::copy_file("/bin/sleep", helper);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(helper.c_str(), helper.c_str(), "60", nullptr);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  // Each runs from its own file before it is measured.
  for (pid_t pid : pids) {
    const fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::read_symlink(exe, ec).string().starts_with(root.string())) break;
      ::usleep(1000);
    }
  }
  return pids;
}

// The process table walked by hand: every pid whose executable link resolves, with its
// canonical path (each distinct link text resolved once).
std::vector<std::pair<pid_t, std::string>> walk_by_hand() {
  std::vector<std::pair<pid_t, std::string>> out;
  std::map<std::string, std::string> resolved;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  char link[4096];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    auto [at, fresh] = resolved.try_emplace(std::string(link, static_cast<std::size_t>(n)));
    if (fresh) {
      if (char* real = ::realpath(at->first.c_str(), nullptr)) {
        at->second = real;
        std::free(real);
      }
    }
    if (!at->second.empty()) out.emplace_back(std::atoi(entry->d_name), at->second);
  }
  ::closedir(proc);
  return out;
}

void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  nuvra_bench::BenchDir dir("nuvra-background-bench");

  // Adapters: eight stand-ins, the slowest sleeping 0.2 s.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const char* names[] = {"nuvra",  "openclaw", "claude", "codex",
                         "gemini", "hermes",   "pi",     "opencode"};
  for (int i = 0; i < 8; ++i) tool(bin / names[i], 0.05 + 0.02 * i);
  tool(bin / "slowest", 0.2);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("NUVRA_STANDIN_PROGRAMFILES", (dir.path() / "pf").c_str(), 1);
  std::vector<double> detect_ratios;
  for (int round = 0; round < 9; ++round) {
    auto eight = [] { (void)nuvra::adapter_detect::detect_all_cli_adapters(); };
    auto one = [&] {
      (void)nuvra::adapter_detect::run_program_capture_trimmed(
          (bin / "slowest").string(), {"--version"}, std::chrono::seconds(2));
    };
    double ours = 0;
    double base = 0;
    if (round % 2 == 0) {
      ours = seconds_of(eight);
      base = seconds_of(one);
    } else {
      base = seconds_of(one);
      ours = seconds_of(eight);
    }
    detect_ratios.push_back(ours / base);
  }
  std::printf("ratio %-50s %.2f  (our time / baseline, lower is better)\n",
              "detect eight adapters / slowest alone (goal <= 1.3)", median(detect_ratios));

  // Quiesce: four helpers of a folder.
  const fs::path root = dir.path() / "Nuvra";
  std::vector<double> quiesce_ratios;
  std::vector<double> quiesce_ms;
  std::vector<double> found_ratios;
  for (int round = 0; round < 15; ++round) {
    // One at a time, as the quiesce must: each stopped and waited for before the next.
    auto by_hand = [&] {
      std::vector<pid_t> pids = start_helpers(root);
      const double t = seconds_of([&] {
        for (pid_t pid : pids) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      });
      return t;
    };
    auto quiesced = [&] {
      std::vector<pid_t> pids = start_helpers(root);
      const double t = seconds_of([&] {
        auto report = nuvra::desktop_lifecycle::quiesce_installation(
            root, nuvra::desktop_lifecycle::kDesktopGrace,
            nuvra::desktop_lifecycle::kHelperExitWait);
        if (!report || report->stopped_pids.size() != 4) std::abort();
      });
      reap(pids);
      return t;
    };
    // The same by hand with the two walks of the process table the quiesce must take: one to
    // find the helpers, one after stopping them to see that none came back.
    auto found_by_hand = [&] {
      std::vector<pid_t> pids = start_helpers(root);
      const double t = seconds_of([&] {
        for (const auto& [pid, exe] : walk_by_hand()) {
          if (!exe.starts_with(root.string() + "/")) continue;
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        for (const auto& [pid, exe] : walk_by_hand()) {
          if (exe.starts_with(root.string() + "/")) std::abort();
        }
      });
      reap(pids);
      return t;
    };
    double ours = 0;
    double base = 0;
    double found = 0;
    if (round % 2 == 0) {
      ours = quiesced();
      base = by_hand();
      found = found_by_hand();
    } else {
      found = found_by_hand();
      base = by_hand();
      ours = quiesced();
    }
    quiesce_ratios.push_back(ours / base);
    found_ratios.push_back(ours / found);
    quiesce_ms.push_back(ours * 1000);
  }
  std::vector<double> snapshot_ms;
  for (int i = 0; i < 15; ++i) {
    snapshot_ms.push_back(1000 *
                          seconds_of([] { (void)nuvra::platform::process_image_snapshot(); }));
  }
  std::printf("one process snapshot: %.2f ms\n", median(snapshot_ms));
  std::printf("ratio %-50s %.2f  (our time / baseline, lower is better; quiesce %.2f ms)\n",
              "quiesce four helpers / kill and reap alone", median(quiesce_ratios),
              median(quiesce_ms));
  std::printf("ratio %-50s %.2f  (our time / baseline, lower is better)\n",
              "quiesce four helpers / two table walks, kill and reap (goal <= 2)",
              median(found_ratios));
  return 0;
}
