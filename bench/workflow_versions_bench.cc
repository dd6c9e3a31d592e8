// Workflow versions and domain pack nodes, each against its baseline in the same run: a publish
// plus a version listing over a history of 200 entries against reading, parsing and rewriting
// the same three files by hand; a node through a no-op domain pack executor against a
// data.transform passthrough node through the same dispatcher.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/workflow/capability_routes.h"
#include "commands/workflow/workflow_commands.h"
#include "commands/workflow/workflow_version_commands.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/release_records.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = nuvra::domain::workflow;
namespace caps = nuvra::domain::workflow_capabilities;
namespace wfe = nuvra::domain::workflow_expressions;
namespace cw = nuvra::commands::workflow;

// Prepares one data directory, seeds a workflow with this many versions, and times publishing and
// node dispatch, first as registered benchmarks and then as paired ratios. g_version links the
// steps: seed() brings it to 200, each successful ours() moves it on, and ByHand copies it as its
// own starting point. setup() has to come before anything that touches the stores or the database.
// ByHand works on copies of the files, so the two sides of the publish ratio never write to the
// same ones.
constexpr int kHistory = 200;

// The directory member is built before the constructor body runs, so its path is ready when the
// environment variables are set. Those are set before the migrations are registered and before any
// store is used.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-workflow-versions-bench"};
  wf::testing::FakeValidationServices services;
  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    wf::install_validation_services(&services);
  }
};

Setup& setup() {
  // Built on first use and never deleted, so the services pointer handed to
  // install_validation_services stays valid until the process ends.
  static Setup* s = new Setup();
  return *s;
}

// The number only changes the node's name, for example v7, which makes the seeded versions differ
// from one another.
wf::WorkflowDefinitionDraft draft(int n) {
  wf::WorkflowDefinitionDraft d;
  d.name = "bench";
  wf::WorkflowNode node;
  node.id = "a";
  node.type = "design";
  node.name = fmt::format("v{}", n);
  d.nodes.push_back(node);
  return d;
}

wf::WorkflowReleaseSnapshotDraft snapshot() {
  wf::WorkflowReleaseSnapshotDraft s;
  s.action = "publish";
  s.operator_name = "bench";
  s.release_reason = "r";
  s.approval_comment = "c";
  s.approver_signature = "s";
  return s;
}

// A workflow whose history already holds kHistory versions.
std::uint32_t g_version = 0;
const std::string kId = "wf_bench";

// Checks a draft first, so an invalid one aborts before anything is stored. Version 1 is inserted,
// then each update passes the version it expects to replace and a definition carrying the next: at
// i = 2 it expects 1 and stores 2. The loop ends with g_version at 200.
void seed() {
  if (!cw::validate_workflow_draft(draft(0)).valid) std::abort();
  const std::string now = nuvra::now_rfc3339();
  if (!wf::insert_workflow_definition(
          wf::workflow_definition_from_draft(draft(1), kId, 1, now, now)))
    std::abort();
  g_version = 1;
  for (int i = 2; i <= kHistory; ++i) {
    auto next = wf::workflow_definition_from_draft(draft(i), kId, g_version + 1, now, now);
    if (!wf::update_workflow_definition(kId, g_version, next)) std::abort();
    ++g_version;
  }
}

// Publishes against the current version and takes the new number from the result. The listing must
// then hold one entry per version: after 200 comes 201, with 201 entries. A failed publish leaves
// g_version as it was.
bool ours() {
  auto published =
      cw::workflow_publish(kId, draft(static_cast<int>(g_version)), snapshot(), g_version);
  if (!published) return false;
  g_version = published->version;
  auto listed = cw::workflow_list_versions(kId);
  return listed && listed->size() == g_version;
}

