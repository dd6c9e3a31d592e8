// mcp_import_config of 200 servers against the least the same change costs by hand: the
// registry lock, the read, 200 records appended and the durable save. Each call starts from an
// empty registry.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/mcp/config_transfer.h"
#include "domain/mcp/mcp_registry.h"
#include "paired.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace {

namespace bj = boost::json;
namespace m = nuvra::domain::mcp;

constexpr int kServers = 200;

const std::string& import_text() {
  static const std::string text = [] {
    bj::object servers;
    for (int i = 0; i < kServers; ++i) {
      servers["server-" + std::to_string(i)] =
          bj::object{{"command", "npx"},
                     {"args", bj::array{"-y", "pkg-" + std::to_string(i)}},
                     {"env", bj::object{{"TOKEN", "t" + std::to_string(i)}}}};
    }
    return bj::serialize(bj::object{{"mcpServers", std::move(servers)}});
  }();
  return text;
}

void empty_registry() {
  std::error_code ec;
  std::filesystem::remove(m::mcp_servers_json_path(), ec);
}

// Both sides start from an empty registry, so the remove is part of each.
void ours() {
  empty_registry();
  auto result = nuvra::commands::mcp::mcp_import_config(import_text());
  if (!result || result->imported.size() != kServers) std::abort();
}

void by_hand() {
  empty_registry();
  auto done =
      m::update_mcp_registry([](m::McpRegistry& registry) -> nuvra::Result<m::RegistryWrite> {
        const std::string added_at = nuvra::now_rfc3339();
        for (int i = 0; i < kServers; ++i) {
          m::McpServer s;
          s.id = m::new_mcp_server_id();
          s.name = "server-" + std::to_string(i);
          s.command = "npx";
          s.args = {"-y", "pkg-" + std::to_string(i)};
          s.env = {{"TOKEN", "t" + std::to_string(i)}};
          s.added_at = added_at;
          registry.servers.push_back(std::move(s));
        }
        return m::RegistryWrite::kSave;
      });
  if (!done) std::abort();
}

void BM_ImportConfig200(benchmark::State& state) {
  for (auto _ : state) ours();
}
BENCHMARK(BM_ImportConfig200)->Unit(benchmark::kMillisecond);

void BM_ByHand200(benchmark::State& state) {
  for (auto _ : state) by_hand();
}
BENCHMARK(BM_ByHand200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra_bench::BenchDir dir("mcp-import-bench");
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  // Only failures are logged: the import's line per server would time the terminal.
  setenv("NUVRA_LOG", "error", 1);
  (void)nuvra::log::init_from_env();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  auto ratio = bench_paired::paired_ratio_between(ours, by_hand, empty_registry, 31,
                                                  std::chrono::milliseconds(50));
  bench_paired::print_ratio("mcp_import_config 200 vs lock+read+append+save", ratio);
  return 0;
}
