// Execution ledger throughput: runs created, claimed, started and completed per second by one
// and by eight workers, against the baseline of the same number of bare single-row
// BEGIN IMMEDIATE transactions (four per run) on a connection with the same pragmas; and the
// same lifecycle through the self-opening calls, each on a connection of its own; and against
// its floor written by hand on the same schema in the same four transactions (its steps are
// listed at the floor below).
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
#include "hand_sql.h"
#include "paired.h"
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

// ---- The floor of one lifecycle, by hand ------------------------------------------------------
//
// The same four BEGIN IMMEDIATE transactions on the same schema, each step with what asks for it:
//  create: the run row inserted queued at version 1 with its root its own id (a new run with no
//    parent is its own root); the next event sequence read and the "run.created" event
//    inserted (creation appends the run's first event); the row read back (creation answers
//    the run as stored);
//  claim: the candidate selected by state, eligibility and lease among the runs of that id
//    (the claim selects one claimable run); the run read (the claim works from the run as
//    stored); the effect checks: a succeeded receipt whose step is not projected, the three
//    step recoveries, an unresolved receipt, the reattachable steps released (a claim
//    classifies runs with outstanding effects and repairs steps after a crash before it hands
//    a run out); the lease upserted, the run moved to "claimed" at the version read, the
//    "run.claimed" event appended, the run read again (the claim writes the lease, moves the
//    run, records it and answers the run);
//  start and complete, each: the run read, its lease checked live for the worker (an active
//    run is written only by its lease holder), the guarded update at the expected version, the
//    event appended, the lease deleted when the run leaves the active states, the run read
//    again (a transition answers the run as stored).
namespace hand {

using hand_sql::step;

constexpr const char* kLoad = "SELECT * FROM execution_runs WHERE id = ?1";

std::string event_id() { return "execution-event-" + std::to_string(g_sequence++) + "-hand"; }

void append_event(nuvra::storage::Connection& c, const std::string& run, const char* type,
                  const char* state, const char* summary, const std::string& payload,
                  const std::string& at) {
  const std::int64_t next = std::stoll(
      step(c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_events WHERE run_id = ?1",
           {run})
          .first);
  step(c,
       "INSERT INTO execution_events (id, run_id, sequence, event_type, state, step_key, "
       "summary, payload_json, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8)",
       {event_id(), run, next, std::string(type), std::string(state), std::string(summary), payload,
        at});
}

template <class Body>
bool in_transaction(nuvra::storage::Connection& c, Body&& body) {
  if (!c.exec("BEGIN IMMEDIATE")) return false;
  body();
  return bool(c.exec("COMMIT"));
}

bool transition(nuvra::storage::Connection& c, const std::string& id, const std::string& worker,
                std::int64_t version, const char* target, const char* event, bool terminal) {
  return in_transaction(c, [&] {
    step(c, kLoad, {id});
    const std::string now = nuvra::now_rfc3339();
    if (step(c,
             "SELECT EXISTS(SELECT 1 FROM execution_leases WHERE run_id = ?1 AND "
             "worker_instance_id = ?2 AND expires_at > ?3)",
             {id, worker, now})
            .first != "1")
      std::abort();
    const hand_sql::Value finished = terminal ? hand_sql::Value(now) : hand_sql::Value();
    const hand_sql::Value verdict =
        terminal ? hand_sql::Value(std::string(target)) : hand_sql::Value();
    if (step(c,
             "UPDATE execution_runs SET state = ?3, state_version = state_version + 1, "
             "next_eligible_at = ?4, terminal_verdict = ?5, error_code = ?6, error_summary = ?7, "
             "updated_at = ?8, started_at = COALESCE(started_at, ?9), finished_at = ?10 WHERE "
             "id = ?1 AND state_version = ?2",
             {id, version, std::string(target), {}, verdict, {}, {}, now, now, finished})
            .changes != 1)
      std::abort();
    append_event(c, id, event, target, "", "{}", now);
    if (terminal) step(c, "DELETE FROM execution_leases WHERE run_id = ?1", {id});
    step(c, kLoad, {id});
  });
}

bool one_run(nuvra::storage::Connection& c, const std::string& worker) {
  const std::string id = fmt::format("bench-run-{}", g_sequence++);
  // Create.
  if (!in_transaction(c, [&] {
        const std::string now = nuvra::now_rfc3339();
        step(c,
             "INSERT INTO execution_runs (id, schema_version, kind, owner_kind, owner_id, "
             "root_run_id, parent_run_id, tenant_id, company_id, project_id, role_id, "
             "workflow_id, state, state_version, execution_policy_json, context_json, "
             "definition_snapshot_json, idempotency_key, next_eligible_at, terminal_verdict, "
             "error_code, error_summary, created_at, updated_at, started_at, finished_at) VALUES "
             "(?1, 1, 'workflow', 'workflow_run', ?1, ?1, NULL, NULL, NULL, NULL, NULL, NULL, "
             "'queued', 1, '{}', '{}', NULL, NULL, NULL, NULL, NULL, NULL, ?2, ?2, NULL, NULL)",
             {id, now});
        append_event(c, id, "run.created", "queued", "Execution run created",
                     R"({"kind":"workflow"})", now);
        step(c, kLoad, {id});
      }))
    return false;
  // Claim.
  if (!in_transaction(c, [&] {
        const std::string now = nuvra::now_rfc3339();
        const std::string expiry = nuvra::format_rfc3339(nuvra::now() + std::chrono::minutes(5));
        const std::string found =
            step(c,
                 "SELECT r.id FROM execution_runs r LEFT JOIN execution_leases l ON l.run_id = "
                 "r.id WHERE (?2 IS NULL OR r.kind = ?2) AND (?3 IS NULL OR r.id = ?3) AND "
                 "(r.state = 'queued' OR (r.state = 'waiting_retry' AND r.next_eligible_at IS "
                 "NOT NULL AND r.next_eligible_at <= ?1) OR (r.state IN ('claimed', 'running') "
                 "AND (l.run_id IS NULL OR l.expires_at <= ?1))) ORDER BY CASE r.state WHEN "
                 "'queued' THEN 0 WHEN 'waiting_retry' THEN 1 ELSE 2 END, "
                 "COALESCE(r.next_eligible_at, r.created_at) ASC, r.updated_at ASC LIMIT 1",
                 {now, {}, id})
                .first;
        if (found != id) std::abort();
        step(c, kLoad, {id});
        step(c,
             "SELECT EXISTS(SELECT 1 FROM execution_receipts receipt WHERE receipt.run_id = ?1 "
             "AND receipt.status = 'succeeded' AND "
             "COALESCE(json_extract(receipt.payload_json, '$.retrySafeRead'), 0) <> 1 AND "
             "COALESCE(json_extract(receipt.payload_json, '$.reattachableHandoff'), 0) <> 1 AND "
             "NOT (?2 = 'workflow' AND EXISTS(SELECT 1 FROM execution_steps step WHERE "
             "step.run_id = receipt.run_id AND step.idempotency_key = receipt.idempotency_key "
             "AND step.idempotency_key = step.run_id || ':' || step.step_key || ':' || "
             "step.attempt AND step.attempt > 0 AND step.status = 'success' AND "
             "length(trim(step.finished_at)) > 0)))",
             {id, std::string("workflow")});
        step(c,
             "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = ?2 "
             "WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM "
             "execution_receipts r WHERE r.run_id = ?1 AND r.step_key = execution_steps.step_key "
             "AND r.status = 'prepared')",
             {id, now});
        step(c,
             "UPDATE execution_steps SET status = 'success', error_code = NULL, error_summary = "
             "NULL, finished_at = COALESCE(finished_at, ?2), updated_at = ?2 WHERE run_id = ?1 "
             "AND status IN ('running', 'pending') AND EXISTS(SELECT 1 FROM execution_receipts r "
             "WHERE r.run_id = ?1 AND r.step_key = execution_steps.step_key AND r.status = "
             "'succeeded' AND COALESCE(json_extract(r.payload_json, '$.reattachableHandoff'), 0) "
             "<> 1)",
             {id, now});
        step(c,
             "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = ?2 "
             "WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM "
             "execution_receipts r WHERE r.run_id = ?1 AND r.step_key = execution_steps.step_key "
             "AND r.status IN ('prepared', 'dispatched', 'unknown') AND "
             "json_extract(r.payload_json, '$.retrySafeRead') = 1)",
             {id, now});
        step(c,
             "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 AND status IN "
             "('dispatched', 'unknown', 'reconciled') AND "
             "COALESCE(json_extract(payload_json, '$.retrySafeRead'), 0) <> 1 AND NOT (status = "
             "'dispatched' AND json_extract(payload_json, '$.reattachableHandoff') = 1))",
             {id});
        step(c,
             "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = ?2 "
             "WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM "
             "execution_receipts r WHERE r.run_id = ?1 AND r.idempotency_key = "
             "execution_steps.idempotency_key AND r.status IN ('dispatched', 'succeeded') AND "
             "json_extract(r.payload_json, '$.reattachableHandoff') = 1)",
             {id, now});
        step(c,
             "INSERT INTO execution_leases (run_id, worker_instance_id, pid, acquired_at, "
             "heartbeat_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5) ON CONFLICT(run_id) DO "
             "UPDATE SET worker_instance_id = excluded.worker_instance_id, pid = excluded.pid, "
             "acquired_at = excluded.acquired_at, heartbeat_at = excluded.heartbeat_at, "
             "expires_at = excluded.expires_at",
             {id, worker, static_cast<std::int64_t>(::getpid()), now, expiry});
        if (step(c,
                 "UPDATE execution_runs SET state = 'claimed', state_version = state_version + "
                 "1, next_eligible_at = NULL, updated_at = ?2 WHERE id = ?1 AND state_version = "
                 "?3",
                 {id, now, std::int64_t{1}})
                .changes != 1)
          std::abort();
        append_event(c, id, "run.claimed", "claimed", "Execution run claimed",
                     R"({"workerInstanceId":")" + worker + "\"}", now);
        step(c, kLoad, {id});
      }))
    return false;
  return transition(c, id, worker, 2, "running", "run.started", false) &&
         transition(c, id, worker, 3, "completed", "run.completed", true);
}

}  // namespace hand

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
  // The floor must do the ledger's work: as many rows changed as one lifecycle changes.
  auto changes_of = [&](auto&& call) {
    const auto before = sqlite3_total_changes64(ledger_db->handle());
    call();
    return sqlite3_total_changes64(ledger_db->handle()) - before;
  };
  const auto ours_changes = changes_of([&] { failed |= !one_run(*ledger_db, worker); });
  const auto hand_changes = changes_of([&] { failed |= !hand::one_run(*ledger_db, worker); });
  if (ours_changes != hand_changes) {
    std::fprintf(stderr, "the floor changed %lld rows, the lifecycle %lld\n",
                 static_cast<long long>(hand_changes), static_cast<long long>(ours_changes));
    return 1;
  }
  print_overhead("ledger run lifecycle vs its steps by hand",
                 bench_paired::paired_ratio([&] { failed |= !one_run(*ledger_db, worker); },
                                            [&] { failed |= !hand::one_run(*ledger_db, worker); }));
  print_overhead(
      "self-opening ledger run lifecycle vs 4 bare",
      bench_paired::paired_ratio([&] { failed |= !one_self_opening_run(worker); }, bare));
  return failed ? 1 : 0;
}
