// One controlled JavaScript node (checks, the sandboxed Node runner and its capability run
// records) against a bare `node -e 0` start of the same Node program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/local_transforms.h"
#include "paired.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace {

namespace wc = nuvra::domain::workflow_capabilities;
namespace wf = nuvra::domain::workflow;

// Holds what one_node reuses from call to call, so opening the database and building the workflow
// node stay outside the timed work.
struct Node {
  nuvra::storage::Connection db;
  wf::WorkflowNode node;
  wf::WorkflowRun run;
  std::vector<wf::WorkflowApprovalRecord> approvals;
  boost::json::value input = boost::json::object{{"items", boost::json::array{1, 2, 3}}};
};

// Shared by the registered benchmark and the paired run in main, so a second Node does not repeat
// a run id in the same database; the first id is cap-run-bench-1.
long g_serial = 0;

Node make_node() {
  Node n;
  n.db = std::move(*nuvra::storage::open_app_database());
  n.run.id = "bench-run";
  n.run.workflow_id = "wf";
  n.node.id = "js";
  n.node.type = "capability";
  n.node.capability_id = "code.transform.javascript";
  const std::string source = "return input.items.map((x) => x * 2);";
  // The digest is taken from the same string that is stored as the source, so editing the script
  // keeps the two in step. With the items 1, 2, 3 the script returns 2, 4, 6.
  n.node.config.code_transform = boost::json::value{
      {"source", source}, {"sourceDigest", nuvra::sha256_hex_of_bytes(source)}, {"revision", 1}};
  return n;
}

// Creates a run record, moves it to running and then executes the script under that id, so both
// record writes count in the measured time.
bool one_node(Node& n) {
  const std::string id = fmt::format("cap-run-bench-{}", ++g_serial);
  auto created =
      wc::create_capability_run(n.db, {.id = id, .capability_id = "code.transform.javascript"});
  // A failed creation passes its error on here, so the one check below covers both steps.
  auto running = created ? wc::transition_capability_run(n.db, {.run_id = id, .status = "running"})
                         : std::unexpected(created.error());
  if (!running) {
    std::fprintf(stderr, "%s\n", running.error().text().c_str());
    return false;
  }
  wc::CapabilityCallContext ctx{
      n.node, n.run, n.approvals, "code.transform.javascript", "code", id, n.input, n.db, {}};
  auto done = wc::run_controlled_javascript(ctx, wc::unwired_data_transform_engine());
  if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return done.has_value();
}

// Starts the program path that controlled_javascript_node gives; a failed start and a non-zero
// exit both return false.
bool bare_node_start() {
  nuvra::platform::SpawnRequest request;
  request.program = wc::controlled_javascript_node().string();
  request.args = {"-e", "0"};
  auto run = nuvra::platform::run_captured(request, std::nullopt);
  return run && run->status.success();
}

void BM_ControlledJavaScriptNode(benchmark::State& state) {
  Node n = make_node();
  for (auto _ : state)
    if (!one_node(n)) state.SkipWithError("node failed");
}
BENCHMARK(BM_ControlledJavaScriptNode)->Unit(benchmark::kMillisecond);

void BM_BareNodeStart(benchmark::State& state) {
  for (auto _ : state)
    if (!bare_node_start()) state.SkipWithError("node -e 0 failed");
}
BENCHMARK(BM_BareNodeStart)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Static, so it outlives n and its open database connection, which go when main returns.
  static const auto dir = bench_bare::make_bench_data_dir("nuvra-js-bench");
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  Node n = make_node();
  bool failed = false;
  // The |= keeps a failure from any round: the ratio is still printed, but the exit code becomes
  // 1.
  const auto r = bench_paired::paired_ratio([&] { failed |= !one_node(n); },
                                            [&] { failed |= !bare_node_start(); }, 15);
  bench_paired::print_time_ratio("js node / bare node -e 0 (goal <= 1.3)", r);
  (void)dir;
  return failed ? 1 : 0;
}
