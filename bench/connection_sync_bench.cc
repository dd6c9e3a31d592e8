// Three paired figures of the connection actions, each against its named baseline in the same
// run:
// - the visual critic's reading of a 4 MiB streamed answer (completion watch per chunk, then
//   the stream assembled) vs appending the same chunks and parsing each event by hand;
// - capability_run_list's body over 200 runs (the listing and its JSON) vs one SELECT of them;
// - a forced sync run over 200 connections vs its floor (the run's own statements, its reads
//   and its two committed writes per connection, replayed by hand in the same transactions and
//   checked to change as many rows), vs the two writes per connection alone and vs 200 bare
//   upserts of their sync rows.
// Every successful sync files two context memory records (its summary and its triage decision,
// the latter under a new id each time) in records.json, which each put reads and writes whole;
// the store keeps up to a thousand decisions, so left alone every sync run would find more to
// rewrite than the last until that bound. Each sync run here starts from an empty store, the
// removal untimed, so that every figure is the same work.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "commands/connectors/connection_sync.h"
#include "domain/company/project_workspace.h"
#include "domain/connectors/service/visual_model.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/services/memory_services.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "paired.h"
#include "statement_replay.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace svc = nuvra::domain::connectors::service;
namespace wc = nuvra::domain::workflow_capabilities;
namespace cc = nuvra::commands::connectors;

constexpr std::size_t kChunk = 16 * 1024;
constexpr int kRows = 200;

// A chat-completions stream of about 4 MiB: many content deltas, a finish and the done marker.
std::string critic_stream() {
  std::string out;
  const std::string piece(200, 'x');
  const std::string event =
      "data: " +
      bj::serialize(bj::object{
          {"choices",
           bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", piece}}}}}}}) +
      "\n\n";
  while (out.size() < 4 * 1024 * 1024) out += event;
  out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-connection-sync-bench"};
  std::string stream = critic_stream();
  Setup() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto project = nuvra::domain::company::resolve_project_workspace_root(std::nullopt);
    auto c = nuvra::storage::open_app_database();
    if (!project || !c) std::abort();
    for (int i = 0; i < kRows; ++i) {
      wc::CreateCapabilityRunInput in;
      in.capability_id = "http.request";
      in.project_id = project->project_id;
      if (!wc::create_capability_run(*c, in)) std::abort();
      const std::string id = "app:bench:" + std::to_string(1000 + i);
      auto s = c->prepare(
          "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
          "display_name, status, auth_kind, created_at, updated_at) VALUES (?1, 'bench', 'app', "
          "'provider-api', ?1, 'configured', 'api_key', 't', 't')");
      if (!s || !s->bind_text(1, id) || !s->run()) std::abort();
      if (!c->exec("INSERT INTO app_connection_grants (id, instance_id, scope_kind, scope_id, "
                   "status, created_at, updated_at) VALUES ('g-" +
                   id + "', '" + id + "', 'role', 'r', 'active', 't', 't')")) {
        std::abort();
      }
      nuvra::domain::connectors::store::UpsertConnectionSyncPolicyInput policy;
      policy.instance_id = id;
      policy.enabled = true;
      if (!nuvra::domain::connectors::store::upsert_connection_sync_policy(*c, id, "bench",
                                                                           policy)) {
        std::abort();
      }
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

bool ours_critic() {
  const std::string& stream = setup().stream;
  std::string buffer;
  svc::SseCompletionWatch watch;
  bool complete = false;
  for (std::size_t at = 0; at < stream.size() && !complete; at += kChunk) {
    buffer.append(stream, at, kChunk);
    complete = watch.complete_after(buffer);
  }
  if (!complete) return false;
  auto answer = svc::parse_visual_critic_stream(buffer);
  return answer.has_value();
}

bool baseline_critic() {
  const std::string& stream = setup().stream;
  std::string buffer;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) buffer.append(stream, at, kChunk);
  std::string content;
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    std::size_t end = buffer.find("\n\n", pos);
    if (end == std::string::npos) end = buffer.size();
    std::string_view block(buffer.data() + pos, end - pos);
    pos = end + 2;
    if (!block.starts_with("data: ")) continue;
    block.remove_prefix(6);
    if (block == "[DONE]") break;
    boost::system::error_code ec;
    bj::value v = bj::parse(block, ec);
    if (ec) return false;
    if (const bj::value* c = v.find_pointer("/choices/0/delta/content", ec); c && c->is_string()) {
      content += c->get_string();
    }
  }
  return !content.empty();
}

bool ours_run_list() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  wc::CapabilityRunListQuery query;
  query.limit = kRows;
  auto runs = wc::list_capability_runs_with_ledger_link(*c, query);
  if (!runs || runs->size() != static_cast<std::size_t>(kRows)) return false;
  return !bj::serialize(nuvra::to_json_value(*runs)).empty();
}

bool baseline_run_list() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  auto s = c->prepare("SELECT * FROM capability_runs ORDER BY created_at DESC LIMIT 200");
  if (!s) return false;
  int rows = 0;
  std::size_t bytes = 0;
  while (true) {
    auto step = s->step();
    if (!step) return false;
    if (*step != nuvra::storage::StepResult::kRow) break;
    for (int i = 0; i < s->column_count(); ++i) bytes += s->column_text(i).size();
    ++rows;
  }
  return rows == kRows && bytes > 0;
}

nuvra::Result<bj::value> no_resources(const cc::DiscoverConnectionResourcesInput&) {
  return bj::value(bj::object{{"message", "nothing"}, {"resources", bj::array()}});
}

bool ours_sync_run() {
  cc::RunConnectionSyncInput input;
  input.force = true;
  input.limit = 50;
  // Four batches of 50: the run's own upper bound per call.
  for (int batch = 0; batch < kRows / 50; ++batch) {
    auto run = cc::run_due_connection_syncs(
        input, no_resources, nuvra::domain::context_memory::context_memory_record_store());
    if (!run || run->synced_count != 50) return false;
  }
  return true;
}

// The context memory as the set-up left it: no records yet.
void empty_context_memory() {
  std::error_code ec;
  fs::remove(nuvra::domain::context_memory::context_memory_records_path(), ec);
  if (ec) std::abort();
}

bool baseline_sync_run() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  for (int i = 0; i < kRows; ++i) {
    auto s = c->prepare(
        "INSERT INTO app_connection_sync_states (instance_id, connector_id, enabled, status, "
        "summary_json, created_at, updated_at) VALUES (?1, 'bench', 1, 'succeeded', '{}', 't', "
        "'t') ON CONFLICT(instance_id) DO UPDATE SET status = excluded.status, summary_json = "
        "excluded.summary_json, updated_at = excluded.updated_at");
    if (!s || !s->bind_text(1, "app:bench:" + std::to_string(1000 + i)) || !s->run()) return false;
  }
  return true;
}

