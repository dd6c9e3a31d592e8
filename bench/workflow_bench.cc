// Workflow engine throughput: one run of 20 no-op nodes driven by the worker tick with its
// whole ledger trail, against its floor (the same run written by hand on app.db's schema, its
// steps listed at the floor below), at 20 and at 5 nodes, and the old bare single-row
// BEGIN IMMEDIATE transactions (20, one per node, and as many as the run commits); and claims per
// second by one and by eight workers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "hand_sql.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace wf = nuvra::domain::workflow;
namespace ledger = nuvra::domain::execution_ledger;

constexpr int kNodes = 20;
// Per node: the attempt's records before the executor (step, checkpoint, prepared and
// dispatched receipts) in one, the executor's receipt, the store; per run: create, claim, the
// store as running and the final store.
constexpr int kTransactionsPerRun = kNodes * 3 + 4;

const fs::path& bench_data_dir() {
  static const fs::path dir = bench_bare::make_bench_data_dir("nuvra-workflow-bench");
  return dir;
}

std::atomic<long> g_sequence{0};

wf::WorkflowRunDetail chain_detail(int nodes) {
  wf::WorkflowRunDetail detail;
  auto& def = detail.run.definition_snapshot;
  def.id = "wf_bench";
  def.name = "bench";
  def.version = 1;
  def.status = "active";
  def.created_at = def.updated_at = nuvra::now_rfc3339();
  detail.run.id = fmt::format("bench-run-{}", g_sequence++);
  detail.run.workflow_id = def.id;
  detail.run.workflow_version = 1;
  detail.run.started_at = nuvra::now_rfc3339();
  for (int i = 0; i < nodes; ++i) {
    wf::WorkflowNode n;
    n.id = fmt::format("n{}", i);
    n.type = "design";
    n.name = n.id;
    n.config = wf::default_workflow_node_config();
    n.policy = wf::default_workflow_node_policy();
    def.nodes.push_back(n);
    if (i > 0)
      def.edges.push_back({fmt::format("e{}", i), fmt::format("n{}", i - 1), n.id, {}, {}});
    wf::WorkflowRunNode r;
    r.run_id = detail.run.id;
    r.node_id = n.id;
    r.status = "pending";
    detail.node_runs.push_back(r);
  }
  wf::initial_workflow_run_state(detail.run);
  return detail;
}

struct Engine {
  wf::testing::FakeValidationServices node_services;
  wf::testing::FakeRuntimeServices runtime;
  wf::WorkflowEngine engine{node_services, runtime};
};

bool one_run(const Engine& e, int nodes = kNodes) {
  wf::WorkflowRunDetail detail = chain_detail(nodes);
  if (!wf::create_workflow_run_execution(detail)) return false;
  auto ran = wf::run_workflow_worker_tick_inline(e.engine, detail.run.id);
  return ran && *ran;
}

using bench_bare::bare_transactions;
using bench_bare::print_overhead;

