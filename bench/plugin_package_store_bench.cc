// Storing a fresh 20 MiB plugin archive in the package store (folder checks, digest, the
// missing check, sealed staging file with two flushes, the no-replace move with its folder
// flush, the stored file read back and compared) against SHA-256, one write, two fsyncs and a
// no-replace rename of the same bytes by hand, side by side in one run. The store's folders are
// emptied between rounds so that a run does not fill the disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/company/plugin_package_archive.h"
#include "paired.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kArchiveBytes = std::size_t{20} << 20;

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-plugin-package-store-bench"};
  fs::path ours_root = dir.path() / "ours";
  fs::path hand_dir = dir.path() / "hand";
  std::string bytes = std::string(kArchiveBytes, 'p');
  std::uint64_t sequence = 0;
  Setup() {
    fs::create_directories(hand_dir);
    fs::create_directories(ours_root);
  }
  // Each call stores content not stored before.
  void next() {
    ++sequence;
    std::memcpy(bytes.data(), &sequence, sizeof sequence);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool ours() {
  Setup& s = setup();
  s.next();
  return static_cast<bool>(
      nuvra::domain::company::store_plugin_package_archive(s.ours_root, s.bytes));
}

bool by_hand() {
  Setup& s = setup();
  s.next();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.bytes.data()), s.bytes.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  const fs::path staging = s.hand_dir / ("." + std::string(hex) + ".staging");
  const fs::path final_path = s.hand_dir / (std::string(hex) + ".nuvra-plugin");
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  bool done = ::write(fd, s.bytes.data(), s.bytes.size()) == static_cast<ssize_t>(s.bytes.size()) &&
              ::fsync(fd) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  done = done && ::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, final_path.c_str(),
                           RENAME_NOREPLACE) == 0;
  if (done) {
    const int folder = ::open(s.hand_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    done = folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
  }
  return done;
}

void empty_folders() {
  Setup& s = setup();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.ours_root / "packages" / "sha256", ec)) {
    fs::remove(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(s.hand_dir)) fs::remove(e.path(), ec);
}

void BM_StoreFresh20MiBArchive(benchmark::State& state) {
  for (auto _ : state) {
    if (!ours()) {
      state.SkipWithError("the store failed");
      return;
    }
    state.PauseTiming();
    empty_folders();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreFresh20MiBArchive)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ByHandFresh20MiBArchive(benchmark::State& state) {
  for (auto _ : state) {
    if (!by_hand()) {
      state.SkipWithError("the write by hand failed");
      return;
    }
    state.PauseTiming();
    empty_folders();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ByHandFresh20MiBArchive)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!ours() || !by_hand()) {
    std::fprintf(stderr, "storing the archive failed\n");
    return 1;
  }
  empty_folders();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "a fresh 20 MiB plugin archive stored vs by hand",
      bench_paired::paired_ratio_between([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); },
                                         empty_folders, 11, std::chrono::milliseconds(100)));
  return failed ? 1 : 0;
}