// What the run's two durable points cost on their own: per connection the running mark and
// the result, each one committed statement, and nothing else.
bool floor_sync_run() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "app:bench:" + std::to_string(1000 + i);
    auto mark = c->prepare(
        "UPDATE app_connection_sync_states SET status = 'running', last_sync_at = 't', "
        "updated_at = 't' WHERE instance_id = ?1");
    if (!mark || !mark->bind_text(1, id) || !mark->run()) return false;
    auto result = c->prepare(
        "UPDATE app_connection_sync_states SET status = 'succeeded', last_success_at = 't', "
        "next_sync_at = 't', last_error = NULL, summary_json = '{}', updated_at = 't' WHERE "
        "instance_id = ?1");
    if (!result || !result->bind_text(1, id) || !result->run()) return false;
  }
  return true;
}

void BM_CriticStream(benchmark::State& state) { bench_paired::time_checked(state, ours_critic); }
BENCHMARK(BM_CriticStream)->UseRealTime();

void BM_CapabilityRunList(benchmark::State& state) {
  bench_paired::time_checked(state, ours_run_list);
}
BENCHMARK(BM_CapabilityRunList)->UseRealTime();

void BM_SyncRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    empty_context_memory();
    state.ResumeTiming();
    if (!ours_sync_run()) {
      state.SkipWithError("the benchmark's own work failed");
      return;
    }
  }
}
// A run takes seconds (400 memory puts, each a synced rewrite of records.json).
BENCHMARK(BM_SyncRun)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  // One paired figure: `ours` against `baseline`, each call checked.
  auto pair = [&](const char* label, bool (*ours)(), bool (*baseline)(), int rounds,
                  std::chrono::milliseconds round_time) {
    bench_bare::print_overhead(
        label, bench_paired::paired_ratio([&] { failed |= !ours(); },
                                          [&] { failed |= !baseline(); }, rounds, round_time));
  };
  using std::chrono::milliseconds;
  pair("critic 4 MiB stream vs append + hand parse", ours_critic, baseline_critic, 15,
       milliseconds(100));
  pair("capability_run_list 200 runs vs one SELECT", ours_run_list, baseline_run_list, 15,
       milliseconds(100));
  // A sync run against a floor of milliseconds: one run a round, each from an empty memory.
  auto sync_pair = [&](const char* label, bool (*baseline)()) {
    bench_bare::print_overhead(label, bench_paired::paired_ratio_each(
                                          [&] { failed |= !ours_sync_run(); },
                                          [&] { failed |= !baseline(); }, empty_context_memory));
  };
  // The floor: the statements of one forced run, recorded on the connections it opens and
  // replayed by hand; checked first to change as many rows as a run. The run recorded is a
  // later one: the first also fills the connection projection, which later runs leave as is.
  {
    if (!ours_sync_run()) return 1;
    auto db = nuvra::storage::open_app_database();
    if (!db) return 1;
    std::uint64_t round = 0;
    const auto floor = bench_replay::checked_floor(*db, nuvra::storage_plane::app_db_path(),
                                                   ours_sync_run, {}, "sync run", round);
    if (!floor) return 1;
    const auto& statements = *floor;
    bench_bare::print_overhead(
        "sync run 200 connections vs its statements by hand (goal <= 1.5)",
        bench_paired::paired_ratio_each(
            [&] { failed |= !ours_sync_run(); },
            [&] { failed |= !bench_replay::replay(*db, statements, ++round); },
            empty_context_memory));
  }
  sync_pair("sync run 200 connections vs 200 bare upserts", baseline_sync_run);
  // How far the run is from what its durable writes cost, and what they cost.
  sync_pair("sync run 200 connections vs its 400 durable writes", floor_sync_run);
  pair("400 durable writes vs 200 bare upserts", floor_sync_run, baseline_sync_run, 9,
       milliseconds(200));
  return failed ? 1 : 0;
}
