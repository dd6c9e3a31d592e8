// Settings work against the same work done by hand: media route candidates over a 30-provider
// document against looking up the same members directly, and a configuration backup against
// copying the sidecar and writing meta.json.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/value.hpp>

#include "bench_dir.h"
#include "commands/config/config_backups.h"
#include "commands/config/config_paths.h"
#include "commands/config/media_routes.h"
#include "paired.h"
#include "storage/atomic_file.h"
#include "utils/json_writer.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace config = nuvra::commands::config;

// The function-local static is built on the first call and lasts until the process exits, so every
// caller works under the same directory.
nuvra_bench::BenchDir& bench_dir() {
  static nuvra_bench::BenchDir dir("nuvra-settings-bench");
  return dir;
}

// The last argument of 1 overwrites values inherited from the shell, so the three variables point
// into the bench directory whatever was set before. Calling it again sets the same values, which
// lets main and each benchmark call it without regard to who came first.
void use_bench_dir() {
  setenv("NUVRA_DATA_DIR", (bench_dir().path() / "data").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (bench_dir().path() / "work").c_str(), 1);
  setenv("HOME", (bench_dir().path() / "home").c_str(), 1);
}

// Thirty image providers of three kinds, each with a key and three models.
bj::value media_document() {
  bj::object providers;
  for (int p = 0; p < 30; ++p) {
    const std::string name = "img-" + std::to_string(p);
    bj::array models;
    for (int m = 0; m < 3; ++m) {
      // The ids gpt-image-0 to gpt-image-2 are the same under every provider, so a model id alone
      // does not tell which provider it belongs to.
      models.emplace_back(bj::object{{"id", "gpt-image-" + std::to_string(m)},
                                     {"name", "Image " + std::to_string(m)},
                                     {"output", bj::array{"image"}}});
    }
    bj::object entry{{"baseUrl", "https://" + name + ".example/v1"},
                     {"apiKey", "sk-" + name},
                     {"models", std::move(models)}};
    // The remainder picks the kind, ten providers each: img-0 gets neither member, img-1 an API
    // type, and img-2 image settings of its own with an endpoint.
    if (p % 3 == 1) entry["api"] = "openai-responses";
    if (p % 3 == 2) entry["media"] = bj::object{{"image", bj::object{{"endpoint", "generate"}}}};
    providers[name] = std::move(entry);
  }
  // The configured image settings exist but are empty, and there is no modelDefaults member.
  // Lookups of the first kind therefore miss on their last key, and those of the second stop
  // halfway.
  return bj::object{{"models", bj::object{{"providers", std::move(providers)}}},
                    {"capabilities", bj::object{{"media", bj::object{{"image", bj::object{}}}}}}};
}

