// Scheduled tasks: the worst cron search ("0 0 29 2 *" with no 29 February within the year,
// so all 527,040 minutes are looked at) against a bare loop of as many zone conversions; and a
// due task's claim, owner-run start, terminal commit and attempt record against the same pass
// written by hand on a copy of app.db (see `HandPass` for each step and why it is there), and
// against four bare single-row BEGIN IMMEDIATE transactions on a connection with the same
// pragmas (one per transaction the pass commits).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <date/tz.h>

#include "bare_transactions.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/schedules.h"
#include "domain/scheduled_tasks/task_store.h"
#include "hand_scheduled_run.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace st = nuvra::domain::scheduled_tasks;

const fs::path& bench_data_dir() {
  static const fs::path dir = bench_bare::make_bench_data_dir("nuvra-scheduled-bench");
  return dir;
}

constexpr std::string_view kZone = "America/New_York";

// From just after a 29 February, the next one lies four years on.
nuvra::Timestamp cron_now() { return *nuvra::parse_rfc3339("2028-03-01T12:00:00+00:00"); }

bool worst_cron_search() {
  auto r = st::compute_next_run_at("cron", "0 0 29 2 *", cron_now(), std::string(kZone));
  return !r && r.error().text() == "未来一年内没有匹配的 cron 触发时间";
}

// The same number of minutes, each turned into the zone's wall time by the library.
long long bare_zone_conversions() {
  const date::time_zone* zone = date::locate_zone(kZone);
  auto t = std::chrono::floor<std::chrono::minutes>(
      std::chrono::floor<std::chrono::seconds>(cron_now()) + std::chrono::minutes(1));
  long long sum = 0;
  for (std::uint32_t i = 0; i < st::kCronSearchLimit; ++i, t += std::chrono::minutes(1)) {
    sum += zone->to_local(t).time_since_epoch().count();
  }
  return sum;
}

void BM_WorstCronSearch(benchmark::State& state) {
  for (auto _ : state) {
    if (!worst_cron_search()) {
      state.SkipWithError("the search found a match");
      return;
    }
  }
}
BENCHMARK(BM_WorstCronSearch)->Unit(benchmark::kMillisecond);

void BM_BareZoneConversions(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_zone_conversions());
}
BENCHMARK(BM_BareZoneConversions)->Unit(benchmark::kMillisecond);

// One interval task and a clock that moves two seconds a pass, so that each pass finds the task
// due at a new slot: the claim, the owner run start with its ledger run and lease, the terminal
// commit and the attempt record that moves the task on, four transactions as the desktop's
// scheduler commits them for one slot.
struct ScheduledPass {
  st::ScheduledTask task;
  nuvra::ManualClock clock{*nuvra::parse_rfc3339("2026-03-02T10:00:00+00:00")};
  std::optional<nuvra::ScopedClockForTesting> installed;
  std::string owner = st::desktop_scheduler_owner();
  bool ready = false;

  ScheduledPass() {
    if (!nuvra::wiring::register_all_app_migrations()) return;
    installed.emplace(clock);
    st::ScheduledTaskCreateInput in;
    in.title = "bench";
    in.prompt = "p";
    in.schedule_type = "interval";
    in.schedule_value = "1s";
    in.timezone = "UTC";
    auto made = st::create_scheduled_task(in);
    if (!made) return;
    task = *made;
    ready = true;
  }

  bool run() {
    clock.advance(std::chrono::seconds(2));
    auto claimed = st::acquire_scheduler_lock(1, owner, st::kSchedulerLockSeconds);
    if (!claimed || claimed->size() != 1) return false;
    auto started = st::start_scheduled_task_owner_run(claimed->front(), "scheduled", std::nullopt);
    if (!started) return false;
    if (!st::commit_scheduled_run_terminal_state(started->id, {"success"})) return false;
    return bool(st::record_scheduled_task_attempt(task.id, "success", std::nullopt, true));
  }
};

ScheduledPass& scheduled_pass() {
  static ScheduledPass pass;
  return pass;
}

void BM_ClaimStartAndCommit(benchmark::State& state) {
  bench_data_dir();
  if (!scheduled_pass().ready) {
    state.SkipWithError("no scheduled task");
    return;
  }
  for (auto _ : state) {
    if (!scheduled_pass().run()) {
      state.SkipWithError("a scheduled pass failed");
      return;
    }
  }
}
BENCHMARK(BM_ClaimStartAndCommit)->UseRealTime();

