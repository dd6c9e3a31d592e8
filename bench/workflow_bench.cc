// Workflow engine throughput: one run of 20 no-op nodes driven by the worker tick with its
// whole ledger trail, against its floor (the statements of one run replayed by hand in the same
// transactions, checked to change as many rows) and the old bare single-row BEGIN IMMEDIATE
// transactions (20, one per node, and as many as the run commits); and claims per second by one
// and by eight workers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bare_transactions.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "paired.h"
#include "statement_replay.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace wf = nuvra::domain::workflow;
namespace ledger = nuvra::domain::execution_ledger;

constexpr int kNodes = 20;
// Per node: the attempt's records before the executor (step, checkpoint, prepared and
// dispatched receipts) in one, the executor's receipt, the store; per run: create, claim, the
// store as running and the final store.
constexpr int kTransactionsPerRun = kNodes * 3 + 4;

const fs::path& bench_data_dir() {
  static const fs::path dir = bench_bare::make_bench_data_dir("nuvra-workflow-bench");
  return dir;
}

std::atomic<long> g_sequence{0};

wf::WorkflowRunDetail chain_detail(int nodes) {
  wf::WorkflowRunDetail detail;
  auto& def = detail.run.definition_snapshot;
  def.id = "wf_bench";
  def.name = "bench";
  def.version = 1;
  def.status = "active";
  def.created_at = def.updated_at = nuvra::now_rfc3339();
  detail.run.id = fmt::format("bench-run-{}", g_sequence++);
  detail.run.workflow_id = def.id;
  detail.run.workflow_version = 1;
  detail.run.started_at = nuvra::now_rfc3339();
  for (int i = 0; i < nodes; ++i) {
    wf::WorkflowNode n;
    n.id = fmt::format("n{}", i);
    n.type = "design";
    n.name = n.id;
    n.config = wf::default_workflow_node_config();
    n.policy = wf::default_workflow_node_policy();
    def.nodes.push_back(n);
    if (i > 0)
      def.edges.push_back({fmt::format("e{}", i), fmt::format("n{}", i - 1), n.id, {}, {}});
    wf::WorkflowRunNode r;
    r.run_id = detail.run.id;
    r.node_id = n.id;
    r.status = "pending";
    detail.node_runs.push_back(r);
  }
  wf::initial_workflow_run_state(detail.run);
  return detail;
}

struct Engine {
  wf::testing::FakeValidationServices node_services;
  wf::testing::FakeRuntimeServices runtime;
  wf::WorkflowEngine engine{node_services, runtime};
};

bool one_run(const Engine& e) {
  wf::WorkflowRunDetail detail = chain_detail(kNodes);
  if (!wf::create_workflow_run_execution(detail)) return false;
  auto ran = wf::run_workflow_worker_tick_inline(e.engine, detail.run.id);
  return ran && *ran;
}

using bench_bare::bare_transactions;
using bench_bare::print_overhead;

void BM_WorkflowRun20NoOpNodes(benchmark::State& state) {
  bench_data_dir();
  if (!nuvra::wiring::register_all_app_migrations()) {
    state.SkipWithError("app.db migration list refused");
    return;
  }
  Engine e;
  for (auto _ : state) {
    if (!one_run(e)) {
      state.SkipWithError("workflow run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowRun20NoOpNodes)->UseRealTime();

void BM_WorkflowClaims(benchmark::State& state) {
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
  for (auto _ : state) {
    state.PauseTiming();
    wf::WorkflowRunDetail detail = chain_detail(1);
    bool created = bool(wf::create_workflow_run_execution(detail));
    state.ResumeTiming();
    ledger::ExecutionClaimRequest identity = ledger::worker_lease_identity();
    identity.worker_instance_id += fmt::format("-{}", state.thread_index());
    auto claimed = ledger::claim_next_execution_run(
        *c, identity, nuvra::now_rfc3339(), ledger::ExecutionRunKind::kWorkflow, std::nullopt);
    if (!created || !claimed || !*claimed) {
      state.SkipWithError("claim failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowClaims)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  auto bare_db = bench_bare::open_bare_database(bench_data_dir() / "state");
  if (!bare_db) return 1;
  Engine e;
  bool failed = false;
  // The floor: one run's statements, recorded on the connections the engine opens, then
  // issued by hand with fresh ids; checked first to change as many rows as a run.
  auto app_db = nuvra::storage::open_app_database();
  if (!app_db) return 1;
  std::uint64_t round = 0;
  const auto floor = bench_replay::checked_floor(
      *app_db, nuvra::storage_plane::app_db_path(), [&] { return one_run(e); },
      {fmt::format("bench-run-{}", g_sequence.load())}, "20-node run", round);
  if (!floor) return 1;
  const auto& statements = *floor;
  print_overhead("20-node run vs its statements by hand (goal <= 1.5)",
                 bench_paired::paired_ratio(
                     [&] { failed |= !one_run(e); },
                     [&] { failed |= !bench_replay::replay(*app_db, statements, ++round); }, 11));
  print_overhead(
      "20-node run vs 20 bare transactions",
      bench_paired::paired_ratio([&] { failed |= !one_run(e); },
                                 [&] { failed |= !bare_transactions(*bare_db, kNodes); }, 11));
  print_overhead(
      fmt::format("20-node run vs {} bare (its transaction count)", kTransactionsPerRun).c_str(),
      bench_paired::paired_ratio(
          [&] { failed |= !one_run(e); },
          [&] { failed |= !bare_transactions(*bare_db, kTransactionsPerRun); }, 11));
  return failed ? 1 : 0;
}
