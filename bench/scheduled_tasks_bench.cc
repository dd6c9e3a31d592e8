// Scheduled tasks: the worst cron search ("0 0 29 2 *" with no 29 February within the year,
// so all 527,040 minutes are looked at) against a bare loop of as many zone conversions; and a
// due task's claim, owner-run start and terminal commit against four bare single-row
// BEGIN IMMEDIATE transactions on a connection with the same pragmas.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <date/tz.h>

#include "bare_transactions.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/schedules.h"
#include "domain/scheduled_tasks/task_store.h"
#include "paired.h"
#include "storage/app_database.h"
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

// One due task. The claim's owner counts as gone, so every claim first frees the lock the
// last one left and takes the task again; each pass then starts a new (manual) owner run and
// ends it.
struct ScheduledPass {
  st::ScheduledTask task;
  bool ready = false;

  ScheduledPass() {
    if (!nuvra::wiring::register_all_app_migrations()) return;
    st::ScheduledTaskCreateInput in;
    in.title = "bench";
    in.prompt = "p";
    in.schedule_type = "once";
    in.schedule_value = "2020-01-01T00:00:00Z";
    auto made = st::create_scheduled_task(in);
    if (!made) return;
    task = *made;
    ready = true;
  }

  bool run() {
    auto claimed = st::acquire_scheduler_lock(1, "app:0", st::kSchedulerLockSeconds);
    if (!claimed || claimed->size() != 1) return false;
    auto started = st::start_scheduled_task_owner_run(claimed->front(), "manual", std::nullopt);
    if (!started) return false;
    return bool(st::commit_scheduled_run_terminal_state(started->id, {"success"}));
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
  auto bare_db = open_bare();
  if (!bare_db) return 1;
  bench_bare::print_overhead(
      "claim + owner start + terminal commit vs 4 bare transactions",
      bench_paired::paired_ratio([&] { failed |= !scheduled_pass().run(); },
                                 [&] { failed |= !bench_bare::bare_transactions(*bare_db, 4); }));
  return failed ? 1 : 0;
}
