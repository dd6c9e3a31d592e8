// The Hub package digest of a 2 MiB package read from its served text (parsed, written with
// every object's keys in byte order, hashed) against the same work by hand with Boost.JSON: parse,
// a recursive copy with each object's members re-inserted in sorted order, serialize, SHA-256.
// The printed ratio is the baseline's time over ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <openssl/sha.h>

#include "domain/plugin_hub/hub_packages.h"
#include "paired.h"
#include "utils/json_reader.h"

namespace {

namespace bj = boost::json;

// Objects of mixed members, their keys out of order, about 2 MiB in all.
const std::string& served_package() {
  static const std::string text = [] {
    bj::object manifest;
    bj::array steps;
    for (int i = 0; steps.size() < 9000; ++i) {
      bj::object step;
      step["zeta"] = "step text with some words in it " + std::to_string(i);
      step["id"] = "step-" + std::to_string(i);
      step["weight"] = 1.5 + i;
      step["count"] = i;
      step["enabled"] = (i % 2) == 0;
      step["tags"] = bj::array{"alpha", "beta", "gamma"};
      step["nested"] = bj::object{{"y", i}, {"b", "v"}, {"a", nullptr}};
      steps.push_back(std::move(step));
    }
    manifest["steps"] = std::move(steps);
    bj::object package{{"version", "1.0.0"}, {"id", "pack"}, {"manifest", std::move(manifest)}};
    return bj::serialize(package);
  }();
  return text;
}

bj::value sorted_copy(const bj::value& v) {
  if (const bj::object* o = v.if_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& m : *o) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return a->key() < b->key(); });
    bj::object out;
    out.reserve(members.size());
    for (auto* m : members) out.emplace(m->key(), sorted_copy(m->value()));
    return out;
  }
  if (const bj::array* a = v.if_array()) {
    bj::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted_copy(e));
    return out;
  }
  return v;
}

void ours() {
  auto value = nuvra::json::parse(served_package());
  benchmark::DoNotOptimize(nuvra::domain::plugin_hub::hub_package_digest(*value));
}

void by_hand() {
  const std::string text = bj::serialize(sorted_copy(bj::parse(served_package())));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  benchmark::DoNotOptimize(digest);
}

void BM_HubPackageDigest(benchmark::State& state) {
  for (auto _ : state) ours();
}
BENCHMARK(BM_HubPackageDigest);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bench_paired::print_ratio("hub package digest of 2 MiB vs parse+sort+serialize+sha256 by hand",
                            bench_paired::paired_ratio(ours, by_hand, 21));
  return 0;
}