void BM_WorkflowRun20NoOpNodes(benchmark::State& state) {
  bench_data_dir();
  if (!nuvra::wiring::register_all_app_migrations()) {
    state.SkipWithError("app.db migration list refused");
    return;
  }
  Engine e;
  for (auto _ : state) {
    if (!one_run(e)) {
      state.SkipWithError("workflow run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowRun20NoOpNodes)->UseRealTime();

void BM_WorkflowClaims(benchmark::State& state) {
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
  for (auto _ : state) {
    state.PauseTiming();
    wf::WorkflowRunDetail detail = chain_detail(1);
    bool created = bool(wf::create_workflow_run_execution(detail));
    state.ResumeTiming();
    ledger::ExecutionClaimRequest identity = ledger::worker_lease_identity();
    identity.worker_instance_id += fmt::format("-{}", state.thread_index());
    auto claimed = ledger::claim_next_execution_run(
        *c, identity, nuvra::now_rfc3339(), ledger::ExecutionRunKind::kWorkflow, std::nullopt);
    if (!created || !claimed || !*claimed) {
      state.SkipWithError("claim failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowClaims)->Threads(1)->Threads(8)->UseRealTime();

// ---- The floor of one run, by hand -------------------------------------------------------------
//
// The same run on the same connection's schema, each step with what asks for it. Every write is
// made; a read or check is made once per transaction where its answer can refuse the write or
// shape what is stored (under BEGIN IMMEDIATE nothing else can change it in between); what a
// writer reads back and its caller drops is not made. Sequence numbers are read once per
// transaction and counted on from there.
//  create (one transaction): the local tenant looked up (a run with no project takes it); the
//    run row inserted queued at version 1 with its policy, context and definition texts (a new
//    workflow run is one execution run owning itself); "run.created" at sequence 1 (a new
//    execution run's first event); one pending step row per node (node runs are steps); the
//    events "workflow.run.created" and "workflow.approvals.snapshot" (creation records both);
//  claim (one transaction): the candidate selected by state and lease among the runs of that id,
//    the run read for its version; the incomplete-projection test, the three step recoveries, the
//    unresolved-receipt test and the release of reattachable steps (a claim classifies and
//    repairs before it hands a run out); the lease upserted, the run moved to claimed at the
//    version read, "run.claimed" appended (the claim leases, moves and records);
//  the claimed run loaded: its row, its steps, its latest approvals snapshot and memory
//    admission, the definition and context parsed (the worker drives the run it loaded);
//  the governed skill scope and the work scope, each an event in a transaction of its own with
//    the run read first (progress events are refused on a sealed run);
//  the store as running (one transaction): the run's head read and checked for identity and
//    version, the worker's live lease checked (a running run is written by its lease holder),
//    its three texts updated under the version, every step's update time set (each save gives
//    every step row the save's time; none changed since creation), the approvals snapshot and
//    "workflow.run.updated", the move to running with "workflow.lifecycle_transitioned";
//  the memory resolution: whether it started, then its two events, each in its own transaction;
//  the lease heartbeat started as a thread of its own for the length of the dispatch;
//  a cancellation check at the start of the pass, and per node:
//    a cancellation check before the node and one before its attempt (both are asked for);
//    the attempt's trail (one transaction): the run read for its state and version, the live
//      lease checked, the step upserted running, the checkpoint at the next sequence with its
//      digest, the receipt looked up under the attempt key (its binding and order are checked),
//      then "prepared" and "dispatched" (the trail before the executor);
//    the outcome (one transaction): the run read (no receipt on a sealed run), the lease checked,
//      the receipt looked up and moved to "succeeded" (the trail after the executor);
//    the node's result file written in the run's artifact folder (a succeeded node leaves one);
//    the store (one transaction): head and lease as above, the three texts, the node's step row
//      upserted and every other step's update time set, the approvals snapshot and
//      "workflow.run.updated", the version raised (a save at the same state is a projection
//      update);
//  a cancellation check after the dispatch; the final store as above with the move to completed,
//  its event and the lease deleted (a terminal run holds no lease).
namespace hand {

using hand_sql::step;
using hand_sql::Value;

// What the engine's own resolvers put into a run, read once from a run of ours: the floor stores
// documents of the same content rather than computing the scope and memory resolutions again.
struct Shapes {
  std::string definition;
  std::string policy;
  boost::json::value scoped_context;  // the run's context after scope resolution
  std::string skills_payload;
  std::string work_scope_payload;
  std::string memory_payload;
};

constexpr const char* kInsertEvent =
    "INSERT INTO execution_events (id, run_id, sequence, event_type, state, step_key, summary, "
    "payload_json, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8)";
constexpr const char* kNextEvent =
    "SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_events WHERE run_id = ?1";
constexpr const char* kLease =
    "SELECT EXISTS(SELECT 1 FROM execution_leases WHERE run_id = ?1 AND worker_instance_id = ?2 "
    "AND expires_at > ?3)";
constexpr const char* kCancel =
    "SELECT EXISTS(SELECT 1 FROM execution_events WHERE run_id = ?1 AND event_type = "
    "'run.cancel_requested')";
constexpr const char* kRunState = "SELECT state, state_version FROM execution_runs WHERE id = ?1";
constexpr const char* kRunHead =
    "SELECT state_version, kind, owner_kind, owner_id, state, tenant_id, company_id, project_id, "
    "role_id, workflow_id, started_at FROM execution_runs WHERE id = ?1";
constexpr const char* kNodeStep =
    "INSERT INTO execution_steps (id, run_id, step_key, kind, status, attempt, idempotency_key, "
    "input_json, output_json, condition_json, error_code, error_summary, started_at, finished_at, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '{}', NULL, ?10, ?11, "
    "?12, ?13, ?13) ON CONFLICT(run_id, step_key) DO UPDATE SET kind = excluded.kind, status = "
    "excluded.status, attempt = excluded.attempt, idempotency_key = excluded.idempotency_key, "
    "input_json = excluded.input_json, output_json = excluded.output_json, error_summary = "
    "excluded.error_summary, started_at = excluded.started_at, finished_at = "
    "excluded.finished_at, updated_at = excluded.updated_at";
constexpr const char* kTouchSteps =
    "UPDATE execution_steps SET updated_at = ?2 WHERE run_id = ?1 AND updated_at IS NOT ?2 AND "
    "step_key IN (SELECT value FROM json_each(?3))";
constexpr const char* kReceiptByKey =
    "SELECT status, step_key, effect_kind FROM execution_receipts WHERE run_id = ?1 AND "
    "idempotency_key = ?2";
constexpr const char* kReceipt =
    "INSERT INTO execution_receipts (id, run_id, step_key, idempotency_key, effect_kind, status, "
    "external_ref, summary, payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
    "'design', ?5, NULL, 'Workflow step dispatch lifecycle', "
    "'{\"externalAction\":null,\"retrySafeRead\":false}', ?6, ?6) ON CONFLICT(run_id, "
    "idempotency_key) DO UPDATE SET status = excluded.status, external_ref = "
    "COALESCE(excluded.external_ref, execution_receipts.external_ref), updated_at = "
    "excluded.updated_at";
constexpr const char* kTransition =
    "UPDATE execution_runs SET state = ?3, state_version = state_version + 1, next_eligible_at = "
    "NULL, terminal_verdict = ?4, error_code = NULL, error_summary = NULL, updated_at = ?5, "
    "started_at = ?6, finished_at = ?7 WHERE id = ?1 AND state_version = ?2";

struct Run {
  std::string id;
  std::string worker;
  std::vector<std::string> nodes;
  std::int64_t version = 0;
  std::string started_at;
};

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hand workflow run: %s\n", what);
    std::abort();
  }
}

template <class Body>
void in_transaction(nuvra::storage::Connection& c, Body&& body) {
  must(bool(c.exec("BEGIN IMMEDIATE")), "begin");
  body();
  must(bool(c.exec("COMMIT")), "commit");
}

std::string hex_id(const char* prefix) { return prefix + nuvra::new_uuid_v4_hex(); }

std::int64_t next_event(nuvra::storage::Connection& c, const Run& r) {
  return step(c, kNextEvent, {r.id}).first_int;
}

void event(nuvra::storage::Connection& c, const Run& r, const char* prefix, std::int64_t sequence,
           const char* type, const char* state, Value summary, std::string payload,
           const std::string& at) {
  step(c, kInsertEvent,
       {hex_id(prefix), r.id, sequence, std::string(type), std::string(state), std::move(summary),
        std::move(payload), at});
}

void check_lease(nuvra::storage::Connection& c, const Run& r, const std::string& now) {
  must(step(c, kLease, {r.id, r.worker, now}).first_int == 1, "lease");
}

std::string context_text(const boost::json::value& inner, const char* status,
                         const char* public_status) {
  return boost::json::serialize(boost::json::object{{"context", inner},
                                                    {"inboxTaskId", nullptr},
                                                    {"input", nullptr},
                                                    {"publicStatus", public_status},
                                                    {"workflowStatus", status},
                                                    {"workflowVersion", 1}});
}

std::string status_payload(const char* status) {
  return fmt::format("{{\"workflowStatus\":\"{}\"}}", status);
}

std::string node_key(const Run& r, const std::string& node) {
  return fmt::format("{}:{}:1", r.id, node);
}

std::string step_row_id(const Run& r, const std::string& node) {
  return fmt::format("workflow-step-{}-node-{}", r.id, nuvra::sha256_hex_of_bytes(node));
}

// The node ids other than `except`, as the JSON list the touch statement takes.
std::string other_nodes(const Run& r, const std::string* except) {
  boost::json::array list;
  for (const auto& n : r.nodes)
    if (except == nullptr || n != *except) list.emplace_back(n);
  return boost::json::serialize(list);
}

// One save under the lease: head, lease, the three texts, the node's step (if any), the other
// steps' time, the approvals snapshot and the run's update; `move` then changes its state.
template <class Move>
void store(nuvra::storage::Connection& c, Run& r, const std::string& context,
           const std::string* node, const std::string& node_output, const std::string& node_input,
           const std::string& node_started, const std::string& node_finished, Move&& move) {
  in_transaction(c, [&] {
    const std::string now = nuvra::now_rfc3339();
    const auto head = step(c, kRunHead, {r.id});
    must(head.rows == 1 && head.first_int == r.version, "head");
    check_lease(c, r, now);
    must(step(c,
              "UPDATE execution_runs SET execution_policy_json = COALESCE(?3, "
              "execution_policy_json), context_json = ?4, definition_snapshot_json = COALESCE(?5, "
              "definition_snapshot_json) WHERE id = ?1 AND state_version = ?2 AND kind = "
              "'workflow'",
              {r.id, r.version, {}, context, {}})
                 .changes == 1,
         "texts");
    if (node != nullptr) {
      step(c, kNodeStep,
           {step_row_id(r, *node),
            r.id,
            *node,
            std::string("design"),
            std::string("success"),
            std::int64_t{1},
            node_key(r, *node),
            node_input,
            node_output,
            {},
            node_started,
            node_finished,
            now});
    }
    step(c, kTouchSteps, {r.id, now, other_nodes(r, node)});
    const std::int64_t sequence = next_event(c, r);
    move(now, sequence);
  });
}

void progress_event(nuvra::storage::Connection& c, const Run& r, const char* type,
                    const char* summary, const std::string& payload) {
  in_transaction(c, [&] {
    const auto run = step(c, kRunState, {r.id});
    must(run.rows == 1, "run for event");
    event(c, r, "execution-event-", next_event(c, r), type, run.first.c_str(), std::string(summary),
          payload, nuvra::now_rfc3339());
  });
}

class Heartbeat {
 public:
  Heartbeat()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopped_; });
        }) {}
  ~Heartbeat() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

void create(nuvra::storage::Connection& c, const Shapes& shapes, Run& r) {
  in_transaction(c, [&] {
    const std::string now = nuvra::now_rfc3339();
    const auto tenant = step(c, "SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1", {});
    const Value tenant_id = tenant.rows == 1 ? Value(tenant.first) : Value();
    const std::string context = context_text(
        boost::json::object{{"queuedBy", "workflow_run_enqueue"}}, "queued", "pending");
    step(c,
         "INSERT INTO execution_runs (id, schema_version, kind, owner_kind, owner_id, "
         "root_run_id, parent_run_id, tenant_id, company_id, project_id, role_id, workflow_id, "
         "state, state_version, execution_policy_json, context_json, definition_snapshot_json, "
         "idempotency_key, next_eligible_at, terminal_verdict, error_code, error_summary, "
         "created_at, updated_at, started_at, finished_at) VALUES (?1, 1, 'workflow', "
         "'workflow_run', ?1, ?1, NULL, ?2, NULL, NULL, NULL, 'wf_bench', 'queued', 1, ?3, ?4, ?5, "
         "?6, NULL, NULL, NULL, NULL, ?7, ?7, NULL, NULL)",
         {r.id, tenant_id, shapes.policy, context, shapes.definition, "workflow-run:" + r.id, now});
    event(c, r, "execution-event-", 1, "run.created", "queued",
          std::string("Execution run created"), "{\"kind\":\"workflow\"}", now);
    for (const auto& node : r.nodes) {
      step(c, kNodeStep,
           {step_row_id(r, node),
            r.id,
            node,
            std::string("design"),
            std::string("pending"),
            std::int64_t{0},
            {},
            std::string("null"),
            std::string("{\"artifacts\":[],\"logs\":[],\"output\":null}"),
            {},
            {},
            {},
            now});
    }
    event(c, r, "workflow-event-", 2, "workflow.run.created", "queued",
          std::string("Workflow run created"), status_payload("queued"), now);
    event(c, r, "workflow-event-", 3, "workflow.approvals.snapshot", "queued", {},
          "{\"approvals\":[]}", now);
  });
  r.version = 1;
}

void claim(nuvra::storage::Connection& c, Run& r) {
  const std::string now = nuvra::now_rfc3339();
  const std::string expiry =
      nuvra::format_rfc3339(nuvra::now() + std::chrono::seconds(ledger::kWorkerLeaseSeconds));
  in_transaction(c, [&] {
    must(step(c,
              "SELECT r.id FROM execution_runs r LEFT JOIN execution_leases l ON l.run_id = r.id "
              "WHERE (?2 IS NULL OR r.kind = ?2) AND (?3 IS NULL OR r.id = ?3) AND (r.state = "
              "'queued' OR (r.state = 'waiting_retry' AND r.next_eligible_at IS NOT NULL AND "
              "r.next_eligible_at <= ?1) OR (r.state IN ('claimed', 'running') AND (l.run_id IS "
              "NULL OR l.expires_at <= ?1))) ORDER BY CASE r.state WHEN 'queued' THEN 0 WHEN "
              "'waiting_retry' THEN 1 ELSE 2 END, COALESCE(r.next_eligible_at, r.created_at) ASC, "
              "r.updated_at ASC LIMIT 1",
              {now, {}, r.id})
                 .rows == 1,
         "candidate");
    const auto run = step(c, kRunState, {r.id});
    r.version = run.second_int;
    must(step(c,
              "SELECT EXISTS(SELECT 1 FROM execution_receipts receipt WHERE receipt.run_id = ?1 "
              "AND receipt.status = 'succeeded' AND "
              "COALESCE(json_extract(receipt.payload_json, '$.retrySafeRead'), 0) != 1 AND "
              "COALESCE(json_extract(receipt.payload_json, '$.reattachableHandoff'), 0) != 1 AND "
              "NOT (?2 = 'workflow' AND EXISTS(SELECT 1 FROM execution_steps step WHERE "
              "step.run_id = receipt.run_id AND step.step_key = receipt.step_key AND "
              "step.idempotency_key = receipt.idempotency_key AND step.idempotency_key = "
              "step.run_id || ':' || step.step_key || ':' || step.attempt AND step.attempt > 0 "
              "AND step.status = 'success' AND length(trim(step.finished_at)) > 0)))",
              {r.id, std::string("workflow")})
                 .first_int == 0,
         "incomplete projection");
    step(c,
         "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = ?2 "
         "WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM execution_receipts r "
         "WHERE r.run_id = execution_steps.run_id AND r.step_key = execution_steps.step_key AND "
         "r.status = 'prepared')",
         {r.id, now});
    step(c,
         "UPDATE execution_steps SET status = 'success', error_code = NULL, error_summary = NULL, "
         "finished_at = COALESCE(finished_at, ?2), updated_at = ?2 WHERE run_id = ?1 AND status "
         "IN ('running', 'pending') AND EXISTS(SELECT 1 FROM execution_receipts r WHERE r.run_id "
         "= execution_steps.run_id AND r.step_key = execution_steps.step_key AND r.status = "
         "'succeeded' AND COALESCE(json_extract(r.payload_json, '$.reattachableHandoff'), 0) != "
         "1)",
         {r.id, now});
    step(c,
         "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = ?2 "
         "WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM execution_receipts r "
         "WHERE r.run_id = execution_steps.run_id AND r.step_key = execution_steps.step_key AND "
         "r.status IN ('prepared', 'dispatched', 'unknown') AND json_extract(r.payload_json, "
         "'$.retrySafeRead') = 1)",
         {r.id, now});
    must(step(c,
              "SELECT EXISTS(SELECT 1 FROM execution_receipts WHERE run_id = ?1 AND status IN "
              "('dispatched', 'unknown', 'reconciled') AND COALESCE(json_extract(payload_json, "
              "'$.retrySafeRead'), 0) != 1 AND NOT (status = 'dispatched' AND "
              "COALESCE(json_extract(payload_json, '$.reattachableHandoff'), 0) = 1))",
              {r.id})
                 .first_int == 0,
         "unresolved receipts");
    step(c,
         "UPDATE execution_steps SET status = 'pending', finished_at = NULL, updated_at = ?2 "
         "WHERE run_id = ?1 AND status = 'running' AND EXISTS(SELECT 1 FROM execution_receipts r "
         "WHERE r.run_id = execution_steps.run_id AND r.idempotency_key = "
         "execution_steps.idempotency_key AND r.status IN ('dispatched', 'succeeded') AND "
         "json_extract(r.payload_json, '$.reattachableHandoff') = 1)",
         {r.id, now});
    step(c,
         "INSERT INTO execution_leases (run_id, worker_instance_id, pid, acquired_at, "
         "heartbeat_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5) ON CONFLICT(run_id) DO UPDATE "
         "SET worker_instance_id = excluded.worker_instance_id, pid = excluded.pid, acquired_at = "
         "excluded.acquired_at, heartbeat_at = excluded.heartbeat_at, expires_at = "
         "excluded.expires_at",
         {r.id, r.worker, std::int64_t{getpid()}, now, expiry});
    must(step(c,
              "UPDATE execution_runs SET state = 'claimed', state_version = state_version + 1, "
              "next_eligible_at = NULL, updated_at = ?2 WHERE id = ?1 AND state_version = ?3",
              {r.id, now, r.version})
                 .changes == 1,
         "claimed");
    event(c, r, "execution-event-", next_event(c, r), "run.claimed", "claimed",
          std::string("Execution run claimed"),
          fmt::format("{{\"workerInstanceId\":\"{}\"}}", r.worker), now);
  });
  ++r.version;
}

void load(nuvra::storage::Connection& c, const Run& r) {
  auto row = c.prepare(
      "SELECT id, workflow_id, company_id, project_id, state, context_json, "
      "definition_snapshot_json, COALESCE(started_at, created_at), finished_at, error_summary, "
      "state_version FROM execution_runs WHERE id = ?1 AND kind = 'workflow'");
  must(row && row->bind_text(1, r.id) && nuvra::storage::step_to_row(*row), "load");
  benchmark::DoNotOptimize(boost::json::parse(row->column_text(5)));
  benchmark::DoNotOptimize(boost::json::parse(row->column_text(6)));
  step(c,
       "SELECT run_id, step_key, status, attempt, input_json, output_json, started_at, "
       "finished_at, error_summary FROM execution_steps WHERE run_id = ?1",
       {r.id});
  const char* latest =
      "SELECT payload_json FROM execution_events WHERE run_id = ?1 AND event_type = ?2 ORDER BY "
      "sequence DESC LIMIT 1";
  step(c, latest, {r.id, std::string("workflow.approvals.snapshot")});
  step(c, latest, {r.id, std::string("workflow.memory.admitted")});
}

void one_run(nuvra::storage::Connection& c, const Shapes& shapes, int nodes) {
  Run r;
  r.id = fmt::format("hand-run-{}", g_sequence++);
  r.worker = fmt::format("hand-worker-{}", getpid());
  for (int i = 0; i < nodes; ++i) r.nodes.push_back(fmt::format("n{}", i));
  create(c, shapes, r);
  claim(c, r);
  load(c, r);
  progress_event(c, r, "workflow.skills.resolved", "Workflow governed skill scope resolved",
                 shapes.skills_payload);
  progress_event(c, r, "workflow.work_scope.resolved", "Workflow resolved work scope projected",
                 shapes.work_scope_payload);
  const std::string running = context_text(shapes.scoped_context, "running", "running");
  store(c, r, running, nullptr, {}, {}, {}, {}, [&](const std::string& now, std::int64_t sequence) {
    event(c, r, "workflow-event-", sequence, "workflow.approvals.snapshot", "running", {},
          "{\"approvals\":[]}", now);
    event(c, r, "workflow-event-", sequence + 1, "workflow.run.updated", "claimed", {},
          status_payload("running"), now);
    must(
        step(c, kTransition, {r.id, r.version, std::string("running"), {}, now, now, {}}).changes ==
            1,
        "running");
    event(c, r, "execution-event-", sequence + 2, "workflow.lifecycle_transitioned", "running",
          std::string("Workflow lifecycle transitioned"), status_payload("running"), now);
    r.started_at = now;
  });
  ++r.version;
  step(c,
       "SELECT EXISTS(SELECT 1 FROM execution_events WHERE run_id = ?1 AND event_type IN (?2, "
       "?3))",
       {r.id, std::string("workflow.memory.resolution_started"),
        std::string("workflow.memory.admitted")});
  progress_event(c, r, "workflow.memory.resolution_started", "Workflow memory resolution started",
                 "{}");
  progress_event(c, r, "workflow.memory.admitted", "Workflow memory binding admitted",
                 shapes.memory_payload);
  {
    Heartbeat heartbeat;
    step(c, kCancel, {r.id});
    for (const auto& node : r.nodes) {
      step(c, kCancel, {r.id});
      step(c, kCancel, {r.id});
      const std::string key = node_key(r, node);
      const std::string input = fmt::format("{{\"node\":\"{}\"}}", node);
      const std::string started = nuvra::now_rfc3339();
      in_transaction(c, [&] {
        const std::string now = nuvra::now_rfc3339();
        const auto run = step(c, kRunState, {r.id});
        must(run.first == "running" && run.second_int == r.version, "attempt run");
        check_lease(c, r, now);
        step(c,
             "INSERT INTO execution_steps (id, run_id, step_key, kind, status, attempt, "
             "idempotency_key, input_json, output_json, condition_json, error_code, "
             "error_summary, started_at, finished_at, created_at, updated_at) VALUES (?1, ?2, "
             "?3, 'design', 'running', 1, ?4, ?5, ?6, '{}', NULL, NULL, ?7, NULL, ?8, ?8) ON "
             "CONFLICT(run_id, step_key) DO UPDATE SET kind = excluded.kind, status = "
             "excluded.status, attempt = excluded.attempt, idempotency_key = "
             "excluded.idempotency_key, input_json = excluded.input_json, output_json = "
             "excluded.output_json, condition_json = excluded.condition_json, error_code = "
             "excluded.error_code, error_summary = excluded.error_summary, started_at = "
             "COALESCE(execution_steps.started_at, excluded.started_at), finished_at = "
             "excluded.finished_at, updated_at = excluded.updated_at",
             {"execution-step-" + nuvra::new_uuid_v4(), r.id, node, key, input,
              std::string("{\"artifacts\":[],\"logs\":[\"node started\"],\"output\":null}"),
              started, now});
        const std::string checkpoint = fmt::format(
            "{{\"attempt\":1,\"phase\":\"step.dispatch_prepared\",\"receiptIdempotencyKey\":"
            "\"{}\",\"stepKey\":\"{}\"}}",
            key, node);
        step(c,
             "INSERT INTO execution_checkpoints (id, run_id, sequence, state_version, "
             "lifecycle_state, checkpoint_json, digest, created_at) VALUES (?1, ?2, (SELECT "
             "COALESCE(MAX(sequence), 0) + 1 FROM execution_checkpoints WHERE run_id = ?2), ?3, "
             "'running', ?4, ?5, ?6)",
             {hex_id("execution-checkpoint-"), r.id, r.version, checkpoint,
              "sha256:" + nuvra::sha256_hex_of_bytes(checkpoint), now});
        must(step(c, kReceiptByKey, {r.id, key}).rows == 0, "fresh attempt key");
        step(c, kReceipt,
             {hex_id("execution-receipt-"), r.id, node, key, std::string("prepared"), now});
        step(c, kReceipt,
             {hex_id("execution-receipt-"), r.id, node, key, std::string("dispatched"),
              nuvra::now_rfc3339()});
      });
      in_transaction(c, [&] {
        const std::string now = nuvra::now_rfc3339();
        must(step(c, kRunState, {r.id}).first == "running", "outcome run");
        check_lease(c, r, now);
        must(step(c, kReceiptByKey, {r.id, key}).first == "dispatched", "receipt order");
        step(c, kReceipt,
             {hex_id("execution-receipt-"), r.id, node, key, std::string("succeeded"), now});
      });
      const std::string finished = nuvra::now_rfc3339();
      const std::string artifact = fmt::format("artifact_{}_{}", r.id, node);
      const fs::path folder = nuvra::storage_plane::workflow_artifacts_dir() / r.id / node;
      std::error_code ec;
      fs::create_directories(folder, ec);
      const fs::path file = folder / (artifact + ".txt");
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << fmt::format("run={}, node={}, status=success, input={}", r.id, node, input);
        must(bool(out), "artifact");
      }
      const std::string output = boost::json::serialize(boost::json::object{
          {"artifacts", boost::json::array{boost::json::object{{"id", artifact},
                                                               {"kind", "text"},
                                                               {"localPath", file.string()},
                                                               {"name", node + "-result"}}}},
          {"logs", boost::json::array{"node started", "node succeeded"}},
          {"output", boost::json::object{{"node", node}}}});
      store(c, r, running, &node, output, input, started, finished,
            [&](const std::string& now, std::int64_t sequence) {
              event(c, r, "workflow-event-", sequence, "workflow.approvals.snapshot", "running", {},
                    "{\"approvals\":[]}", now);
              event(c, r, "execution-event-", sequence + 1, "workflow.run.updated", "running",
                    std::string("Execution projection updated"), status_payload("running"), now);
              must(step(c,
                        "UPDATE execution_runs SET state_version = state_version + 1, "
                        "updated_at = ?3 WHERE id = ?1 AND state_version = ?2",
                        {r.id, r.version, now})
                           .changes == 1,
                   "projection");
            });
      ++r.version;
    }
  }
  step(c, kCancel, {r.id});
  store(c, r, context_text(shapes.scoped_context, "success", "success"), nullptr, {}, {}, {}, {},
        [&](const std::string& now, std::int64_t sequence) {
          event(c, r, "workflow-event-", sequence, "workflow.approvals.snapshot", "completed", {},
                "{\"approvals\":[]}", now);
          event(c, r, "workflow-event-", sequence + 1, "workflow.run.updated", "running", {},
                status_payload("success"), now);
          must(step(c, kTransition,
                    {r.id, r.version, std::string("completed"), std::string("completed"), now,
                     r.started_at, now})
                       .changes == 1,
               "completed");
          event(c, r, "execution-event-", sequence + 2, "workflow.lifecycle_transitioned",
                "completed", std::string("Workflow lifecycle transitioned"),
                status_payload("success"), now);
          step(c, "DELETE FROM execution_leases WHERE run_id = ?1", {r.id});
        });
}

// The documents the engine's resolvers stored for `run_id`, and the run's fixed texts.
Shapes shapes_of(nuvra::storage::Connection& c, const std::string& run_id) {
  Shapes s;
  const auto texts = [&](const char* column) {
    return step(c, fmt::format("SELECT {} FROM execution_runs WHERE id = ?1", column), {run_id})
        .first;
  };
  s.definition = texts("definition_snapshot_json");
  s.policy = texts("execution_policy_json");
  const auto context = boost::json::parse(texts("context_json"));
  s.scoped_context = context.at("context");
  const auto payload = [&](const char* type) {
    return step(c,
                "SELECT payload_json FROM execution_events WHERE run_id = ?1 AND event_type = ?2",
                {run_id, std::string(type)})
        .first;
  };
  s.skills_payload = payload("workflow.skills.resolved");
  s.work_scope_payload = payload("workflow.work_scope.resolved");
  s.memory_payload = payload("workflow.memory.admitted");
  return s;
}

// Whether the two runs left as many rows in each ledger table (and no lease).
bool same_rows(nuvra::storage::Connection& c, const std::string& ours, const std::string& floor) {
  bool same = true;
  for (const char* table : {"execution_events", "execution_steps", "execution_receipts",
                            "execution_checkpoints", "execution_leases"}) {
    const std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE run_id = ?1", table);
    const std::int64_t a = step(c, sql, {ours}).first_int;
    const std::int64_t b = step(c, sql, {floor}).first_int;
    if (a != b) {
      std::fprintf(stderr, "%s: a run of ours left %lld rows, the floor %lld\n", table,
                   static_cast<long long>(a), static_cast<long long>(b));
      same = false;
    }
  }
  return same;
}

}  // namespace hand

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  auto bare_db = bench_bare::open_bare_database(bench_data_dir() / "state");
  if (!bare_db) return 1;
  Engine e;
  bool failed = false;
  auto app_db = nuvra::storage::open_app_database();
  if (!app_db) return 1;
  // One run of ours first, whose resolved documents the floor stores too.
  const std::string sample = fmt::format("bench-run-{}", g_sequence.load());
  if (!one_run(e)) return 1;
  const hand::Shapes shapes = hand::shapes_of(*app_db, sample);
  // The floor must leave the rows a run of ours leaves, table by table.
  const std::string hand_sample = fmt::format("hand-run-{}", g_sequence.load());
  hand::one_run(*app_db, shapes, kNodes);
  if (!hand::same_rows(*app_db, sample, hand_sample)) return 1;
  for (int nodes : {kNodes, 5}) {
    print_overhead(fmt::format("{}-node run vs its floor by hand{}", nodes,
                               nodes == kNodes ? " (goal <= 1.5)" : "")
                       .c_str(),
                   bench_paired::paired_ratio([&] { failed |= !one_run(e, nodes); },
                                              [&] { hand::one_run(*app_db, shapes, nodes); }, 11));
  }
  print_overhead(
      "20-node run vs 20 bare transactions",
      bench_paired::paired_ratio([&] { failed |= !one_run(e); },
                                 [&] { failed |= !bare_transactions(*bare_db, kNodes); }, 11));
  print_overhead(
      fmt::format("20-node run vs {} bare (its transaction count)", kTransactionsPerRun).c_str(),
      bench_paired::paired_ratio(
          [&] { failed |= !one_run(e); },
          [&] { failed |= !bare_transactions(*bare_db, kTransactionsPerRun); }, 11));
  return failed ? 1 : 0;
}