// Returns null both when v is not an object and when the key is absent. The pointer leads into v's
// own storage, so it holds only while the document lives unchanged.
const bj::value* at(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The members a route reads, looked up directly for every provider as the resolution does: the
// model default, the configured image settings, the provider's base URL, key and API types,
// each model's id, output lists, name and API, and the provider's own image settings.
std::size_t lookups_by_hand(const bj::value& doc) {
  std::size_t found = 0;
  // Walks from the document's root one key at a time and stops at the first miss, so at() is never
  // handed a null value. Only a walk that reaches its last key adds to the count.
  const auto path = [&](std::initializer_list<std::string_view> keys) {
    const bj::value* v = &doc;
    for (std::string_view k : keys) {
      v = at(*v, k);
      if (v == nullptr) break;
    }
    found += v != nullptr;
    return v;
  };
  // Both dereferences need a document that has models.providers, as media_document builds it;
  // there is no check for another shape.
  for (const auto& [id, entry] : at(*at(doc, "models"), "providers")->as_object()) {
    // "image.generate" is a single key with a dot in it, not two levels. In this document the walk
    // already ends at modelDefaults.
    path({"capabilities", "modelDefaults", "image.generate"});
    // Each of the 13 keys is walked again from the root, four lookups at a time, so this loop
    // costs 52 lookups per provider.
    for (std::string_view key :
         {"providerId", "provider", "modelId", "model", "endpoint", "size", "aspectRatio", "ratio",
          "pollEndpoint", "pollMethod", "cancelEndpoint", "deleteEndpoint", "cancelMethod"}) {
      path({"capabilities", "media", "image", key});
    }
    // The loop already holds this entry; the walk is made for the cost of finding a provider by
    // its id, and its result is dropped.
    path({"models", "providers", id});
    config::MediaProviderRoute route;
    route.provider_id = id;
    if (const bj::value* v = at(entry, "baseUrl")) route.base_url = v->as_string();
    if (const bj::value* v = at(entry, "apiKey")) route.api_key = std::string(v->as_string());
    if (const bj::value* v = at(entry, "api")) route.api_type = std::string(v->as_string());
    found += at(entry, "apiType") != nullptr;
    if (const bj::value* models = at(entry, "models")) {
      for (const bj::value& model : models->as_array()) {
        // A model of this document has id, output and name, so three of the eight keys hit, which
        // makes nine hits over a provider's three models.
        for (std::string_view key :
             {"id", "output", "outputs", "capabilities", "modalities", "name", "api", "apiType"}) {
          found += at(model, key) != nullptr;
        }
      }
      // Takes the first model, here gpt-image-0. front() needs a list that is not empty, which the
      // three models per provider ensure.
      route.model = models->as_array().front().at("id").as_string();
    }
    // Both pointers stay null for two of the three provider kinds, and the test of image below
    // then skips the lookup. For the third kind only endpoint hits.
    const bj::value* own = at(entry, "media");
    const bj::value* image = own ? at(*own, "image") : nullptr;
    for (std::string_view key :
         {"api", "apiType", "modelId", "model", "endpoint", "size", "resolution", "aspectRatio",
          "ratio", "pollEndpoint", "statusEndpoint", "resultEndpoint", "cancelEndpoint",
          "deleteEndpoint", "pollMethod", "cancelMethod", "modelSpecs"}) {
      found += image && at(*image, key) != nullptr;
    }
    route.endpoint = "images/generations";
    route.binding_id = "gateway.image.generate";
    route.execution_target_id = "gateway.image.default";
    route.route_id = "global.gateway.image.generate";
    // Keeps the compiler from dropping the route, whose strings are otherwise never read.
    benchmark::DoNotOptimize(route);
  }
  // Over media_document each provider adds 1 for its own entry and 9 for its models, and the ten
  // with image settings add 1 more: 30 * 10 + 10 = 310.
  return found;
}

void BM_MediaRouteCandidates(benchmark::State& state) {
  use_bench_dir();
  // Built ahead of the loop so that only the resolution is timed.
  const bj::value doc = media_document();
  for (auto _ : state) {
    auto routes = config::resolve_media_route_candidates(doc, config::MediaRouteRequest{});
    // The document should give one route per provider; any other count is reported as an error,
    // since its time would stand for different work.
    if (!routes || routes->size() != 30) state.SkipWithError("routes");
    benchmark::DoNotOptimize(routes);
  }
}
BENCHMARK(BM_MediaRouteCandidates);

void BM_CreateConfigBackup(benchmark::State& state) {
  use_bench_dir();
  // The temporary stream closes at the end of this statement, so the sidecar is written out before
  // the first backup. It creates no folders and relies on main having made the state directory.
  std::ofstream(config::runtime_state_dir() / "app-connections.json")
      << R"({"slack":{"enabled":true}})";
  for (auto _ : state) {
    auto entry = config::make_config_backup(std::nullopt);
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_CreateConfigBackup);

}  // namespace

int main(int argc, char** argv) {
  use_bench_dir();
  // Has to follow use_bench_dir, so that the state directory is looked up with the variables
  // already set.
  fs::create_directories(config::runtime_state_dir());
  std::ofstream(config::runtime_state_dir() / "app-connections.json")
      << R"({"slack":{"enabled":true},"telegram":{"botTokenRef":"ref-1"}})";
  // A false result ends the program here, before any paired ratio is measured.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  const bj::value doc = media_document();
  auto candidates = [&] {
    auto routes = config::resolve_media_route_candidates(doc, config::MediaRouteRequest{});
    benchmark::DoNotOptimize(routes);
  };
  auto by_hand = [&] { benchmark::DoNotOptimize(lookups_by_hand(doc)); };
  bench_paired::print_ratio("media route candidates vs lookups by hand",
                            bench_paired::paired_ratio(candidates, by_hand));

  const fs::path sidecar = config::runtime_state_dir() / "app-connections.json";
  const fs::path hand_root = bench_dir().path() / "by-hand";
  fs::create_directories(hand_root);
  // Counts on through all passes, so each one gets a new folder. copy_file without options fails
  // when its target exists, so a reused number would stop the run.
  long hand_count = 0;
  auto backup = [] {
    auto entry = config::make_config_backup(std::nullopt);
    benchmark::DoNotOptimize(entry);
  };
  auto copy_by_hand = [&] {
    const fs::path folder = hand_root / std::to_string(++hand_count);
    fs::create_directory(folder);
    fs::create_directory(folder / "nuvra-config");
    fs::copy_file(sidecar, folder / "nuvra-config" / "app-connections.json");
    // Only the id and the folder change from pass to pass; the time and the reason are constants,
    // so this side pays nothing for reading a clock.
    config::ConfigBackupEntry entry{std::to_string(hand_count), "2025-01-01T00:00:00+00:00",
                                    "manual-backup", folder.string(), 60};
    std::ofstream(folder / "meta.json") << nuvra::to_json_text(entry, nuvra::json::Style::kPretty);
  };
  bench_paired::print_ratio("create_config_backup vs copy + meta.json by hand",
                            bench_paired::paired_ratio(backup, copy_by_hand, 15));
  return 0;
}
