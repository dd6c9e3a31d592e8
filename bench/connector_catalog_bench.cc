// The whole connector catalog (every built-in adapter's projection over the configuration, the
// MCP servers and the connection auth registry) against its floor in the same run: reading the
// configuration and the registry once, plus the agent runtimes' own lookups (the last runs read
// once, each projected source's launch resolved on one set of search-path lookups), which every
// catalog call has to do; and against the old baseline, the read alone.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/config/app_config.h"
#include "commands/connectors/projection_reads.h"
#include "domain/chat_store/lookups.h"
#include "domain/connectors/adapters/agent_runtime/agent_runtime_adapter.h"
#include "domain/connectors/adapters/browser_automation/browser_catalog.h"
#include "domain/connectors/adapters/mcp_catalog/mcp_catalog.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/api_key_connection_fixture.h"
#include "domain/connectors/catalog/catalog_config_fixture.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/generated/c/letter_c.h"
#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/e/letter_e.h"
#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"
#include "domain/connectors/provider_pool/generated/j/letter_j.h"
#include "domain/connectors/provider_pool/generated/k/letter_k.h"
#include "domain/connectors/provider_pool/generated/l/letter_l.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"
#include "domain/connectors/provider_pool/generated/n/letter_n.h"
#include "domain/connectors/provider_pool/generated/o/letter_o.h"
#include "domain/connectors/provider_pool/generated/p/letter_p.h"
#include "domain/connectors/provider_pool/generated/q/letter_q.h"
#include "domain/connectors/provider_pool/generated/r/letter_r.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"
#include "domain/connectors/provider_pool/generated/t/letter_t.h"
#include "domain/connectors/provider_pool/generated/u/letter_u.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"
#include "domain/connectors/provider_pool/generated/w/letter_w.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"
#include "domain/connectors/provider_pool/generated/y/letter_y.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"
#include "domain/execution/agent_executor_sources.h"
#include "paired.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace auth = nuvra::domain::connectors::auth;
namespace catalog = nuvra::domain::connectors::catalog;
namespace cc = nuvra::commands::connectors;
namespace agents = nuvra::domain::connectors::adapters::agent_runtime;
namespace execution = nuvra::domain::execution;

// Model providers, Google items, Slack channels, a Telegram chat and two channel runtimes.
bj::value bench_config() { return catalog::testing::catalog_sample_config(6, 10, "bench"); }

// Mailboxes and databases connected; their secrets are only referred to.
auth::ConnectionAuthRegistry bench_registry() {
  auth::ConnectionAuthRegistry registry;
  const auto add = [&](std::string id, std::string connector,
                       std::map<std::string, std::string> config) {
    auth::ConnectionAuthState entry = catalog::testing::api_key_connection(
        id, true, std::move(config), std::nullopt, std::move(connector));
    entry.updated_at = "2026-03-01T09:00:00+00:00";
    registry.connections[id] = std::move(entry);
  };
  for (int i = 1; i <= 5; ++i) {
    add("app:smtp:" + std::to_string(i), "smtp",
        {{"host", "smtp.example.com"},
         {"fromAddress", "user" + std::to_string(i) + "@example.com"},
         {"imapHost", "imap.example.com"}});
  }
  for (int i = 1; i <= 3; ++i) {
    add("app:database:" + std::to_string(i), "database",
        {{"host", "db.example.com"}, {"database", "shop"}, {"engine", "postgres"}});
  }
  return registry;
}

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-connector-catalog-bench"};
  Setup() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    // The listing reads app.db (the last local runs, the account): with every store's tables
    // there, as the program has them, not a query failing on an empty file each time.
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    catalog::install_connector_adapter(
        "browser_automation",
        &nuvra::domain::connectors::adapters::browser_automation::make_browser_automation_adapter);
    catalog::install_connector_adapter(
        "mcp", &nuvra::domain::connectors::adapters::mcp_catalog::make_mcp_adapter);
    catalog::install_connector_adapter(
        "agent-runtime",
        &nuvra::domain::connectors::adapters::agent_runtime::make_agent_runtime_adapter);
    // The provider pool's generated letters, as the program's wiring installs them.
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_a();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_b();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_c();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_d();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_e();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_f();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_g();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_h();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_i();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_j();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_k();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_l();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_m();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_n();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_o();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_p();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_q();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_r();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_s();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_t();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_u();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_v();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_w();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_x();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_y();
    nuvra::domain::connectors::provider_pool::generated::install_provider_pool_letter_z();
    if (!nuvra::commands::config::save_app_config(bench_config())) std::abort();
    const auto location = auth::resolve_connection_auth_registry_path();
    if (!auth::save_connection_auth_registry(location.path, bench_registry())) std::abort();
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

std::size_t catalog_of(std::vector<std::unique_ptr<catalog::ConnectorAdapter>> adapters) {
  auto inputs = cc::load_connection_projection_inputs(false);
  if (!inputs) std::abort();
  // As the listings build it: the rows shared with the kept catalog, not copied.
  const catalog::SharedConnectionProjection projection =
      catalog::build_shared_connection_projection(adapters, cc::projection_context(*inputs));
  return projection.definitions.size() + projection.instances.size() + projection.resources.size();
}

