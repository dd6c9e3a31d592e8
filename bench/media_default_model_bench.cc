// Choosing a media capability's default model, against the same durable work by hand: the
// configuration read, the lock file beside the defaults, the defaults read, and the synced
// temporary file renamed over them. The checks of the chosen model are the difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/config/app_config.h"
#include "commands/config/media_model_defaults.h"
#include "paired.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"

namespace {

namespace config = nuvra::commands::config;

// The directory is constructed first and the environment then set from it, once, by the
// initializer of the second static. Call this before any config function, since those work under
// these variables.
nuvra_bench::BenchDir& data() {
  static nuvra_bench::BenchDir dir("nuvra-media-default-model-bench");
  static const bool env = [] {
    setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    return true;
  }();
  (void)env;
  return dir;
}

// Saves one image model under each of two providers, which gives the benchmarks two valid choices
// to alternate between.
void configure() {
  boost::json::value doc = boost::json::parse(R"({"models":{"providers":{
    "openai":{"api":"openai-responses","models":[{"id":"gpt-image-1","name":"GPT Image"}]},
    "comfyui":{"models":[{"id":"flux-dev","name":"Flux"}]}}}})");
  if (!config::save_app_config(doc)) std::abort();
}

void BM_SetMediaDefaultModel(benchmark::State& state) {
  data();
  configure();
  // The first iteration picks openai/gpt-image-1, the second comfyui/flux-dev, and so on, so the
  // chosen value differs from the stored one each time.
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto chosen = config::set_media_default_model(
        "image.generate", flip ? "openai/gpt-image-1" : "comfyui/flux-dev");
    if (!chosen) state.SkipWithError("set_media_default_model failed");
  }
}
BENCHMARK(BM_SetMediaDefaultModel);

}  // namespace

int main(int argc, char** argv) {
  data();
  configure();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const std::filesystem::path path = config::media_model_defaults_path();
  // Shared by both lambdas. Each call toggles it, so a write changes the stored default whichever
  // side wrote last.
  bool flip = false;
  auto ours = [&] {
    flip = !flip;
    auto chosen = config::set_media_default_model(
        "image.generate", flip ? "openai/gpt-image-1" : "comfyui/flux-dev");
    if (!chosen) std::abort();
  };
  auto by_hand = [&] {
    flip = !flip;
    // Kept in a local until the lambda returns, so the lock spans the read, the change and the
    // rename.
    auto lock = nuvra::storage::wait_lock_file(nuvra::storage::lock_path_beside(path));
    auto document = config::load_app_config(false);
    benchmark::DoNotOptimize(document);
    auto stored = nuvra::storage::read_file_if_exists(path);
    boost::json::object defaults;
    // The outer test is for a failed read, the inner for a file that does not exist; either leaves
    // an empty object. Other capabilities' defaults in the file are kept.
    if (stored && *stored) defaults = boost::json::parse(**stored).as_object();
    defaults["image.generate"] = flip ? "openai/gpt-image-1" : "comfyui/flux-dev";
    auto written = nuvra::storage::write_file_atomic(path, boost::json::serialize(defaults));
    benchmark::DoNotOptimize(written);
  };
  bench_paired::print_ratio("set_media_default_model vs the same reads and durable write by hand",
                            bench_paired::paired_ratio(ours, by_hand));
  return 0;
}
