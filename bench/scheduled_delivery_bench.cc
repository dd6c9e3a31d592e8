// The scheduled-task daemon and its one-send channel delivery. A run's send reservation and its
// terminal commit against its own statements issued by hand (recorded from one delivery and
// replayed in the same two transactions on a fresh running run each time: the reservation with
// the send budget's read of every run row of the task, the run's finish and its ledger work),
// and against two bare single-row BEGIN IMMEDIATE transactions on a connection with the same
// pragmas; the budget's read grows with the task's runs, so both are measured at two task
// sizes (the runs a measurement adds are taken out after each round; each side of a round
// starts from an emptied write-ahead log). And `nuvra --nuvra-scheduled-tasks-run-once` with nothing due against `nuvra version`,
// both as processes. The printed overheads are our time over the baseline's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "paired.h"
#include "statement_replay.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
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

  // The run's id and its ledger run's: the rows a replayed delivery finishes instead of the
  // recorded one's.
  std::vector<std::string> rows_of(nuvra::storage::Connection& app, const std::string& run_id) {
    auto execution = nuvra::domain::execution_ledger::load_execution_run_by_owner(
        app, st::kScheduledRunOwnerKind, run_id);
    if (!execution || !*execution) return {};
    return {run_id, (*execution)->id};
  }

  // The runs' rows taken out of the task again, which keeps it at the size it is measured at.
  bool forget(nuvra::storage::Connection& app, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      auto st = app.prepare("DELETE FROM scheduled_task_runs WHERE id = ?1");
      if (!st || !st->bind_text(1, id) || !st->run()) return false;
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

// One delivery's statements, recorded on a run of `runs` and checked by a replay on another
// that changes as many rows; the recorded run's rows are named for the replay to put its own in.
struct RecordedDelivery {
  std::vector<bench_replay::Recorded> statements;
  std::vector<std::string> names;
};

std::optional<RecordedDelivery> record_delivery(DeliveryRuns& runs,
                                                nuvra::storage::Connection& app,
                                                std::uint64_t& round) {
  const std::vector<std::string> ids = runs.start(2);
  if (ids.size() != 2) return std::nullopt;
  RecordedDelivery d;
  d.names = runs.rows_of(app, ids[0]);
  const std::vector<std::string> fresh = runs.rows_of(app, ids[1]);
  if (d.names.empty() || fresh.empty()) return std::nullopt;
  std::int64_t changes = 0;
  // The task is the one every delivery works on.
  if (!bench_replay::record_pooled(
          nuvra::storage_plane::app_db_path(), [&] { return runs.deliver(ids[0]); },
          d.statements, {}, changes, {runs.task.id})) {
    std::fprintf(stderr, "recording one delivery failed\n");
    return std::nullopt;
  }
  bench_replay::mark_named(d.statements, d.names);
  bool replayed = false;
  const std::int64_t hand = bench_replay::changes_of(app, [&] {
    replayed = bench_replay::replay(app, d.statements, ++round, d.names, fresh);
  });
  std::printf("one delivery: %zu statements, %lld rows changed; by hand %lld\n",
              d.statements.size(), static_cast<long long>(changes), static_cast<long long>(hand));
  if (!replayed || hand != changes || changes == 0) {
    std::fprintf(stderr, "the statements by hand do not change the delivery's rows\n");
    return std::nullopt;
  }
  return d;
}

// Paired rounds as paired_ratio runs them, but with the runs each round uses started before
// the round is timed: `floor` is given the rows of a fresh running run of its own for each call.
template <typename Floor>
bench_paired::PairedRatio paired_delivery_ratio(DeliveryRuns& runs,
                                                nuvra::storage::Connection& app, Floor&& floor,
                                                bool& failed) {
  constexpr int kRounds = 15;
  constexpr int kPerRound = 20;
  std::vector<double> ratios, ours, base;
  auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  for (int r = -2; r < kRounds; ++r) {  // two warm-up rounds
    const std::vector<std::string> ids = runs.start(kPerRound);
    const std::vector<std::string> floor_ids = runs.start(kPerRound);
    std::vector<std::vector<std::string>> floor_rows;
    for (const std::string& id : floor_ids) floor_rows.push_back(runs.rows_of(app, id));
    if (ids.size() != kPerRound || floor_ids.size() != kPerRound ||
        std::ranges::any_of(floor_rows, [](const auto& rows) { return rows.empty(); })) {
      failed = true;
      return {};
    }
    // Each side starts from an emptied log: an automatic checkpoint comes every thousand log
    // pages, once in a few rounds, and would land on whichever side's commit crosses the mark;
    // the rounds would compare a checkpoint with none.
    auto checkpoint = [&] { failed |= !app.exec("PRAGMA wal_checkpoint(TRUNCATE)"); };
    auto time_ours = [&] {
      checkpoint();
      const auto t = Clock::now();
      for (const std::string& id : ids) failed |= !runs.deliver(id);
      return seconds(t);
    };
    auto time_base = [&] {
      checkpoint();
      const auto t = Clock::now();
      for (const auto& rows : floor_rows) failed |= !floor(rows);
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
    if (!runs.forget(app, ids) || !runs.forget(app, floor_ids)) {
      failed = true;
      return {};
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
  std::uint64_t round = 0;
  // The send budget counts over every run the task ever had, so the cost grows with them: a
  // fresh task per size, filled with sent runs first. Both sides add a sent run per call.
  for (const int size : {100, 2000}) {
    DeliveryRuns runs;
    if (!runs.ready || !runs.fill(size)) return 1;
    const auto recorded = record_delivery(runs, *app_db, round);
    if (!recorded) return 1;
    bench_bare::print_overhead(
        fmt::format("reservation and terminal commit, {} runs, vs its statements (goal <= 2)",
                    size)
            .c_str(),
        paired_delivery_ratio(
            runs, *app_db,
            [&](const std::vector<std::string>& rows) {
              return bench_replay::replay(*app_db, recorded->statements, ++round,
                                          recorded->names, rows);
            },
            failed));
    bench_bare::print_overhead(
        fmt::format("reservation and terminal commit, {} runs, vs 2 bare", size).c_str(),
        paired_delivery_ratio(
            runs, *app_db,
            [&](const std::vector<std::string>&) {
              return bench_bare::bare_transactions(*bare_db, 2);
            },
            failed));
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