// One pass by hand with SQLite statements on a copy of app.db holding a task of its own, due
// at each pass as the measured one is, doing what the pass must:
// Claim, one BEGIN IMMEDIATE transaction, so two schedulers never claim one task:
//  1. read the owners of live scheduler locks (a lock whose owner process is gone is released);
//  2. select the due, unlocked, active task; claim it with the same conditions repeated in the
//     update (lock owner and expiry, last status running); read the claimed task back; commit.
// Owner-run start, one BEGIN IMMEDIATE transaction, so a slot gets its run, ledger run and lease
// together or not at all:
//  3. look up the run already serving the slot "scheduled:<next run>" (a slot runs once);
//  4. the run's tenant: the local tenant, as the task has no project;
//  5. insert the ledger run as the transaction leaves it, running (queued, claimed and running
//     are its states within this one transaction), with its three events: created, claimed by
//     the run's worker, projected running; the claim first checks that no external effect of
//     the ledger run needs reconciling;
//  6. insert the run row (running, slot key, linked ledger run) and read it back by id;
//  7. mark the task running; write the run's lease (3,600 s, this worker and pid) once, with a
//     plain insert: a run made in this transaction has no lease of anyone else to give way;
//  8. read the run with its ledger run and the task's scope (the link check of a run read);
//     commit.
// Terminal commit: bench_hand::terminal_commit, with no receipt (nothing was sent).
// Attempt record:
//  9. read the task, compute its next run, write the attempt (status, next run, lock released)
//     and read the task back.
class HandPass {
 public:
  HandPass(nuvra::storage::Connection c, std::string task_id)
      : c_(std::move(c)), task_(std::move(task_id)) {}

  bool run() {
    const std::string owner = st::desktop_scheduler_owner();
    if (!claim(owner)) return false;
    const std::string run_id = "sched_run_" + nuvra::new_uuid_v4_hex();
    const std::string worker = st::scheduled_run_worker_identity(run_id);
    return start(run_id, worker) &&
           bench_hand::terminal_commit(c_, run_id, worker, json::object(),
                                       [](const std::string&) { return true; }) &&
           attempt();
  }

 private:
  using StepResult = nuvra::storage::StepResult;

  // The statement with its texts bound in order, or none.
  std::optional<nuvra::storage::Statement> bound(std::string_view sql,
                                                 std::initializer_list<std::string_view> binds) {
    auto st = c_.prepare(sql);
    if (!st) return std::nullopt;
    int i = 1;
    for (std::string_view b : binds) {
      if (!st->bind_text(i++, b)) return std::nullopt;
    }
    return std::move(*st);
  }
  bool one_row(std::string_view sql, std::initializer_list<std::string_view> binds) {
    auto st = bound(sql, binds);
    return st && nuvra::storage::step_to_row(*st);
  }
  bool none(std::string_view sql, std::initializer_list<std::string_view> binds) {
    auto st = bound(sql, binds);
    if (!st) return false;
    auto step = st->step();
    return step && *step == StepResult::kDone;
  }
  bool write(std::string_view sql, std::initializer_list<std::string_view> binds,
             std::int64_t changed = 1) {
    auto st = bound(sql, binds);
    return st && st->run() && (changed < 0 || c_.changes() == changed);
  }

  static constexpr std::string_view kTaskColumns =
      "SELECT id, title, description, prompt, schedule_type, schedule_value, timezone, "
      "next_run_at, last_run_at, status, last_status, last_error, consecutive_failures, backend, "
      "backend_config_json, target_kind, target_ref, project_id, company_id, "
      "execution_payload_json, created_by, updated_by, created_at, updated_at, archived_at FROM "
      "scheduled_tasks WHERE id = ?1";

