// Runtime payload costs against the system tools doing the same work on the same files:
// unpacking a 200 MB tar.gz payload (`tar -xzf`) and hashing a 200 MB file (`sha256sum`).
// Rounds alternate between the two sides; the figure is baseline time / our time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "runtime_payload/extract.h"
#include "runtime_payload/testing/payload_fixture.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
namespace fx = nuvra::runtime_payload::testing;

// 200 * 2^20 = 209,715,200 bytes. This is the least the generated files add up to before
// compression, and the exact size of the hashed file.
constexpr std::size_t kPayloadBytes = 200u << 20;

// Text-like content (what a Node payload mostly is): words from a small vocabulary, so gzip
// does real work in both directions.
std::string content(std::mt19937& random, std::size_t size) {
  static const char* words[] = {"function", "return",    "const", "module", "exports",
                                "require",  "undefined", "this",  "await",  "async",
                                "=>",       "{",         "}",     ";"};
  std::string out;
  // The loop can overrun by one word and its space. The longest word has 9 letters, so the text
  // ends at most 9 bytes past size, and the 16 spare bytes rule out a reallocation.
  out.reserve(size + 16);
  // The bounds are inclusive and must match the 14 entries of words.
  std::uniform_int_distribution<int> pick(0, 13);
  while (out.size() < size) {
    out += words[pick(random)];
    out += ' ';
  }
  // Cuts the overrun, possibly in the middle of a word, so the caller gets exactly size bytes.
  out.resize(size);
  return out;
}

// A payload of 200 MB in files from 4 KiB to 4 MiB across nested folders.
std::vector<fx::FixtureEntry> payload_entries() {
  // The fixed seed repeats the same sizes and text from run to run.
  std::mt19937 random(7);
  std::vector<fx::FixtureEntry> entries = fx::node_payload();
  // Counts the generated files only; the entries from node_payload() come on top.
  std::size_t total = 0;
  std::uniform_int_distribution<int> size_class(0, 9);
  for (int i = 0; total < kPayloadBytes; ++i) {
    // About one file in ten is 4 MiB. The others cycle with i from 4 KiB to 128 KiB: i = 8 gives
    // 4096 << 2 = 16 KiB.
    const std::size_t size = size_class(random) == 0 ? (4u << 20) : (4096u << (i % 6));
    entries.push_back(fx::file(
        "runtime/node_modules/pkg" + std::to_string(i % 97) + "/lib/f" + std::to_string(i) + ".js",
        content(random, size), i % 5 == 0 ? 0755 : 0644));
    total += size;
  }
  return entries;
}

double seconds_of(auto&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Ratio {
  double median;
  double ours_s;
  double base_s;
};

// Each side runs once untimed first, so neither pays for cold caches in a timed round. Both
// callables must be repeatable, since they run rounds + 1 times.
Ratio alternate(int rounds, auto&& ours, auto&& baseline) {
  ours();
  baseline();
  std::vector<double> ratios, ours_t, base_t;
  for (int r = 0; r < rounds; ++r) {
    double o, b;
    // The order flips every round, so a cost left behind by one side does not always land on the
    // other.
    if (r % 2 == 0) {
      o = seconds_of(ours);
      b = seconds_of(baseline);
    } else {
      b = seconds_of(baseline);
      o = seconds_of(ours);
    }
    // The ratio is taken within a round, where both sides met similar machine conditions: 3 s
    // against our 2 s gives 1.5.
    ratios.push_back(b / o);
    ours_t.push_back(o);
    base_t.push_back(b);
  }
  // Sorts its own copy. It needs at least one value, so rounds must be positive; an even count
  // yields the upper of the two middle values.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The three medians are taken separately, so the first need not equal base_s / ours_s.
  return {median(ratios), median(ours_t), median(base_t)};
}

void BM_UnpackPayloadVsTar(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-payload-bench");
  const fs::path archive = dir.path() / "payload.tar.gz";
  fx::write_archive(archive, "tar.gz", payload_entries());
  const fs::path out = dir.path() / "out";
  // Clearing and recreating the folder is timed on both sides alike. The folder must exist before
  // tar runs, because -C changes into it.
  auto ours = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    if (!nuvra::runtime_payload::extract_runtime_payload_archive(archive, "tar.gz", out)) {
      std::abort();
    }
  };
  const std::string command = "tar -xzf '" + archive.string() + "' -C '" + out.string() + "'";
  auto baseline = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    if (std::system(command.c_str()) != 0) std::abort();
  };
  Ratio ratio{};
  for (auto _ : state) ratio = alternate(5, ours, baseline);
  // Above 1 ours is faster: the baseline's time over ours.
  state.counters["tar_time_over_ours"] = ratio.median;
  state.counters["ours_s"] = ratio.ours_s;
  state.counters["tar_s"] = ratio.base_s;
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
}
// One iteration already holds 12 unpackings, six per side, so the figures to read are the counters
// and not the benchmark's own time.
BENCHMARK(BM_UnpackPayloadVsTar)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HashFileVsSha256sum(benchmark::State& state) {
  nuvra_bench::BenchDir dir("nuvra-payload-bench");
  const fs::path file = dir.path() / "blob";
  {
    std::mt19937 random(11);
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before either side reads it.
    std::ofstream(file, std::ios::binary) << content(random, kPayloadBytes);
  }
  std::string ours_hex;
  auto ours = [&] { ours_hex = *nuvra::sha256_hex_of_file(file.string()); };
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  auto baseline = [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  };
  Ratio ratio{};
  for (auto _ : state) ratio = alternate(9, ours, baseline);
  state.counters["sha256sum_time_over_ours"] = ratio.median;
  state.counters["ours_s"] = ratio.ours_s;
  state.counters["sha256sum_s"] = ratio.base_s;
}
BENCHMARK(BM_HashFileVsSha256sum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
