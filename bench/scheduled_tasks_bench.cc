// Scheduled tasks: the worst cron search ("0 0 29 2 *" with no 29 February within the year,
// so all 527,040 minutes are looked at) against a bare loop of as many zone conversions; and a
// due task's claim, owner-run start and terminal commit against the same statements issued by
// hand, and against four bare single-row BEGIN IMMEDIATE transactions on a connection with the
// same pragmas (one per transaction the pass commits).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "bare_transactions.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/schedules.h"
#include "domain/scheduled_tasks/task_store.h"
#include "paired.h"
#include "statement_replay.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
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
  // The floor the pass is measured against: its own statements (its four transactions with the
  // ledger run, its events and its lease) recorded from one pass and issued by hand on app.db.
  // The task stays; the slot the pass served is renewed each round, as each pass serves a new
  // one, with the ids the pass made. The claim's update finds the task moved on by then and
  // changes no row, so the floor is a row short.
  std::vector<bench_replay::Recorded> statements;
  {
    auto due = st::load_scheduled_task(scheduled_pass().task.id);
    if (!due || !due->next_run_at) return 1;
    std::int64_t changes = 0;
    if (!bench_replay::record_pooled(
            nuvra::storage_plane::app_db_path(), [] { return scheduled_pass().run(); },
            statements, {*due->next_run_at}, changes, {due->id})) {
      return 1;
    }
    auto app_db = nuvra::storage::open_app_database();
    if (!app_db) return 1;
    bool replayed = false;
    const std::int64_t hand = bench_replay::changes_of(
        *app_db, [&] { replayed = bench_replay::replay(*app_db, statements, 1); });
    std::printf("one pass: %zu statements, %lld rows changed; by hand %lld\n", statements.size(),
                static_cast<long long>(changes), static_cast<long long>(hand));
    if (!replayed || hand + 1 != changes) {
      std::fprintf(stderr, "the statements by hand do not change the pass's rows\n");
      return 1;
    }
  }
  auto app_db = nuvra::storage::open_app_database();
  if (!app_db) return 1;
  std::uint64_t round = 1;
  bench_bare::print_overhead(
      "claim, owner start, terminal commit, attempt vs its statements by hand (goal <= 3)",
      bench_paired::paired_ratio(
          [&] { failed |= !scheduled_pass().run(); },
          [&] { failed |= !bench_replay::replay(*app_db, statements, ++round); }));
  auto bare_db = open_bare();
  if (!bare_db) return 1;
  bench_bare::print_overhead(
      "claim, owner start, terminal commit, attempt vs 4 bare",
      bench_paired::paired_ratio([&] { failed |= !scheduled_pass().run(); },
                                 [&] { failed |= !bench_bare::bare_transactions(*bare_db, 4); }));
  return failed ? 1 : 0;
}