  bool claim(const std::string& owner) {
    const nuvra::Timestamp now = nuvra::now();
    const std::string now_text = nuvra::format_rfc3339(now);
    const std::string until =
        nuvra::format_rfc3339(now + std::chrono::seconds(st::kSchedulerLockSeconds));
    auto tx = nuvra::storage::Transaction::immediate(c_);
    if (!tx) return false;
    {
      auto owners = c_.prepare(
          "SELECT DISTINCT scheduler_lock_owner FROM scheduled_tasks WHERE scheduler_lock_owner "
          "IS NOT NULL AND scheduler_lock_until > ?1");
      if (!owners || !owners->bind_text(1, now_text)) return false;
      for (auto step = owners->step(); step && *step == StepResult::kRow; step = owners->step()) {
      }
    }
    auto due = c_.prepare(
        "SELECT id FROM scheduled_tasks WHERE archived_at IS NULL AND status = 'active' AND "
        "next_run_at IS NOT NULL AND next_run_at <= ?1 AND (scheduler_lock_until IS NULL OR "
        "scheduler_lock_until <= ?1) ORDER BY next_run_at ASC LIMIT 1");
    if (!due || !due->bind_text(1, now_text) || !nuvra::storage::step_to_row(*due)) return false;
    const std::string id = due->column_text(0);
    if (!write("UPDATE scheduled_tasks SET scheduler_lock_owner = ?2, scheduler_lock_until = ?3, "
               "last_status = 'running', last_error = NULL, updated_at = ?4 WHERE id = ?1 AND "
               "archived_at IS NULL AND status = 'active' AND next_run_at IS NOT NULL AND "
               "next_run_at <= ?4 AND (scheduler_lock_until IS NULL OR scheduler_lock_until <= "
               "?4)",
               {id, owner, until, now_text})) {
      return false;
    }
    auto task = c_.prepare(kTaskColumns);
    if (!task || !task->bind_text(1, id) || !nuvra::storage::step_to_row(*task)) return false;
    next_run_ = task->column_text(7);
    backend_ = task->column_text(13);
    return bool(tx->commit());
  }

