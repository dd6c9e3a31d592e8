// The pinned connection action runner against its baselines, in one run: the runner around a
// 1 ms fake executor vs that executor alone (goal: at most 1.5 times its time), a replay vs the
// least a replay must do, by hand (at most 3 times), and 32 distinct-key actions at once vs one
// after another (at least 4 times the throughput).
//
// The replay floor, each step with what asks for it:
// - resolve the route with the runner's own resolver stand-in: the key's scope is the route's
//   connector, action and instance;
// - one SELECT * of the ledger by that scope, the statement the invocation begin names: a
//   repeated key finds its stored row instead of acting again;
// - see that the row is terminal: a running one is refused, not replayed;
// - decode the stored bounded result and see its status: the replay answers with the stored
//   result, a success only when the row succeeded.
// Nothing is written: a replay stores nothing. The connection and the prepared statement stay
// open between calls, as ours keeps them.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/usage_store.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"

namespace {

namespace service = nuvra::domain::connectors::service;
namespace records = nuvra::domain::connectors::records;
namespace bj = boost::json;

// Removed with everything in it when the program ends.
const std::filesystem::path& bench_data_dir() {
  static const nuvra_bench::BenchDir dir("nuvra-connection-runner-bench");
  static const std::filesystem::path data = [] {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    return dir.path() / "data";
  }();
  return data;
}

records::ResolvedConnectionRoute bench_route() {
  records::ResolvedConnectionRoute r;
  r.route_id = "route-bench";
  r.capability_id = "message.read";
  r.connector_id = "bench";
  r.instance.id = "inst-bench";
  r.instance.source_kind = "provider-api";
  r.grant.id = "grant-bench";
  r.detail_json = bj::object();
  return r;
}

service::ExecutorOutcome one_ms_executor() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  service::ConnectorActionResult r;
  r.capability_id = "message.read";
  r.route = bench_route();
  r.status = "succeeded";
  r.message = "read";
  r.output_json = bj::object{{"subject", "hello"}, {"size", 12}};
  r.detail_json = bj::object();
  return r;
}

service::ConnectionActionServices bench_services() {
  service::ConnectionActionServices s;
  s.store.app_db = nuvra::storage_plane::app_db_path();
  s.resolve_route = [](const service::ExecuteConnectionCapabilityInput&)
      -> nuvra::Result<records::ResolvedConnectionRoute> { return bench_route(); };
  s.executor =
      [](const service::ConnectionActionEnv&, const service::ExecuteConnectionCapabilityInput&,
         const records::ResolvedConnectionRoute&, const bj::value&) { return one_ms_executor(); };
  return s;
}

std::atomic<long> g_key{0};

service::ExecuteConnectionCapabilityInput keyed_input(std::string key) {
  service::ExecuteConnectionCapabilityInput in;
  in.capability_id = "message.read";
  in.input_json = bj::object{{"q", "inbox"}};
  service::ConnectionActionContext ctx;
  ctx.caller = service::ConnectionActionCaller::kWorkflow;
  ctx.idempotency_key = std::move(key);
  in.invocation_context = ctx;
  return in;
}

bool run_fresh(const service::ConnectionActionServices& s) {
  return static_cast<bool>(
      service::run_pinned_connection_action(s, keyed_input("bench-" + std::to_string(g_key++))));
}

void BM_RunnerAroundOneMsExecutor(benchmark::State& state) {
  const auto s = bench_services();
  for (auto _ : state) {
    if (!run_fresh(s)) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunnerAroundOneMsExecutor)->UseRealTime();

void BM_Replay(benchmark::State& state) {
  const auto s = bench_services();
  if (!service::run_pinned_connection_action(s, keyed_input("bench-replay"))) {
    state.SkipWithError("first run failed");
    return;
  }
  for (auto _ : state) {
    if (!service::run_pinned_connection_action(s, keyed_input("bench-replay")))
      state.SkipWithError("replay failed");
  }
}
BENCHMARK(BM_Replay)->UseRealTime();

// 32 actions with distinct keys, on 32 threads at once or on one after another.
void run_batch(const service::ConnectionActionServices& s, bool together, std::atomic<bool>& bad) {
  if (!together) {
    for (int i = 0; i < 32; ++i) bad = bad || !run_fresh(s);
    return;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) threads.emplace_back([&] { bad = bad || !run_fresh(s); });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  nuvra::storage::reset_app_migrations_for_testing();
  if (!service::register_connector_usage_migrations()) return 1;
  if (!nuvra::storage::open_app_database()) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const auto s = bench_services();
  std::atomic<bool> bad{false};

  auto runner = bench_paired::paired_ratio([&] { bad = bad || !run_fresh(s); },
                                           [] { (void)one_ms_executor(); }, 15);
  std::printf("runner around a 1 ms executor: %.2fx the executor's time (goal <= 1.5)\n",
              runner.ours_ns / runner.base_ns);

  if (!service::run_pinned_connection_action(s, keyed_input("paired-replay"))) return 1;
  // The replay floor of the file's comment.
  auto floor_db = nuvra::storage::open_configured_database(nuvra::storage_plane::app_db_path());
  if (!floor_db) return 1;
  auto replay_floor = [&] {
    const records::ResolvedConnectionRoute route = bench_route();
    auto q = floor_db->prepare(
        "SELECT * FROM connector_action_invocations WHERE connector_id = ?1 AND action_id = ?2 "
        "AND idempotency_key = ?3 AND COALESCE(connection_instance_id, '') = COALESCE(?4, '') "
        "AND tenant_id = COALESCE(?5, '') AND account_id = COALESCE(?6, '')");
    if (!q) std::abort();
    sqlite3_stmt* h = q->handle();
    sqlite3_bind_text(h, 1, route.connector_id.data(), static_cast<int>(route.connector_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(h, 2, route.capability_id.data(),
                      static_cast<int>(route.capability_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(h, 3, "paired-replay", -1, SQLITE_STATIC);
    sqlite3_bind_text(h, 4, route.instance.id.data(), static_cast<int>(route.instance.id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_null(h, 5);
    sqlite3_bind_null(h, 6);
    if (sqlite3_step(h) != SQLITE_ROW) std::abort();
    std::string_view status;
    std::string_view stored;
    for (int i = 0; i < sqlite3_column_count(h); ++i) {
      const std::string_view name = sqlite3_column_name(h, i);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(h, i));
      const std::string_view value(text != nullptr ? text : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(h, i)));
      if (name == "status") status = value;
      if (name == "bounded_result_json") stored = value;
    }
    if (status == "in_progress") std::abort();
    bj::value result = bj::parse(stored);
    benchmark::DoNotOptimize(result);
    bad = bad || !result.is_object() || status != "succeeded";
  };
  auto replay = bench_paired::paired_ratio(
      [&] { bad = bad || !service::run_pinned_connection_action(s, keyed_input("paired-replay")); },
      replay_floor);
  std::printf("replay: %.2fx one SELECT of its row by hand (goal <= 3)\n",
              replay.ours_ns / replay.base_ns);

  auto batch = bench_paired::paired_ratio([&] { run_batch(s, true, bad); },
                                          [&] { run_batch(s, false, bad); }, 9,
                                          std::chrono::milliseconds(1));
  std::printf("32 distinct keys at once: %.2fx the throughput of one after another (goal >= 4)\n",
              batch.median);
  return bad ? 1 : 0;
}
