// The scheduled-task daemon and its one-send channel delivery. A run's send reservation and its
// terminal commit against the same two transactions written by hand on app.db (see
// `HandDelivery` for each step and why it is there), and against two bare single-row BEGIN
// IMMEDIATE transactions on a connection with the same pragmas; the send budget's count works
// on the task's runs, so both are measured at two task sizes (the runs a measurement adds are
// taken out after each round; each side of a round starts from an emptied write-ahead log).
// And `nuvra --nuvra-scheduled-tasks-run-once` with nothing due against `nuvra version`, both
// as processes. The printed overheads are our time over the baseline's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "hand_scheduled_run.h"
#include "paired.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"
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

json::value sent_contract(std::string_view run_id, std::string_view sent_at) {
  return json::object{
      {"loopContractV1",
       json::object{{"lifecycle", json::object{{"state", "completed"}}},
                    {"approvalBinding", json::object{{"connectorId", "slack"}}},
                    {"delivery", json::object{{"status", "sent"},
                                              {"receipt", json::object{{"idempotencyKey", run_id},
                                                                       {"messageId", "m1"},
                                                                       {"channelId", "C1"},
                                                                       {"resourceId", "C1"},
                                                                       {"sentAt", sent_at}}}}}}}};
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

  // `count` more runs delivered the day before, so that the task has that much history: runs
  // that no longer count against today's budget.
  bool fill(int count) {
    const std::string yesterday = nuvra::format_rfc3339(nuvra::now() - std::chrono::hours(24));
    for (int i = 0; i < count; i += 50) {
      for (const std::string& id : start(std::min(50, count - i))) {
        if (!deliver(id, yesterday)) return false;
      }
    }
    return true;
  }

  // The run's id and its ledger run's, checked to be there: the rows a hand delivery finishes.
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

  // The reservation and the terminal commit of one run, sent at `sent_at` (now by default).
  bool deliver(const std::string& run_id, std::string_view sent_at = {}) {
    auto reserved = st::reserve_channel_dispatch(task.id, run_id, 1u << 30, reservation_contract());
    if (!reserved || *reserved != st::ChannelDispatchReservation::kReserved) return false;
    st::ScheduledTaskExecutionOutcome end{
        .status = "success",
        .output = sent_contract(run_id, sent_at.empty() ? nuvra::now_rfc3339() : sent_at)};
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

// One delivery by hand with SQLite statements on app.db's schema, on a running run of the
// task (its row and its ledger run, both with the run's id), doing what the delivery must:
// Reservation, one BEGIN IMMEDIATE transaction, so the count and the write cannot be split:
//  1. read the run's output under the owner-run condition (run running, ledger run running, the
//     caller's worker holding a live lease): only the lease holder may reserve;
//  2. parse it: a run that already has a delivery status is never reserved again;
//  3. count the task's sends of the day: the output of each run that can still count today
//     (the selection the schema's send-count index serves), each parsed and judged by the
//     counting table: the budget is counted from the runs;
//  4. write the contract with its "reservedAt" under the same conditions (and no delivery status
//     yet) in the update's own WHERE clause, and commit.
// Terminal commit: bench_hand::terminal_commit, with the receipt its output calls for:
//  5. the output's delivery was sent: look up the delivery receipt by its idempotency key and
//     write it.
class HandDelivery {
 public:
  HandDelivery(nuvra::storage::Connection& c, std::string task_id)
      : c_(c), task_(std::move(task_id)) {
    // The count's key as the schema's index has it, so that the selection is served by it.
    auto index = c_.prepare(
        "SELECT sql FROM sqlite_master WHERE name = 'idx_scheduled_task_runs_send_count'");
    if (!index) return;
    auto step = index->step();
    if (!step || *step != nuvra::storage::StepResult::kRow) return;
    const std::string sql = index->column_text(0);
    const std::string_view open = "(task_id, ";
    const std::size_t at = sql.find(open);
    if (at == std::string::npos || sql.back() != ')') return;
    key_ = sql.substr(at + open.size(), sql.size() - at - open.size() - 1);
  }

  bool ready() const { return !key_.empty(); }

  bool deliver(const std::string& run_id) {
    const std::string worker = st::scheduled_run_worker_identity(run_id);
    return reserve(run_id, worker) && finish(run_id, worker);
  }

 private:
  using Statement = nuvra::storage::Statement;
  using StepResult = nuvra::storage::StepResult;

  static constexpr std::string_view kLiveOwner =
      "EXISTS (SELECT 1 FROM execution_runs e JOIN execution_leases l ON l.run_id = e.id WHERE "
      "e.id = scheduled_task_runs.execution_run_id AND e.kind = 'scheduled_task' AND "
      "e.owner_kind = 'scheduled_task_run' AND e.owner_id = scheduled_task_runs.id AND e.state "
      "= 'running' AND l.worker_instance_id = ?3 AND datetime(l.expires_at) > datetime(?4))";

  static const json::value* at(const json::value& v, std::string_view pointer) {
    boost::system::error_code ec;
    return v.find_pointer(pointer, ec);
  }
  static json::value lenient(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    return ec ? json::value(json::object()) : v;
  }
  static bool text_at(const json::value& v, std::string_view pointer) {
    const json::value* f = at(v, pointer);
    return f && f->is_string();
  }

  bool counts(const json::value& out, nuvra::Timestamp day_start) {
    const json::value* status = at(out, "/loopContractV1/delivery/status");
    if (!status || !status->is_string()) return false;
    const json::string& s = status->get_string();
    if (s == "dispatching" || s == "delivery_ambiguous" || s == "delivery_receipt_mismatch") {
      return true;
    }
    if (s != "sent") return false;
    const json::value* key = at(out, "/loopContractV1/delivery/receipt/idempotencyKey");
    const json::value* sent_at = at(out, "/loopContractV1/delivery/receipt/sentAt");
    if (!key || !key->is_string() || nuvra::is_blank(key->get_string())) return true;
    if (!sent_at || !sent_at->is_string()) return true;
    auto when = nuvra::parse_rfc3339(sent_at->get_string());
    return !when || *when >= day_start;
  }

  bool reserve(const std::string& run_id, const std::string& worker) {
    const nuvra::Timestamp now = nuvra::now();
    const std::string now_text = nuvra::format_rfc3339(now);
    auto tx = nuvra::storage::Transaction::immediate(c_);
    if (!tx) return false;
    {
      auto read = c_.prepare(fmt::format(
          "SELECT output_json FROM scheduled_task_runs WHERE id = ?1 AND task_id = ?2 AND status "
          "= 'running' AND {}",
          kLiveOwner));
      if (!read || !read->bind_text(1, run_id) || !read->bind_text(2, task_) ||
          !read->bind_text(3, worker) || !read->bind_text(4, now_text)) {
        return false;
      }
      auto step = read->step();
      if (!step || *step != StepResult::kRow) return false;
      if (text_at(lenient(read->column_text(0)), "/loopContractV1/delivery/status")) return false;
    }
    const nuvra::Timestamp day_start = st::utc_day_start(now);
    std::uint32_t count = 0;
    {
      auto runs = c_.prepare(fmt::format(
          "SELECT output_json FROM scheduled_task_runs WHERE task_id = ?1 AND {} >= ?2", key_));
      if (!runs || !runs->bind_text(1, task_) ||
          !runs->bind_int64(
              2, std::chrono::floor<std::chrono::seconds>(day_start).time_since_epoch().count())) {
        return false;
      }
      while (true) {
        auto step = runs->step();
        if (!step) return false;
        if (*step != StepResult::kRow) break;
        if (!runs->column_is_null(0) && counts(lenient(runs->column_text(0)), day_start)) ++count;
      }
    }
    if (count >= (1u << 30)) return false;
    json::value contract = reservation_contract();
    contract.at_pointer("/loopContractV1/delivery").as_object()["reservedAt"] = now_text;
    auto write = c_.prepare(fmt::format(
        "UPDATE scheduled_task_runs SET output_json = ?5 WHERE id = ?1 AND task_id = ?2 AND "
        "status = 'running' AND (CASE WHEN json_valid(output_json) THEN "
        "json_extract(output_json, '$.loopContractV1.delivery.status') ELSE NULL END) IS NULL "
        "AND {}",
        kLiveOwner));
    if (!write || !write->bind_text(1, run_id) || !write->bind_text(2, task_) ||
        !write->bind_text(3, worker) || !write->bind_text(4, now_text) ||
        !write->bind_text(5, json::serialize(contract)) || !write->run() || c_.changes() != 1) {
      return false;
    }
    return bool(tx->commit());
  }

  // The sent delivery's receipt, looked up by its idempotency key and written.
  bool write_receipt(const std::string& run_id, const json::value& output,
                     const std::string& now_text) {
    const json::value& receipt = output.at_pointer("/loopContractV1/delivery/receipt");
    const std::string key = fmt::format("scheduled-delivery:{}",
                                        std::string_view(receipt.at("idempotencyKey").as_string()));
    auto existing = c_.prepare(
        "SELECT status FROM execution_receipts WHERE run_id = ?1 AND idempotency_key = ?2");
    if (!existing || !existing->bind_text(1, run_id) || !existing->bind_text(2, key)) {
      return false;
    }
    auto found = existing->step();
    if (!found || *found != StepResult::kDone) return false;
    const json::value payload =
        json::object{{"scheduledTaskRunId", run_id},
                     {"connectorId", "slack"},
                     {"messageId", receipt.at("messageId")},
                     {"channelId", receipt.at("channelId")},
                     {"resourceId", receipt.at("resourceId")},
                     {"idempotencyKey", receipt.at("idempotencyKey")},
                     {"retrySafeRead", false},
                     {"redaction", json::object{{"rawConnectorPayloadIncluded", false},
                                                {"rawProviderPayloadIncluded", false}}}};
    auto insert = c_.prepare(
        "INSERT INTO execution_receipts (id, run_id, step_key, idempotency_key, effect_kind, "
        "status, external_ref, summary, payload_json, created_at, updated_at) VALUES (?1, ?2, "
        "'channel_delivery', ?3, 'channel.message.send', 'succeeded', ?4, 'Scheduled Channel "
        "provider receipt', ?5, ?6, ?6)");
    return insert &&
           insert->bind_text(1, fmt::format("execution-receipt-{}", nuvra::new_uuid_v4_hex())) &&
           insert->bind_text(2, run_id) && insert->bind_text(3, key) &&
           insert->bind_text(4, std::string_view(receipt.at("messageId").as_string())) &&
           insert->bind_text(5, json::serialize(payload)) && insert->bind_text(6, now_text) &&
           insert->run();
  }

  bool finish(const std::string& run_id, const std::string& worker) {
    const json::value output = sent_contract(run_id, nuvra::now_rfc3339());
    return bench_hand::terminal_commit(c_, run_id, worker, output, [&](const std::string& now) {
      return write_receipt(run_id, output, now);
    });
  }

  nuvra::storage::Connection& c_;
  std::string task_;
  std::string key_;
};

// Paired rounds as paired_ratio runs them, but with the runs each round uses started before
// the round is timed: `floor` is given the rows of a fresh running run of its own for each call.
template <typename Floor>
bench_paired::PairedRatio paired_delivery_ratio(DeliveryRuns& runs, nuvra::storage::Connection& app,
                                                Floor&& floor, bool& failed) {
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
  // The count works on the task's runs, so its cost could grow with the task's history: a fresh
  // task per size, filled first with runs sent the day before. Both sides add a run sent now
  // per call (taken out again after each round).
  for (const int size : {100, 2000}) {
    DeliveryRuns runs;
    if (!runs.ready || !runs.fill(size)) return 1;
    HandDelivery hand(*app_db, runs.task.id);
    if (!hand.ready()) {
      std::fprintf(stderr, "the send-count index is missing\n");
      return 1;
    }
    bench_bare::print_overhead(
        fmt::format("reservation and terminal commit, {} runs, vs the same by hand (goal <= 2)",
                    size)
            .c_str(),
        paired_delivery_ratio(
            runs, *app_db,
            [&](const std::vector<std::string>& rows) { return hand.deliver(rows.front()); },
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
