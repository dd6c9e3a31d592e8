// The scheduled-task daemon and its one-send channel delivery. A run's send reservation and its
// terminal commit against two bare single-row BEGIN IMMEDIATE transactions on a connection with
// the same pragmas (one per transaction the two commit); and `nuvra
// --nuvra-scheduled-tasks-run-once` with nothing due against `nuvra version`, both as
// processes; the send budget reads every run row of the task, so the pair is also measured
// against that read added to the bare transactions, at two task sizes. The printed overheads
// are our time over the baseline's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "paired.h"
#include "wiring/app_migrations.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace st = nuvra::domain::scheduled_tasks;
using Clock = std::chrono::steady_clock;

const fs::path& bench_data_dir() {
  static const fs::path dir = bench_bare::make_bench_data_dir("nuvra-delivery-bench");
  return dir;
}

json::value reservation_contract() {
  return json::object{
      {"loopContractV1", json::object{{"lifecycle", json::object{{"state", "delivering"}}},
                                      {"delivery", json::object{{"status", "dispatching"}}}}}};
}

json::value sent_contract(std::string_view run_id) {
  return json::object{
      {"loopContractV1",
       json::object{{"lifecycle", json::object{{"state", "completed"}}},
                    {"approvalBinding", json::object{{"connectorId", "slack"}}},
                    {"delivery",
                     json::object{{"status", "sent"},
                                  {"receipt", json::object{{"idempotencyKey", run_id},
                                                           {"messageId", "m1"},
                                                           {"channelId", "C1"},
                                                           {"resourceId", "C1"},
                                                           {"sentAt", nuvra::now_rfc3339()}}}}}}}};
}

// A channel task and a supply of running runs, each holding its live lease: a reservation
// needs a run that has no delivery status yet, so every measured call takes a fresh one.
struct DeliveryRuns {
  st::ScheduledTask task;
  int next = 0;
  bool ready = false;

  DeliveryRuns() {
    bench_data_dir();
    static const bool migrations = nuvra::wiring::register_all_app_migrations().has_value();
    if (!migrations) return;
    st::ScheduledTaskCreateInput in;
    in.title = "bench";
    in.prompt = "p";
    in.schedule_type = "interval";
    in.schedule_value = "1h";
    in.timezone = "UTC";
    auto made = st::create_scheduled_task(in);
    if (!made) return;
    task = *made;
    ready = true;
  }

  std::vector<std::string> start(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      auto run = st::start_scheduled_task_owner_run(task, "manual", fmt::format("r{}", ++next));
      if (!run) return {};
      ids.push_back(run->id);
    }
    return ids;
  }

  // `count` more runs delivered, so that the task holds that many sent runs more.
  bool fill(int count) {
    for (int i = 0; i < count; i += 50) {
      for (const std::string& id : start(std::min(50, count - i))) {
        if (!deliver(id)) return false;
      }
    }
    return true;
  }

  // The reservation and the terminal commit of one run.
  bool deliver(const std::string& run_id) {
    auto reserved = st::reserve_channel_dispatch(task.id, run_id, 1u << 30, reservation_contract());
    if (!reserved || *reserved != st::ChannelDispatchReservation::kReserved) return false;
    st::ScheduledTaskExecutionOutcome end{.status = "success", .output = sent_contract(run_id)};
    return bool(st::commit_scheduled_run_terminal_state(run_id, end));
  }
};

DeliveryRuns& delivery_runs() {
  static DeliveryRuns runs;
  return runs;
}

nuvra::Result<nuvra::storage::Connection> open_bare() {
  return bench_bare::open_bare_database(bench_data_dir() / "state");
}

void BM_ReservationAndTerminalCommit(benchmark::State& state) {
  if (!delivery_runs().ready) {
    state.SkipWithError("no task");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> ids = delivery_runs().start(1);
    state.ResumeTiming();
    if (ids.empty() || !delivery_runs().deliver(ids.front())) {
      state.SkipWithError("a delivery failed");
      return;
    }
  }
}
BENCHMARK(BM_ReservationAndTerminalCommit)->UseRealTime();

void BM_BareSingleRowTransactionsX2(benchmark::State& state) {
  auto c = open_bare();
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!bench_bare::bare_transactions(*c, 2)) {
      state.SkipWithError("bare transaction failed");
      return;
    }
  }
}
BENCHMARK(BM_BareSingleRowTransactionsX2)->UseRealTime();

