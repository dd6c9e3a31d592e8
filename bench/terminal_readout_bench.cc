// The command line's read-outs against a bare SQLite read of the same rows: one 64-event page of
// `runtime canonical-events` (digest and shape checks included) and the `ui --json` snapshot over
// 50 Workflow runs and 50 deliveries. Goal: each within 2x of its baseline.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/json/object.hpp>

#include "aux_bins/cli/headless_readout.h"
#include "aux_bins/cli/terminal_home.h"
#include "bare_read.h"
#include "bench_dir.h"
#include "domain/chat_store/records.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace cs = nuvra::domain::chat_store;
namespace wf = nuvra::domain::workflow;

// Holds the rows that all four benchmarks read: one thread with one run of 64 events, and one
// project with 50 workflow runs and 50 deliverables. A step that reports failure aborts the
// process, so no timing is taken over partial data.
struct Fixture {
  nuvra_bench::BenchDir dir{"nuvra-terminal-bench"};
  std::string project;
  Fixture() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
    // Comes after both environment variables are set, so the migrations and the database opened
    // below see the bench directory's paths.
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto tenant = nuvra::domain::company::resolve_local_tenant_context();
    auto company =
        nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                             tenant->owner_user_id)
                  ->id;
    auto c = nuvra::storage::open_app_database();
    cs::UpsertChatThreadInput thread;
    thread.thread_id = "s1";
    thread.source_session_key = "s1";
    thread.source = "nuvra_runtime";
    thread.title = "Bench";
    thread.status = "active";
    thread.project_id = project;
    if (!cs::upsert_chat_thread_row(*c, thread)) std::abort();
    // The thread row is stored first because the run names it through thread_id.
    cs::StartChatRunInput run;
    run.run_id = "r1";
    run.thread_id = "s1";
    run.assistant_message_id = "a1";
    run.source = "nuvra_runtime";
    run.runtime_family = "nuvra";
    run.runtime_backend = "nuvra_runtime";
    run.state = "in_progress";
    // The turn id t1 has to agree with the identity below, with each event's turnId, and with the
    // ids the page benchmark asks for.
    run.transport_meta_json =
        *nuvra::json::parse(R"({"nuvra":{"turnId":"t1","directDesktopRun":true}})");
    if (!cs::insert_chat_run_transaction(*c, run)) std::abort();
    const nuvra::aux_bins::cli::HeadlessRunIdentity id{"s1", "t1", "r1"};
    // Prepared once and reset for each row. Every row gets the same occurred_at, so only sequence
    // tells the order of the events.
    auto s = c->prepare(
        "INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, occurred_at) "
        "VALUES (?1, 'r1', ?2, 'message.delta', ?3, '2026-01-01T00:00:00Z')");
    // Sequences run from 1 to 64, which fills exactly one page of the 64 events that both event
    // benchmarks request.
    for (int i = 1; i <= 64; ++i) {
      // The 200-character text changes letter with i: 'b' for i = 1, 'a' for i = 26, 'm' for i =
      // 64.
      bj::value body = bj::object{{"type", "message.delta"},
                                  {"turnId", "t1"},
                                  {"ts", i},
                                  {"text", std::string(200, 'a' + i % 26)}};
      // The digest is taken over body, before the headlessCanonical key exists. Adding that key to
      // a copy keeps the digest from having to cover itself.
      bj::value stored = body;
      stored.as_object()["headlessCanonical"] = bj::object{
          {"schemaVersion", 1}, {"digest", nuvra::aux_bins::cli::headless_event_digest(body, id)}};
      (void)s->reset();
      (void)s->bind_text(1, "e" + std::to_string(i));
      (void)s->bind_int64(2, i);
      (void)s->bind_text(3, nuvra::json::write(stored));
      if (!s->run()) std::abort();
    }
    // Fifty of each kind matches the LIMIT 50 in the baseline's run and deliverable selects.
    for (int i = 0; i < 50; ++i) {
      wf::WorkflowRunDetail d;
      d.run.id = "run-" + std::to_string(i);
      d.run.workflow_id = "wf_1";
      d.run.workflow_version = 1;
      d.run.definition_snapshot.id = "wf_1";
      d.run.project_id = project;
      d.run.started_at = nuvra::now_rfc3339();
      // Called once the ids, snapshot and start time are filled in, and before the run is stored.
      wf::initial_workflow_run_state(d.run);
      if (!wf::create_workflow_run_execution(d)) std::abort();
      nuvra::domain::company::Deliverable del;
      del.kind = "workflow_result";
      del.project_id = project;
      del.title = "Result " + std::to_string(i);
      del.updated_at = nuvra::now_rfc3339();
      // Each deliverable gets its own key, k0 to k49.
      if (!nuvra::domain::company::record_deliverable(*c, tenant->tenant_id, tenant->owner_user_id,
                                                      del, "k" + std::to_string(i))) {
        std::abort();
      }
    }
  }
};

// The static is built on the first call. Each benchmark calls this before its timing loop, so the
// set-up is never part of a measurement, whichever benchmark is run first or alone.
Fixture& fixture() {
  static Fixture f;
  return f;
}

using nuvra_bench::bare_read;

void BM_CanonicalEventsPage(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto page = nuvra::aux_bins::cli::read_headless_run_events("s1", "t1", "r1", 0, 64);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CanonicalEventsPage);

void BM_CanonicalEventsBaselineSqlite(benchmark::State& state) {
  fixture();
  // Selects the payload column alone, in the page's order and size. Digest and shape checks
  // therefore count only against the read-out.
  for (auto _ : state) {
    bare_read(
        "SELECT payload_json FROM chat_run_events WHERE run_id='r1' ORDER BY sequence LIMIT 64");
  }
}
BENCHMARK(BM_CanonicalEventsBaselineSqlite);

void BM_TerminalSnapshot(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto snapshot = nuvra::aux_bins::cli::build_terminal_snapshot(std::nullopt, std::nullopt);
    // Turning the snapshot into text is inside the timed loop, so the measured cost covers the
    // JSON output as well as the reads.
    benchmark::DoNotOptimize(nuvra::json::write(snapshot));
  }
}
BENCHMARK(BM_TerminalSnapshot);

void BM_TerminalSnapshotBaselineSqlite(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    // Three separate selects stand for the snapshot's data: workflow runs, deliverables and
    // projects.
    bare_read(
        "SELECT * FROM execution_runs WHERE kind='workflow' ORDER BY started_at DESC LIMIT 50");
    bare_read("SELECT * FROM deliverables ORDER BY updated_at DESC LIMIT 50");
    bare_read("SELECT * FROM projects LIMIT 100");
  }
}
BENCHMARK(BM_TerminalSnapshotBaselineSqlite);

}  // namespace
