// Joining ten 5-second library parts into one reading, against the same ffmpeg command and the
// same ffprobe runs made by hand. After the run, prints the ratio (baseline time / ours),
// measured in alternating rounds.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "domain/connectors/adapters/audio/audio_concat.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "paired.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace audio = nuvra::domain::connectors::adapters::audio;

struct Setup {
  nuvra_bench::BenchDir dir{"audio-concat-bench"};
  std::vector<std::string> ids;
  std::vector<std::string> files;
  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
    ::setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    for (int i = 0; i < 10; ++i) {
      const fs::path file = dir.path() / ("part-" + std::to_string(i) + ".wav");
      const std::string command =
          "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(300 + 40 * i) +
          ":duration=5 '" + file.string() + "'";
      if (std::system(command.c_str()) != 0) std::abort();
      std::string bytes;
      {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        char buffer[65536];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) bytes.append(buffer, n);
        std::fclose(f);
      }
      auto asset = audio::insert_project_file_asset(file, nuvra::sha256_hex_of_bytes(bytes),
                                                    bytes.size(), "audio", "audio/wav",
                                                    std::nullopt, std::nullopt, std::nullopt);
      if (!asset) std::abort();
      ids.push_back(asset->id);
      files.push_back(asset->storage_path);
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void join_ours() {
  auto joined = audio::concat_audio_assets({.part_asset_ids = setup().ids});
  if (!joined) std::abort();
  benchmark::DoNotOptimize(joined->duration_ms);
}

void join_by_hand() {
  const fs::path out = setup().dir.path() / "by-hand.wav";
  nuvra::platform::SpawnRequest ffmpeg{.program = "ffmpeg",
                                       .args = {"-hide_banner", "-loglevel", "error", "-y"}};
  for (const std::string& file : setup().files) {
    ffmpeg.args.push_back("-i");
    ffmpeg.args.push_back(file);
  }
  for (std::string arg :
       {std::string("-filter_complex"), audio::concat_filter_graph(10, 150), std::string("-map"),
        std::string("[out]"), std::string("-c:a"), std::string("pcm_s16le"), out.string()}) {
    ffmpeg.args.push_back(std::move(arg));
  }
  if (!nuvra::platform::run_captured(ffmpeg, std::nullopt)) std::abort();
  std::vector<std::string> probed = setup().files;
  probed.push_back(out.string());
  for (const std::string& file : probed) {
    nuvra::platform::SpawnRequest probe{
        .program = "ffprobe",
        .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                 "default=noprint_wrappers=1:nokey=1", file}};
    auto run = nuvra::platform::run_captured(probe, std::nullopt);
    if (!run) std::abort();
    benchmark::DoNotOptimize(run->out);
  }
}

void BM_AudioConcatTenParts(benchmark::State& state) {
  for (auto _ : state) join_ours();
}
// The work is in child processes: iterations sized by wall time, not by this process's CPU.
BENCHMARK(BM_AudioConcatTenParts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AudioConcatByHand(benchmark::State& state) {
  for (auto _ : state) join_by_hand();
}
BENCHMARK(BM_AudioConcatByHand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the parts and their rows are made before anything is timed
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Each call runs a dozen processes and takes near a second: one call of each a round.
  bench_paired::print_ratio("ten 5-second parts joined, against ffmpeg and ffprobe by hand",
                            bench_paired::paired_ratio_each(
                                join_ours, join_by_hand, [] {}, 11));
  return 0;
}
