// Two listings of `nuvra` against a bare SQLite read of the same rows: `workflow runs --limit
// 200 --json` over 200 stored runs and `live-artifacts list --json` over 50 artifacts, each
// printed as the command prints it. Goal: each within 2x of its baseline.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <sstream>

#include "aux_bins/cli/live_artifact_commands.h"
#include "aux_bins/cli/workflow_commands.h"
#include "bare_read.h"
#include "bench_dir.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage_plane/roots.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace cli = nuvra::aux_bins::cli;
namespace wf = nuvra::domain::workflow;
namespace la = nuvra::domain::live_artifacts;

// Fills a temporary data directory with 200 workflow runs and 50 live artifacts, then times each
// listing command beside a plain SQL read of the same table. The environment variables are set
// before migrations and before any row is created, so the stores find their directory in place.
// All four benchmarks share this one data set and only read from it, which lets them run in any
// order or alone.
struct Fixture {
  nuvra_bench::BenchDir dir{"nuvra-cli-listing-bench"};
  Fixture() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    for (int i = 0; i < 200; ++i) {
      wf::WorkflowRunDetail d;
      d.run.id = "run-" + std::to_string(i);
      // Runs are spread over seven workflow ids, so run-9 belongs to wf_2. The snapshot id below
      // is kept equal to the run's workflow id.
      d.run.workflow_id = "wf_" + std::to_string(i % 7);
      d.run.workflow_version = 1;
      d.run.definition_snapshot.id = d.run.workflow_id;
      d.run.started_at = nuvra::now_rfc3339();
      wf::initial_workflow_run_state(d.run);
      if (!wf::create_workflow_run_execution(d)) std::abort();
    }
    for (int i = 0; i < 50; ++i) {
      la::LiveArtifactCreateInput input;
      input.artifact_id = "live-" + std::to_string(i);
      input.kind = "live_document";
      input.title = "Report " + std::to_string(i);
      input.document_format = "html_template_v1";
      if (!la::create_live_artifact(input)) std::abort();
    }
  }
};

// Built on the first call and reused afterwards. Each benchmark calls it ahead of its loop, so
// seeding stays out of the timing whichever benchmark runs first.
Fixture& fixture() {
  static Fixture f;
  return f;
}

using nuvra_bench::bare_read;

void BM_WorkflowRunsJson(benchmark::State& state) {
  fixture();
  cli::WorkflowArgs args;
  args.variant = "runs";
  // Equal to the number of seeded runs and to the LIMIT of the baseline query; change the three
  // together or the two sides will read different amounts.
  args.runs_limit = 200;
  for (auto _ : state) {
    // New streams for each iteration keep the output of earlier ones from piling up, and they hold
    // the text in memory so that no terminal or file is timed.
    std::ostringstream out, err;
    const cli::OutputContext ctx{true, false, true, &out, &err};
    if (cli::run_workflow_command(args, ctx) != 0) state.SkipWithError(err.str().c_str());
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_WorkflowRunsJson)->Unit(benchmark::kMillisecond);

void BM_WorkflowRunsBaselineSqlite(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    // The workflow filter, the newest-first order and the limit are there so that the baseline
    // pays for selecting and sorting too, not just for a table scan.
    bare_read(
        "SELECT * FROM execution_runs WHERE kind='workflow' ORDER BY started_at DESC, created_at "
        "DESC LIMIT 200");
  }
}
BENCHMARK(BM_WorkflowRunsBaselineSqlite)->Unit(benchmark::kMillisecond);

void BM_LiveArtifactsListJson(benchmark::State& state) {
  fixture();
  cli::LiveArtifactsCommand command;
  command.variant = cli::LiveArtifactsCommand::Variant::kList;
  for (auto _ : state) {
    std::ostringstream out, err;
    const cli::OutputContext ctx{true, false, true, &out, &err};
    // A non-zero result marks the benchmark as failed, with the command's own error text as the
    // reason.
    if (cli::run_live_artifacts_command(command, ctx) != 0) state.SkipWithError(err.str().c_str());
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_LiveArtifactsListJson)->Unit(benchmark::kMillisecond);

void BM_LiveArtifactsBaselineSqlite(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    // The limit equals the 50 artifacts seeded by the fixture, none of which it archives.
    bare_read(
        "SELECT * FROM live_artifacts WHERE archived_at IS NULL ORDER BY updated_at DESC "
        "LIMIT 50");
  }
}
BENCHMARK(BM_LiveArtifactsBaselineSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