// The same three files in a folder of their own, read, parsed and rewritten directly.
struct ByHand {
  fs::path folder = setup().dir.path() / "by-hand";
  // Kept apart from g_version because ours() advances that one while the two sides are being
  // compared.
  std::uint32_t version = 0;
  // Must run after the workflow is seeded and before the first run(), so that both sides start
  // from the same history length.
  void seed() {
    fs::create_directories(folder);
    fs::copy_file(wf::workflow_definitions_file(), folder / "definitions.json",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(wf::workflow_history_file(), folder / "definitions.history.json",
                  fs::copy_options::overwrite_existing);
    // Seeding makes no publish call, so the releases file may not exist yet; read() then supplies
    // an empty document.
    if (fs::exists(wf::workflow_releases_file()))
      fs::copy_file(wf::workflow_releases_file(), folder / "releases.json",
                    fs::copy_options::overwrite_existing);
    version = g_version;
  }
  template <class T>
  T read(const char* name) {
    auto bytes = nuvra::storage::read_file_if_exists(folder / name);
    // The outer test catches a failed read, the inner one a file that isn't there. Both give an
    // empty document, as does text that doesn't parse. If the history is lost this way, the count
    // at the end of run() exposes it.
    if (!bytes || !*bytes) return T{};
    auto parsed = nuvra::from_json_text<T>(**bytes);
    return parsed ? *parsed : T{};
  }
  template <class T>
  bool write(const char* name, const T& doc) {
    return nuvra::storage::write_file_atomic(folder / name,
                                             nuvra::to_json_text(doc, nuvra::json::Style::kPretty))
        .has_value();
  }
  // Replaces the current definition, appends the same one to the history, adds a release record
  // and rewrites all three files. The history is then read back from disk to stand in for the
  // listing. From version 200 it writes 201 and expects to count 201 entries.
  bool run() {
    auto defs = read<wf::WorkflowDefinitionsFile>("definitions.json");
    auto history = read<wf::WorkflowDefinitionsFile>("definitions.history.json");
    auto releases = read<wf::WorkflowReleaseRecordsFile>("releases.json");
    const std::string now = nuvra::now_rfc3339();
    auto next = wf::workflow_definition_from_draft(draft(static_cast<int>(version)), kId,
                                                   version + 1, now, now);
    next.status = "active";
    for (auto& d : defs.definitions)
      if (d.id == kId) d = next;
    history.definitions.push_back(next);
    wf::WorkflowReleaseRecord record;
    record.workflow_id = kId;
    record.version = version + 1;
    record.previous_version = version;
    releases.records.push_back(record);
    if (!write("definitions.json", defs) || !write("definitions.history.json", history) ||
        !write("releases.json", releases))
      return false;
    // Advanced only once all three writes have succeeded.
    ++version;
    auto listed = read<wf::WorkflowDefinitionsFile>("definitions.history.json");
    std::size_t mine = 0;
    for (const auto& d : listed.definitions) mine += d.id == kId;
    return mine == version;
  }
};

// A no-op executor and the catalogue entry that routes a node to it.
struct NoOpPack final : wfe::DomainPackExecutor {
  wfe::DomainPackDescriptor descriptor() const override {
    wfe::DomainPackDescriptor d;
    // The spreadsheet pack's id: the catalogue routes its capabilities to this executor.
    d.id = "spreadsheet.workflow.run";
    d.runtime_operation_id = "spreadsheet.workflow.run";
    return d;
  }
  wfe::DomainPackResult execute(wfe::DomainPackRequest request) const override {
    // The parameters are moved straight into the result, so the time measured is that of routing
    // and dispatch, not of work in the pack.
    return {std::nullopt, std::move(request.parameters), {}};
  }
};

// Ignores the transform specification and returns the input, so the "map" set on the transform
// node is never evaluated here.
struct PassThrough final : caps::DataTransformEngine {
  nuvra::Result<bj::value> apply_data_transform(const bj::value&,
                                                const bj::value& input) const override {
    return input;
  }
};

// services keeps a pointer to the engine member, so an instance must stay where it was built and
// not be copied or moved.
struct Dispatch {
  PassThrough engine;
  caps::CapabilityDispatchServices services;
  wf::WorkflowRun run;
  std::vector<wf::WorkflowApprovalRecord> approvals;
  wf::WorkflowNode pack_node, transform_node;
  bj::value input = bj::object{{"items", bj::array{1, 2, 3}}};
  std::uint32_t attempt = 0;
  // Opened while the members are initialised, so setup() must already have set the data directory
  // and registered the migrations.
  nuvra::storage::Connection db = *nuvra::storage::open_app_database();
  Dispatch() {
    const std::vector<caps::DomainPackDescriptor> packs = {
        {"bench.noop", "research", "Bench", "icon", "nuvra.workflow.domain_pack.bench", {}}};
    const caps::CapabilityCatalog catalog = caps::build_builtin_capability_catalog(packs);
    // The catalogue is built once and captured by value; each call returns a copy instead of
    // building it again.
    services.build_catalog = [catalog] { return nuvra::Result<caps::CapabilityCatalog>(catalog); };
    services.transform_engine = &engine;
    cw::WorkflowCapabilityRouteServices routes;
    auto registry = std::make_shared<wfe::DomainPackExecutorRegistry>();
    registry->register_executor({"bench", "bench", std::make_shared<NoOpPack>()});
    routes.executors = registry;
    routes.build_catalog = services.build_catalog;
    // Runs after the catalogue builder and the engine are in place, because routes takes its copy
    // of the builder from services.
    cw::install_workflow_capability_routes(services, routes);
    run.id = "bench-run";
    run.workflow_id = "wf";
    pack_node.id = "p";
    pack_node.type = "capability";
    pack_node.name = "P";
    pack_node.capability_id = "spreadsheet.edit";
    pack_node.metadata = bj::object();
    // Copied so that the two nodes share type, name and metadata; only the id, the capability and
    // the transform setting differ.
    transform_node = pack_node;
    transform_node.id = "t";
    transform_node.capability_id = "data.transform";
    transform_node.config.transform = bj::object{{"map", "items"}};
  }
  // Raises attempt before each dispatch, so no two calls on one instance carry the same attempt
  // number.
  bool one(const wf::WorkflowNode& node) {
    auto r =
        caps::dispatch_workflow_capability(db, services, {node, run, approvals, input, ++attempt});
    if (!r) std::fprintf(stderr, "%s: %s\n", r.error().code.c_str(), r.error().message.c_str());
    return r.has_value();
  }
};

// Each iteration really publishes, so the history keeps growing past 200 entries while this runs.
void BM_PublishAndListVersions(benchmark::State& state) {
  setup();
  if (g_version == 0) seed();
  for (auto _ : state) {
    if (!ours()) state.SkipWithError("publish failed");
  }
}
// Wall-clock time is used so that waiting on the disk counts, which CPU time would leave out.
BENCHMARK(BM_PublishAndListVersions)->UseRealTime();

void BM_DomainPackNode(benchmark::State& state) {
  setup();
  // The library may call this function several times with different iteration counts; the static
  // keeps one set of routes and one connection across those calls.
  static Dispatch* d = new Dispatch();
  for (auto _ : state) {
    if (!d->one(d->pack_node)) state.SkipWithError("dispatch failed");
  }
}
BENCHMARK(BM_DomainPackNode)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (g_version == 0) seed();
  // A false result ends the program here, before any ratio is measured.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  ByHand by_hand;
  // Comes after the registered benchmarks because they may have published versions; the copies and
  // the version number are taken from the state they left.
  by_hand.seed();
  bool failed = false;
  bench_paired::print_ratio("publish + list versions vs by hand",
                            bench_paired::paired_ratio([&] { failed |= !ours(); },
                                                       [&] { failed |= !by_hand.run(); }, 11));
  Dispatch d;
  bench_paired::print_ratio(
      "domain pack node vs data.transform node",
      bench_paired::paired_ratio([&] { failed |= !d.one(d.pack_node); },
                                 [&] { failed |= !d.one(d.transform_node); }, 11));
  return failed ? 1 : 0;
}