std::size_t ours_catalog() { return catalog_of(catalog::built_in_connector_adapters()); }

// The same without the agent runtimes, whose launch resolution starts a program per runtime.
std::size_t ours_catalog_without_agent_runtimes() {
  auto adapters = catalog::built_in_connector_adapters();
  std::erase_if(adapters, [](const auto& a) { return a->id() == "agent-runtime"; });
  return catalog_of(std::move(adapters));
}

// The same without the provider pool's generated providers: the catalog at its smaller size.
std::size_t ours_catalog_without_provider_pool() {
  auto adapters = catalog::built_in_connector_adapters();
  std::erase_if(adapters, [](const auto& a) { return a->id() == "provider_pool"; });
  return catalog_of(std::move(adapters));
}

std::size_t baseline_reads() {
  auto config = cc::load_connection_projection_config();
  auto registry = auth::load_current_connection_auth_registry();
  if (!config || !registry) std::abort();
  return config->as_object().size() + registry->connections.size();
}

// The agent runtimes' lookups by hand: the last runs read once and every projected source's
// launch resolved over one set of command lookups, as the listing does, without projecting.
// The count of sources resolved, which must be the catalog's agent-runtime definitions.
std::size_t agent_runtime_lookups() {
  const auto evidence = nuvra::domain::chat_store::read_local_run_evidence();
  execution::CommandLookups lookups;
  std::size_t resolved = 0;
  for (const auto* source : agents::projected_agent_runtime_sources()) {
    const auto spec = execution::resolve_executor_source_launch(source->source_id, true, lookups);
    benchmark::DoNotOptimize(spec);
    ++resolved;
  }
  benchmark::DoNotOptimize(evidence);
  return resolved;
}

std::size_t floor_reads() { return baseline_reads() + agent_runtime_lookups(); }

void BM_WholeCatalog(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(ours_catalog());
}
BENCHMARK(BM_WholeCatalog)->Unit(benchmark::kMicrosecond);

void BM_ConfigAndRegistryRead(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(baseline_reads());
}
BENCHMARK(BM_ConfigAndRegistryRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  setup();
  std::printf("catalog rows: %zu\n", ours_catalog());
  if (std::getenv("NUVRA_BENCH_PER_ADAPTER") != nullptr) {
    auto inputs = cc::load_connection_projection_inputs(false);
    const auto context = cc::projection_context(*inputs);
    for (const auto& adapter : catalog::built_in_connector_adapters()) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(adapter->catalog(context));
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count() /
                      10;
      std::printf("adapter %-20s %lld us\n", std::string(adapter->id()).c_str(),
                  static_cast<long long>(us));
    }
  }
  // The floor resolves each source the catalog lists as an agent runtime.
  {
    auto inputs = cc::load_connection_projection_inputs(false);
    if (!inputs) return 1;
    std::size_t listed = 0;
    for (const auto& adapter : catalog::built_in_connector_adapters()) {
      if (adapter->id() == "agent-runtime")
        listed = adapter->catalog(cc::projection_context(*inputs)).definitions.size();
    }
    if (listed == 0 || listed != agent_runtime_lookups()) {
      std::fprintf(stderr, "the catalog lists %zu agent runtimes, the floor resolves %zu\n",
                   listed, agent_runtime_lookups());
      return 1;
    }
  }
  // Our time as a multiple of the floor's: the goal is at most 3.
  const bench_paired::PairedRatio floor =
      bench_paired::paired_ratio([] { benchmark::DoNotOptimize(ours_catalog()); },
                                 [] { benchmark::DoNotOptimize(floor_reads()); });
  bench_paired::print_time_ratio("whole catalog / read + agent-runtime lookups (goal <= 3)",
                                 floor);
  // Against the old baseline, the read alone.
  const bench_paired::PairedRatio r =
      bench_paired::paired_ratio([] { benchmark::DoNotOptimize(ours_catalog()); },
                                 [] { benchmark::DoNotOptimize(baseline_reads()); });
  bench_paired::print_time_ratio("whole catalog / config and registry read", r);
  const bench_paired::PairedRatio without = bench_paired::paired_ratio(
      [] { benchmark::DoNotOptimize(ours_catalog_without_agent_runtimes()); },
      [] { benchmark::DoNotOptimize(baseline_reads()); });
  bench_paired::print_time_ratio("catalog less agent runtimes / the read", without);
  // The cost grows with the rows: the same floor against the catalog less the provider pool.
  std::printf("catalog rows without the provider pool: %zu\n",
              ours_catalog_without_provider_pool());
  const bench_paired::PairedRatio smaller = bench_paired::paired_ratio(
      [] { benchmark::DoNotOptimize(ours_catalog_without_provider_pool()); },
      [] { benchmark::DoNotOptimize(floor_reads()); });
  bench_paired::print_time_ratio("catalog less provider pool / read + lookups", smaller);
  return 0;
}
