// Execution ledger throughput: runs created, claimed, started and completed per second by one
// and by eight workers, against the baseline of the same number of bare single-row
// BEGIN IMMEDIATE transactions (four per run) on a connection with the same pragmas.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/transitions.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace ledger = nuvra::domain::execution_ledger;

// One data directory for the whole program, set before any database is opened.
const fs::path& bench_data_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "nuvra-ledger-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("NUVRA_DATA_DIR", pattern.c_str(), 1);
    return fs::path(pattern);
  }();
  return dir;
}

std::atomic<long> g_sequence{0};

bool one_run(nuvra::storage::Connection& c, const std::string& worker) {
  std::string id = fmt::format("bench-run-{}", g_sequence++);
  ledger::NewExecutionRun r;
  r.id = id;
  r.owner_kind = "workflow_run";
  r.owner_id = id;
  r.initial_state = ledger::ExecutionRunState::kQueued;
  {
    auto tx = nuvra::storage::Transaction::immediate(c);
    if (!tx || !ledger::create_execution_run(c, r) || !tx->commit()) return false;
  }
  ledger::ExecutionClaimRequest req{
      worker, nuvra::format_rfc3339(nuvra::now() + std::chrono::minutes(5)), 1};
  auto claimed = ledger::claim_next_execution_run(c, req, nuvra::now_rfc3339(), std::nullopt, id);
  if (!claimed || !*claimed) return false;
  ledger::ExecutionTransitionRequest t;
  t.run_id = id;
  t.event_type = "run.started";
  t.worker_instance_id = worker;
  t.expected_state_version = (*claimed)->state_version;
  t.target_state = ledger::ExecutionRunState::kRunning;
  for (auto target : {ledger::ExecutionRunState::kRunning, ledger::ExecutionRunState::kCompleted}) {
    t.target_state = target;
    auto tx = nuvra::storage::Transaction::immediate(c);
    if (!tx) return false;
    auto moved = ledger::transition_execution_run(c, t);
    if (!moved || !tx->commit()) return false;
    t.expected_state_version = moved->state_version;
    t.event_type = "run.completed";
  }
  return true;
}

void BM_LedgerRunLifecycle(benchmark::State& state) {
  bench_data_dir();
  if (!nuvra::wiring::register_all_app_migrations()) {
    state.SkipWithError("app.db migration list refused");
    return;
  }
  auto c = ledger::open_ledger_database();
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  std::string worker = fmt::format("bench-worker-{}", state.thread_index());
  for (auto _ : state) {
    if (!one_run(*c, worker)) {
      state.SkipWithError("ledger step failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LedgerRunLifecycle)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: four bare single-row immediate transactions, the count one run above commits.
void BM_BareSingleRowTransactionsX4(benchmark::State& state) {
  bench_data_dir();
  auto c = nuvra::storage::open_configured_database(bench_data_dir() / "state" / "bare.db");
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  (void)c->exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      auto tx = nuvra::storage::Transaction::immediate(*c);
      auto st = c->prepare("INSERT INTO t (v) VALUES (?1)");
      if (!tx || !st || !st->bind_text(1, "row") || !st->run() || !tx->commit()) {
        state.SkipWithError("bare transaction failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSingleRowTransactionsX4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