  bool start(const std::string& run_id, const std::string& worker) {
    const nuvra::Timestamp now = nuvra::now();
    const std::string now_text = nuvra::format_rfc3339(now);
    const std::string expiry =
        nuvra::format_rfc3339(now + std::chrono::seconds(st::kScheduledRunLeaseSeconds));
    const std::string slot = "scheduled:" + next_run_;
    auto tx = nuvra::storage::Transaction::immediate(c_);
    if (!tx) return false;
    if (!none("SELECT id FROM scheduled_task_runs WHERE task_id = ?1 AND schedule_slot_key = ?2 "
              "AND trigger_kind = 'scheduled'",
              {task_, slot})) {
      return false;
    }
    std::optional<std::string> tenant;
    {
      auto local = c_.prepare("SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1");
      if (!local) return false;
      auto step = local->step();
      if (!step) return false;
      if (*step == StepResult::kRow) tenant = local->column_text(0);
    }
    {
      auto ledger = c_.prepare(
          "INSERT INTO execution_runs (id, schema_version, kind, owner_kind, owner_id, "
          "root_run_id, tenant_id, company_id, project_id, role_id, workflow_id, state, "
          "state_version, execution_policy_json, context_json, idempotency_key, created_at, "
          "updated_at, started_at) VALUES (?1, 1, 'scheduled_task', 'scheduled_task_run', ?1, "
          "?1, ?6, NULL, NULL, NULL, NULL, 'running', 3, ?2, ?3, ?4, ?5, ?5, ?5)");
      if (!ledger || !ledger->bind_text(1, run_id) ||
          !ledger->bind_text(2, json::serialize(json::object{{"triggerKind", "scheduled"}})) ||
          !ledger->bind_text(3, json::serialize(json::object{{"taskId", task_}})) ||
          !ledger->bind_text(4, "scheduled-task-run:" + run_id) ||
          !ledger->bind_text(5, now_text) ||
          !nuvra::storage::bind_optional_text(*ledger, 6, tenant) || !ledger->run()) {
        return false;
      }
    }
    auto evidence = c_.prepare(
        "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 AND status IN "
        "('dispatched', 'unknown', 'reconciled', 'succeeded') AND "
        "COALESCE(json_extract(payload_json, '$.retrySafeRead'), 0) != 1)");
    if (!evidence || !evidence->bind_text(1, run_id) || !nuvra::storage::step_to_row(*evidence) ||
        evidence->column_int64(0) != 0) {
      return false;
    }
    const json::value owner =
        json::object{{"ownerId", run_id}, {"ownerKind", "scheduled_task_run"}};
    if (!bench_hand::append_event(c_, run_id, 1, "run.created", "queued", "Execution run created",
                                  json::object{{"kind", "scheduled_task"}}, now_text) ||
        !bench_hand::append_event(c_, run_id, 2, "run.claimed", "claimed",
                                  "Execution run claimed by domain owner",
                                  json::object{{"workerInstanceId", worker}}, now_text) ||
        !bench_hand::append_event(c_, run_id, 3, "scheduled_task.lifecycle_claimed", "running",
                                  "Domain lifecycle projected into execution ledger", owner,
                                  now_text)) {
      return false;
    }
    if (!write("INSERT INTO scheduled_task_runs (id, task_id, trigger_kind, status, backend, "
               "started_at, output_json, created_at, schedule_slot_key, execution_run_id) VALUES "
               "(?1, ?2, 'scheduled', 'running', ?3, ?4, '{}', ?4, ?5, ?1)",
               {run_id, task_, backend_, now_text, slot}) ||
        !one_row("SELECT id FROM scheduled_task_runs WHERE id = ?1", {run_id}) ||
        !write("UPDATE scheduled_tasks SET last_status = 'running', last_error = NULL, "
               "updated_at = ?2 WHERE id = ?1",
               {task_, now_text})) {
      return false;
    }
    {
      auto lease = c_.prepare(
          "INSERT INTO execution_leases (run_id, worker_instance_id, pid, acquired_at, "
          "heartbeat_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
      if (!lease || !lease->bind_text(1, run_id) || !lease->bind_text(2, worker) ||
          !lease->bind_int64(3, getpid()) || !lease->bind_text(4, now_text) ||
          !lease->bind_text(5, expiry) || !lease->run()) {
        return false;
      }
    }
    return bench_hand::read_run(c_, run_id) && bool(tx->commit());
  }

  bool attempt() {
    const nuvra::Timestamp now = nuvra::now();
    const std::string now_text = nuvra::format_rfc3339(now);
    if (!one_row(kTaskColumns, {task_})) return false;
    auto next = st::compute_next_run_at("interval", "1s", now, std::string("UTC"));
    if (!next) return false;
    return write(
               "UPDATE scheduled_tasks SET last_status = 'success', last_error = NULL, "
               "last_run_at = ?2, consecutive_failures = 0, status = 'active', next_run_at = "
               "?3, scheduler_lock_owner = NULL, scheduler_lock_until = NULL, updated_at = ?2, "
               "updated_by = 'local-operator' WHERE id = ?1 AND archived_at IS NULL",
               {task_, now_text, nuvra::format_rfc3339(*next)}) &&
           one_row(kTaskColumns, {task_});
  }

  nuvra::storage::Connection c_;
  std::string task_;
  std::string next_run_;
  std::string backend_;
};

// A copy of app.db as it stands, so that the hand pass has its own copy of the task to claim and
// the two sides never claim each other's.
std::optional<HandPass> make_hand_pass() {
  auto app = nuvra::storage::open_app_database();
  if (!app || !app->exec("PRAGMA wal_checkpoint(TRUNCATE)")) return std::nullopt;
  const fs::path copy = bench_data_dir() / "hand.db";
  std::error_code ec;
  fs::copy_file(nuvra::storage_plane::app_db_path(), copy, fs::copy_options::overwrite_existing,
                ec);
  if (ec) return std::nullopt;
  auto c = nuvra::storage::open_configured_database(copy);
  if (!c) return std::nullopt;
  return HandPass(std::move(*c), scheduled_pass().task.id);
}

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
    if (!bench_bare::bare_transactions(*c, 4)) {
      state.SkipWithError("bare transaction failed");
      return;
    }
  }
}
BENCHMARK(BM_BareSingleRowTransactionsX4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "worst cron search vs as many zone conversions",
      bench_paired::paired_ratio([&] { failed |= !worst_cron_search(); },
                                 [] { benchmark::DoNotOptimize(bare_zone_conversions()); }, 15,
                                 std::chrono::milliseconds(200)));
  if (!scheduled_pass().ready) return 1;
  auto hand = make_hand_pass();
  if (!hand) return 1;
  bench_bare::print_overhead(
      "claim, owner start, terminal commit, attempt vs the same by hand (goal <= 3)",
      bench_paired::paired_ratio([&] { failed |= !scheduled_pass().run(); },
                                 [&] {
                                   scheduled_pass().clock.advance(std::chrono::seconds(2));
                                   failed |= !hand->run();
                                 }));
  auto bare_db = open_bare();
  if (!bare_db) return 1;
  bench_bare::print_overhead(
      "claim, owner start, terminal commit, attempt vs 4 bare",
      bench_paired::paired_ratio([&] { failed |= !scheduled_pass().run(); },
                                 [&] { failed |= !bench_bare::bare_transactions(*bare_db, 4); }));
  return failed ? 1 : 0;
}
