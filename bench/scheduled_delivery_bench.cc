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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "bare_transactions.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "hand_scheduled_run.h"
#include "paired.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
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

// What the count needs of a run's output, read in one pass of the JSON parser: the texts at
// /loopContractV1/delivery/status and at .../receipt/idempotencyKey and .../receipt/sentAt,
// and the kinds of those values and of the receipt. As json::parse reads an object, a member
// given again replaces the earlier one and all below it. A text that does not parse (or has
// more after the document) is an empty object: no facts.
class CountFactsReader {
 public:
  enum class Kind : std::uint8_t { kAbsent, kText, kObject, kOther };
  struct Facts {
    Kind status = Kind::kAbsent, receipt = Kind::kAbsent, key = Kind::kAbsent,
         sent_at = Kind::kAbsent;
    std::string status_text, key_text, sent_at_text;
  };

  // Valid until the next read.
  const Facts& read(std::string_view text) {
    parser_.reset();
    parser_.handler().restart();
    boost::system::error_code ec;
    const std::size_t used = parser_.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) parser_.handler().restart();
    return parser_.handler().facts;
  }

 private:
  using ec_t = boost::system::error_code;
  enum class Frame : std::uint8_t { kRoot, kContract, kDelivery, kReceipt, kOther };
  enum class Slot : std::uint8_t {
    kDocument,
    kContract,
    kDelivery,
    kStatus,
    kReceipt,
    kKey,
    kSentAt,
    kNone
  };

  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Facts facts;
    std::vector<Frame> frames;
    Slot next = Slot::kDocument;
    std::string key;
    std::string* text = nullptr;
    bool in_string = false;

    // No facts; the texts keep their room for the next run's.
    void clear_facts() {
      facts.status = facts.receipt = facts.key = facts.sent_at = Kind::kAbsent;
      facts.status_text.clear();
      facts.key_text.clear();
      facts.sent_at_text.clear();
    }
    void restart() {
      clear_facts();
      frames.clear();
      next = Slot::kDocument;
      key.clear();
      text = nullptr;
      in_string = false;
    }
    // The value now starting takes the pending slot; returns the frame an object opens.
    Frame begin(Kind kind) {
      const Slot slot = next;
      next = Slot::kNone;
      text = nullptr;
      const bool object = kind == Kind::kObject;
      std::string* target = nullptr;
      switch (slot) {
        case Slot::kDocument:
          return object ? Frame::kRoot : Frame::kOther;
        case Slot::kContract:
        case Slot::kDelivery:
          clear_facts();
          if (!object) return Frame::kOther;
          return slot == Slot::kContract ? Frame::kContract : Frame::kDelivery;
        case Slot::kReceipt:
          facts.receipt = kind;
          facts.key = facts.sent_at = Kind::kAbsent;
          facts.key_text.clear();
          facts.sent_at_text.clear();
          return object ? Frame::kReceipt : Frame::kOther;
        case Slot::kStatus:
          facts.status = kind;
          target = &facts.status_text;
          break;
        case Slot::kKey:
          facts.key = kind;
          target = &facts.key_text;
          break;
        case Slot::kSentAt:
          facts.sent_at = kind;
          target = &facts.sent_at_text;
          break;
        case Slot::kNone:
          return Frame::kOther;
      }
      target->clear();
      if (kind == Kind::kText) text = target;
      return Frame::kOther;
    }
    Slot slot_of(std::string_view k) const {
      switch (frames.back()) {
        case Frame::kRoot:
          return k == "loopContractV1" ? Slot::kContract : Slot::kNone;
        case Frame::kContract:
          return k == "delivery" ? Slot::kDelivery : Slot::kNone;
        case Frame::kDelivery:
          return k == "status" ? Slot::kStatus : k == "receipt" ? Slot::kReceipt : Slot::kNone;
        case Frame::kReceipt:
          return k == "idempotencyKey" ? Slot::kKey : k == "sentAt" ? Slot::kSentAt : Slot::kNone;
        case Frame::kOther:
          return Slot::kNone;
      }
      return Slot::kNone;
    }
    bool scalar() {
      begin(Kind::kOther);
      return true;
    }

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
      frames.push_back(begin(Kind::kObject));
      return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
      frames.pop_back();
      return true;
    }
    bool on_array_begin(ec_t&) {
      begin(Kind::kOther);
      frames.push_back(Frame::kOther);
      return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
      frames.pop_back();
      return true;
    }
    bool on_key_part(std::string_view s, std::size_t, ec_t&) {
      key += s;
      return true;
    }
    bool on_key(std::string_view s, std::size_t, ec_t&) {
      if (key.empty()) {
        next = slot_of(s);
        return true;
      }
      key += s;
      next = slot_of(key);
      key.clear();
      return true;
    }
    bool on_string_part(std::string_view s, std::size_t, ec_t&) {
      if (!in_string) begin(Kind::kText);
      in_string = true;
      if (text) *text += s;
      return true;
    }
    bool on_string(std::string_view s, std::size_t, ec_t&) {
      if (!in_string) begin(Kind::kText);
      in_string = false;
      if (text) *text += s;
      text = nullptr;
      return true;
    }
    bool on_number_part(std::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t, std::string_view, ec_t&) { return scalar(); }
    bool on_uint64(std::uint64_t, std::string_view, ec_t&) { return scalar(); }
    bool on_double(double, std::string_view, ec_t&) { return scalar(); }
    bool on_bool(bool, ec_t&) { return scalar(); }
    bool on_null(ec_t&) { return scalar(); }
    bool on_comment_part(std::string_view, ec_t&) { return true; }
    bool on_comment(std::string_view, ec_t&) { return true; }
  };

  json::basic_parser<Handler> parser_{json::parse_options{}};
};

