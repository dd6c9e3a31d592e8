// The install settings load that normalises and writes the file back, against doing the same by
// hand: reading the file, parsing it, replacing the registry URL and writing the pretty bytes
// atomically; each call first puts back the file that needs it. The lock file of the settings'
// writes is the difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/install_settings/install_settings.h"
#include "paired.h"
#include "storage/atomic_file.h"

namespace {

namespace is = nuvra::domain::install_settings;

// A file that holds only the preset, so every load fills in and writes back the whole record.
constexpr std::string_view kNeedsNormalising = R"({"registryPreset":"tencent"})";

nuvra_bench::BenchDir& data() {
  static nuvra_bench::BenchDir dir("nuvra-install-settings-bench");
  static const bool env = [] {
    setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    return true;
  }();
  (void)env;
  return dir;
}

void restore() {
  std::filesystem::create_directories(is::install_settings_file().parent_path());
  if (!nuvra::storage::write_file_atomic(is::install_settings_file(), kNeedsNormalising)) {
    std::abort();
  }
}

void BM_LoadWithWriteBack(benchmark::State& state) {
  data();
  for (auto _ : state) {
    state.PauseTiming();
    restore();
    state.ResumeTiming();
    auto loaded = is::load_install_settings();
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadWithWriteBack);

}  // namespace

int main(int argc, char** argv) {
  data();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const auto path = is::install_settings_file();
  const std::string tencent = is::preset_registry_url("tencent");
  // Each call starts from the file that needs normalising, so each writes the record back.
  auto ours = [] {
    restore();
    auto loaded = is::load_install_settings();
    benchmark::DoNotOptimize(loaded);
  };
  auto by_hand = [&] {
    restore();
    auto text = nuvra::storage::read_file_if_exists(path);
    boost::json::object record = boost::json::parse(**text).as_object();
    record["registryUrl"] = tencent;
    auto written = nuvra::storage::write_file_atomic(path, boost::json::serialize(record));
    benchmark::DoNotOptimize(written);
  };
  bench_paired::print_ratio("get_install_settings with write-back vs by hand",
                            bench_paired::paired_ratio(ours, by_hand));
  return 0;
}
