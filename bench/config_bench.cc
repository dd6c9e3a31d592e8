// The configuration document against plain file work on the same bytes: a load of a clean
// 30-provider, 300-model document against reading and parsing it with the JSON reader, and a
// save against an atomic write of the bytes it writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "paired.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace config = nuvra::commands::config;

// A data directory of its own for the whole run, removed at the end.
class BenchData {
 public:
  // Must run before the configuration code asks for a path, as the variables set here point the
  // data, work and home folders into a fresh temporary one.
  BenchData() {
    std::string pattern = (fs::temp_directory_path() / "nuvra-config-bench-XXXXXX").string();
    // mkdtemp replaces the six X's inside the string's own buffer, so pattern is a mutable string
    // and holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    setenv("NUVRA_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("NUVRA_WORK_ROOT", (root_ / "work").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("NUVRA_PLATFORM_GOOGLE_CLIENT_ID");
  }
  ~BenchData() {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

// Builds 30 providers of 10 models each. Callers run data() first, because workspace_dir() is
// asked while the document is built.
bj::value document() {
  bj::object providers;
  bj::object registered;
  for (int p = 0; p < 30; ++p) {
    const std::string name = "provider-" + std::to_string(p);
    bj::array models;
    for (int m = 0; m < 10; ++m) {
      const std::string id = "model-" + std::to_string(m);
      models.emplace_back(bj::object{
          {"id", id},
          {"name", "Model " + std::to_string(m)},
          {"api", "openai-completions"},
          {"input", bj::array{"text", "image"}},
          {"contextWindow", 128000},
          {"maxTokens", 8192},
          {"cost",
           bj::object{{"input", 1.5}, {"output", 3}, {"cacheRead", 0}, {"cacheWrite", 0}}}});
      // Registers the model under its provider-qualified key, so equal model ids of different
      // providers stay apart: p = 29, m = 9 gives "provider-29/model-9", the last of 300 keys. The
      // primary model below, "provider-0/model-0", is one of these keys.
      registered[name + "/" + id] = bj::object();
    }
    providers[name] = bj::object{{"baseUrl", "https://" + name + ".example/v1"},
                                 {"apiKey", "sk-" + name},
                                 {"models", std::move(models)}};
  }
  return bj::object{
      {"models", bj::object{{"providers", std::move(providers)}}},
      {"agents",
       bj::object{
           {"defaults", bj::object{{"workspace", config::workspace_dir().string()},
                                   {"models", std::move(registered)},
                                   {"model", bj::object{{"primary", "provider-0/model-0"}}}}}}},
      {"gateway", bj::object{{"auth", bj::object{{"mode", "token"}, {"token", "t"}}}}}};
}

// The static is built on the first call and destroyed at normal program exit; later calls return
// the same folder.
BenchData& data() {
  static BenchData d;
  return d;
}

void BM_LoadAppConfig(benchmark::State& state) {
  data();
  // Saved outside the loop, so only loads are timed. After SkipWithError the loop body does not
  // run.
  if (!config::save_app_config(document())) state.SkipWithError("save");
  for (auto _ : state) {
    auto loaded = config::load_app_config(true);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadAppConfig);

void BM_SaveAppConfig(benchmark::State& state) {
  data();
  // Built once before the loop, which keeps its construction out of the timing; each pass saves
  // the same content.
  const bj::value doc = document();
  for (auto _ : state) {
    auto saved = config::save_app_config(doc);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_SaveAppConfig);

}  // namespace

int main(int argc, char** argv) {
  data();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const bj::value doc = document();
  // Saved here too, as a benchmark filter may have left out the runs that write the file.
  if (!config::save_app_config(doc)) return 1;
  const fs::path path = config::nuvra_runtime_config_file();
  // The bytes come from the saved file, not from serializing doc, so the atomic write below
  // handles exactly what the save produced. Both dereferences rely on the save above having
  // succeeded.
  const std::string bytes = **nuvra::storage::read_file_if_exists(path);
  auto load = [] {
    auto loaded = config::load_app_config(true);
    benchmark::DoNotOptimize(loaded);
  };
  auto read_and_parse = [&] {
    auto text = nuvra::storage::read_file_if_exists(path);
    auto value = nuvra::json::parse(**text);
    benchmark::DoNotOptimize(value);
  };
  bench_paired::print_ratio("load_app_config vs read+parse",
                            bench_paired::paired_ratio(load, read_and_parse));
  // A sibling in the same folder puts both writes on the same file system and leaves the
  // configuration document untouched.
  const fs::path plain = path.parent_path() / "plain-copy.json";
  auto save = [&] {
    auto saved = config::save_app_config(doc);
    benchmark::DoNotOptimize(saved);
  };
  auto atomic_write = [&] {
    auto written = nuvra::storage::write_file_atomic(plain, bytes);
    benchmark::DoNotOptimize(written);
  };
  bench_paired::print_ratio("save_app_config vs atomic write",
                            bench_paired::paired_ratio(save, atomic_write));
  return 0;
}