// One delivery by hand with SQLite statements on app.db's schema, on a running run of the
// task (its row and its ledger run, both with the run's id), doing what the delivery must:
// Reservation, one BEGIN IMMEDIATE transaction, so the count and the write cannot be split:
//  1. read the run's output under the owner-run condition (run running, ledger run running, the
//     caller's worker holding a live lease): only the lease holder may reserve;
//  2. parse it: a run that already has a delivery status is never reserved again;
//  3. count the task's sends of the day: the output of every run of the task (a reservation of
//     any day counts, and only the output says which do; the runs' (task_id, started_at) index
//     serves the selection), each parsed and judged by the counting table: the budget is
//     counted from the runs;
//  4. write the contract with its "reservedAt" under the same conditions (and no delivery status
//     yet) in the update's own WHERE clause, and commit.
// Terminal commit: bench_hand::terminal_commit, with the receipt its output calls for:
//  5. the output's delivery was sent: look up the delivery receipt by its idempotency key and
//     write it.
class HandDelivery {
 public:
  HandDelivery(nuvra::storage::Connection& c, std::string task_id)
      : c_(c), task_(std::move(task_id)) {}

  bool deliver(const std::string& run_id) {
    const std::string worker = st::scheduled_run_worker_identity(run_id);
    return reserve(run_id, worker) && finish(run_id, worker);
  }

  // Step 3: the task's runs that count against the day starting at `day_start`.
  std::optional<std::uint32_t> count_day(nuvra::Timestamp day_start) {
    auto runs = c_.prepare("SELECT output_json FROM scheduled_task_runs WHERE task_id = ?1");
    if (!runs || !runs->bind_text(1, task_)) return std::nullopt;
    std::uint32_t count = 0;
    while (true) {
      auto step = runs->step();
      if (!step) return std::nullopt;
      if (*step != StepResult::kRow) break;
      if (!runs->column_is_null(0) && counts(reader_.read(column_view(*runs)), day_start)) {
        ++count;
      }
    }
    return count;
  }

 private:
  using Statement = nuvra::storage::Statement;
  using StepResult = nuvra::storage::StepResult;

  static constexpr std::string_view kLiveOwner =
      "EXISTS (SELECT 1 FROM execution_runs e JOIN execution_leases l ON l.run_id = e.id WHERE "
      "e.id = scheduled_task_runs.execution_run_id AND e.kind = 'scheduled_task' AND "
      "e.owner_kind = 'scheduled_task_run' AND e.owner_id = scheduled_task_runs.id AND e.state "
      "= 'running' AND l.worker_instance_id = ?3 AND datetime(l.expires_at) > datetime(?4))";

  using Kind = CountFactsReader::Kind;

  // The counting table: a sent run stops counting only with a usable receipt of an earlier day.
  static bool counts(const CountFactsReader::Facts& f, nuvra::Timestamp day_start) {
    if (f.status != Kind::kText) return false;
    const std::string_view s = f.status_text;
    if (s == "dispatching" || s == "delivery_ambiguous" || s == "delivery_receipt_mismatch") {
      return true;
    }
    if (s != "sent") return false;
    if (f.receipt != Kind::kObject || f.key != Kind::kText || nuvra::is_blank(f.key_text) ||
        f.sent_at != Kind::kText) {
      return true;
    }
    auto when = nuvra::parse_rfc3339(f.sent_at_text);
    return !when || *when >= day_start;
  }
  // The text of the row's first column in place: it lives until the next step.
  static std::string_view column_view(Statement& row) {
    sqlite3_stmt* h = row.handle();
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
    return {bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_column_bytes(h, 0))};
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
      const CountFactsReader::Facts& own = reader_.read(column_view(*read));
      if (own.status == Kind::kText && !nuvra::is_blank(own.status_text)) return false;
    }
    const std::optional<std::uint32_t> count = count_day(st::utc_day_start(now));
    if (!count || *count >= (1u << 30)) return false;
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
  CountFactsReader reader_;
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
    // The floor counts what the store counts, before and after a send of today.
    const std::vector<std::string> sent = runs.start(1);
    if (sent.empty()) return 1;
    for (int check = 0; check < 2; ++check) {
      const nuvra::Timestamp day = st::utc_day_start(nuvra::now());
      auto ours = st::count_reserved_or_dispatched_sends(*app_db, runs.task.id, day);
      const std::optional<std::uint32_t> by_hand = hand.count_day(day);
      if (!ours || !by_hand || *ours != *by_hand || *ours != static_cast<std::uint32_t>(check)) {
        std::fprintf(stderr, "the count by hand differs from the store's\n");
        return 1;
      }
      if (check == 0 && !runs.deliver(sent.front())) return 1;
    }
    if (!runs.forget(*app_db, sent)) return 1;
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
