// Execution ledger throughput: runs created, claimed, started and completed per second by one
// and by eight workers, against the baseline of the same number of bare single-row
// BEGIN IMMEDIATE transactions (four per run) on a connection with the same pragmas; and the
// same lifecycle through the self-opening calls, each on a connection of its own; and against
// the same statements issued by hand on the same schema in the same four transactions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "bare_transactions.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/transitions.h"
#include "paired.h"
#include "statement_replay.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace ledger = nuvra::domain::execution_ledger;

// One data directory for the whole program, set before any database is opened.
const fs::path& bench_data_dir() {
  static const fs::path dir = bench_bare::make_bench_data_dir("nuvra-ledger-bench");
  return dir;
}

std::atomic<long> g_sequence{0};

// create -> claim -> start -> complete of one new run through the three given calls.
template <class Create, class Claim, class Move>
bool lifecycle(const std::string& worker, Create&& create, Claim&& claim, Move&& move) {
  std::string id = fmt::format("bench-run-{}", g_sequence++);
  ledger::NewExecutionRun r;
  r.id = id;
  r.owner_kind = "workflow_run";
  r.owner_id = id;
  r.initial_state = ledger::ExecutionRunState::kQueued;
  if (!create(r)) return false;
  ledger::ExecutionClaimRequest req{
      worker, nuvra::format_rfc3339(nuvra::now() + std::chrono::minutes(5)), 1};
  auto claimed = claim(req, id);
  if (!claimed || !*claimed) return false;
  ledger::ExecutionTransitionRequest t;
  t.run_id = id;
  t.event_type = "run.started";
  t.worker_instance_id = worker;
  t.expected_state_version = (*claimed)->state_version;
  for (auto target : {ledger::ExecutionRunState::kRunning, ledger::ExecutionRunState::kCompleted}) {
    t.target_state = target;
    auto moved = move(t);
    if (!moved) return false;
    t.expected_state_version = moved->state_version;
    t.event_type = "run.completed";
  }
  return true;
}

// Each step in a transaction of its own on the caller's connection.
bool one_run(nuvra::storage::Connection& c, const std::string& worker) {
  return lifecycle(
      worker,
      [&](const ledger::NewExecutionRun& r) {
        auto tx = nuvra::storage::Transaction::immediate(c);
        return tx && ledger::create_execution_run(c, r) && tx->commit();
      },
      [&](const ledger::ExecutionClaimRequest& req, const std::string& id) {
        return ledger::claim_next_execution_run(c, req, nuvra::now_rfc3339(), std::nullopt, id);
      },
      [&](const ledger::ExecutionTransitionRequest& t)
          -> nuvra::Result<ledger::ExecutionRunRecord> {
        auto tx = nuvra::storage::Transaction::immediate(c);
        if (!tx) return std::unexpected(tx.error());
        auto moved = ledger::transition_execution_run(c, t);
        if (moved) NUVRA_TRY(tx->commit());
        return moved;
      });
}

void BM_LedgerRunLifecycle(benchmark::State& state) {
  bench_data_dir();
  if (!nuvra::wiring::register_all_app_migrations()) {
    state.SkipWithError("app.db migration list refused");
    return;
  }
  auto c = nuvra::storage::open_app_database();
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

// The same lifecycle through the calls that open their own connection, as pembril makes them.
bool one_self_opening_run(const std::string& worker) {
  return lifecycle(
      worker,
      [](const ledger::NewExecutionRun& r) { return bool(ledger::create_execution_run(r)); },
      [](const ledger::ExecutionClaimRequest& req, const std::string& id) {
        return ledger::claim_next_execution_run(req, nuvra::now_rfc3339(), std::nullopt, id);
      },
      [](const ledger::ExecutionTransitionRequest& t) {
        return ledger::transition_execution_run(t);
      });
}

void BM_LedgerRunLifecycleSelfOpening(benchmark::State& state) {
  bench_data_dir();
  if (!nuvra::wiring::register_all_app_migrations()) {
    state.SkipWithError("app.db migration list refused");
    return;
  }
  std::string worker = fmt::format("bench-self-worker-{}", state.thread_index());
  for (auto _ : state) {
    if (!one_self_opening_run(worker)) {
      state.SkipWithError("ledger step failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LedgerRunLifecycleSelfOpening)->Threads(1)->UseRealTime();

// Baseline: four bare single-row immediate transactions, the count one run above commits.
bool bare_x4(nuvra::storage::Connection& c) { return bench_bare::bare_transactions(c, 4); }

nuvra::Result<nuvra::storage::Connection> open_bare() {
  return bench_bare::open_bare_database(bench_data_dir() / "state");
}

void BM_BareSingleRowTransactionsX4(benchmark::State& state) {
  bench_data_dir();
  auto c = open_bare();
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!bare_x4(*c)) {
      state.SkipWithError("bare transaction failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSingleRowTransactionsX4)->Threads(1)->Threads(8)->UseRealTime();

using bench_bare::print_overhead;

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  auto ledger_db = nuvra::storage::open_app_database();
  auto bare_db = open_bare();
  if (!ledger_db || !bare_db) return 1;
  const std::string worker = "bench-paired-worker";
  bool failed = false;
  auto bare = [&] { failed |= !bare_x4(*bare_db); };
  print_overhead("ledger run lifecycle vs 4 bare transactions",
                 bench_paired::paired_ratio([&] { failed |= !one_run(*ledger_db, worker); }, bare));
  // The statements of one lifecycle, recorded once, then issued by hand with fresh ids.
  std::vector<bench_replay::Recorded> statements;
  const std::string recorded_id = fmt::format("bench-run-{}", g_sequence.load());
  if (!bench_replay::record(*ledger_db, [&] { return one_run(*ledger_db, worker); }, statements,
                            {recorded_id}))
    return 1;
  std::uint64_t round = 0;
  // The replay must do the ledger's work: as many rows changed as one lifecycle changes.
  const auto ours_changes =
      bench_replay::changes_of(*ledger_db, [&] { failed |= !one_run(*ledger_db, worker); });
  const auto hand_changes = bench_replay::changes_of(
      *ledger_db, [&] { failed |= !bench_replay::replay(*ledger_db, statements, ++round); });
  if (ours_changes != hand_changes) {
    std::fprintf(stderr, "replay changed %lld rows, the lifecycle %lld\n",
                 static_cast<long long>(hand_changes), static_cast<long long>(ours_changes));
    return 1;
  }
  print_overhead("ledger run lifecycle vs its statements by hand",
                 bench_paired::paired_ratio(
                     [&] { failed |= !one_run(*ledger_db, worker); },
                     [&] { failed |= !bench_replay::replay(*ledger_db, statements, ++round); }));
  print_overhead(
      "self-opening ledger run lifecycle vs 4 bare",
      bench_paired::paired_ratio([&] { failed |= !one_self_opening_run(worker); }, bare));
  return failed ? 1 : 0;
}