// The floor of one delivery: two bare single-row transactions, and with `read_runs` also the
// read the send budget needs, every run row of the task (its output text, unparsed).
bool floor_delivery(nuvra::storage::Connection& bare, nuvra::storage::Connection& app,
                    const std::string& task_id, bool read_runs) {
  if (!bench_bare::bare_transactions(bare, 2)) return false;
  if (!read_runs) return true;
  auto rows = app.prepare("SELECT output_json FROM scheduled_task_runs WHERE task_id = ?1");
  if (!rows || !rows->bind_text(1, task_id)) return false;
  std::size_t bytes = 0;
  for (;;) {
    auto step = rows->step();
    if (!step) return false;
    if (*step != nuvra::storage::StepResult::kRow) break;
    bytes += rows->column_text(0).size();
  }
  benchmark::DoNotOptimize(bytes);
  return true;
}

// Paired rounds as paired_ratio runs them, but with the runs each round uses started before
// the round is timed.
template <typename Floor>
bench_paired::PairedRatio paired_delivery_ratio(DeliveryRuns& runs, Floor&& floor, bool& failed) {
  constexpr int kRounds = 15;
  constexpr int kPerRound = 20;
  std::vector<double> ratios, ours, base;
  auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  for (int r = -2; r < kRounds; ++r) {  // two warm-up rounds
    const std::vector<std::string> ids = runs.start(kPerRound);
    if (ids.size() != kPerRound) {
      failed = true;
      return {};
    }
    auto time_ours = [&] {
      const auto t = Clock::now();
      for (const std::string& id : ids) failed |= !runs.deliver(id);
      return seconds(t);
    };
    auto time_base = [&] {
      const auto t = Clock::now();
      for (int i = 0; i < kPerRound; ++i) failed |= !floor();
      return seconds(t);
    };
    double o, b;
    if (r % 2 == 0) {
      o = time_ours();
      b = time_base();
    } else {
      b = time_base();
      o = time_ours();
    }
    if (r < 0) continue;
    ratios.push_back(b / o);
    ours.push_back(o * 1e9 / kPerRound);
    base.push_back(b * 1e9 / kPerRound);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours_ns = median(ours);
  const double base_ns = median(base);
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  return {ours_ns, base_ns, ratios[n / 2], ratios[n / 4], ratios[(3 * n) / 4]};
}

void run_nuvra(const std::vector<std::string>& args) {
  static const int devnull = open("/dev/null", O_RDWR);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  std::vector<std::string> copy{NUVRA_CLI_PATH};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_RunOnceNothingDue(benchmark::State& state) {
  for (auto _ : state) run_nuvra({"--nuvra-scheduled-tasks-run-once"});
}
BENCHMARK(BM_RunOnceNothingDue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NuvraVersion(benchmark::State& state) {
  for (auto _ : state) run_nuvra({"version"});
}
BENCHMARK(BM_NuvraVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  if (!delivery_runs().ready) return 1;
  auto bare_db = open_bare();
  if (!bare_db) return 1;
  auto app_db = nuvra::storage::open_app_database();
  if (!app_db) return 1;
  bool failed = false;
  // The send budget counts over every run the task ever had, so the cost grows with them: a
  // fresh task per size, filled with sent runs first.
  for (const int size : {100, 2000}) {
    DeliveryRuns runs;
    if (!runs.ready || !runs.fill(size)) return 1;
    const std::string task_id = runs.task.id;
    bench_bare::print_overhead(
        fmt::format("reservation and terminal commit, {} runs, vs 2 bare", size).c_str(),
        paired_delivery_ratio(
            runs, [&] { return floor_delivery(*bare_db, *app_db, task_id, false); }, failed));
    bench_bare::print_overhead(
        fmt::format("the same vs 2 bare + reading the {} run rows", size).c_str(),
        paired_delivery_ratio(
            runs, [&] { return floor_delivery(*bare_db, *app_db, task_id, true); }, failed));
  }
  // The data directory already holds the migrated app.db, as an installed daemon's does; the
  // task there is not due.
  bench_bare::print_overhead(
      "run-once with nothing due vs nuvra version",
      bench_paired::paired_ratio([] { run_nuvra({"--nuvra-scheduled-tasks-run-once"}); },
                                 [] { run_nuvra({"version"}); }, 15,
                                 std::chrono::milliseconds(300)));
  return failed ? 1 : 0;
}
