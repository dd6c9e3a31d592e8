// The project listing as the page calls it: `opc_project_list` of 100 projects dispatched
// through the command table, the handler frame and the blocking pool, against its body called
// directly with the same query. Prints the direct call's time as a multiple of the command's
// (1.0 is even; the goal is at least 1 / 1.3).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bare_transactions.h"
#include "domain/company/company_service.h"
#include "domain/company/project_service.h"
#include "invoke/dispatch.h"
#include "invoke/invocation.h"
#include "paired.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace {

namespace co = nuvra::domain::company;
namespace invoke = nuvra::invoke;

// Times a listing of 100 projects sent through command dispatch against a direct call of
// recover_project_manifests. Seeded prepares the data folder, command table, app state and
// projects once, then tries both routes and sets ready if they work. The benchmarks and main check
// ready before they measure. command() turns the answer callback into a blocking call, so both
// routes can be timed as plain functions. A third benchmark adds the JSON text to the direct call,
// which shows how much of the gap is serialisation.
constexpr int kProjects = 100;
// Must agree with query(), which sets the same limit of 200. Being above kProjects, the limit does
// not cut the list short.
constexpr std::string_view kArgs = R"({"query":{"limit":200}})";

// Setup errors are printed and leave ready false; the constructor does not throw or exit for them.
// The table and app are members because each dispatch uses them again.
struct Seeded {
  invoke::CommandTable table;
  invoke::RecordingAppHandle app;
  bool ready = false;
  Seeded() {
    const std::filesystem::path dir = bench_bare::make_bench_data_dir("nuvra-project-list-bench");
    // The managed folders go under the bench's own folder, never the user's.
    setenv("NUVRA_WORK_ROOT", (dir / "work").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) {
      std::fprintf(stderr, "migrations failed\n");
      return;
    }
    // A family that fails to register is only reported. The trial command() below shows whether
    // the one command needed here works.
    for (const auto& failure : nuvra::wiring::register_command_families(table)) {
      std::fprintf(stderr, "%s commands not registered: %s\n", failure.family.c_str(),
                   failure.error.text().c_str());
    }
    nuvra::wiring::register_managed_states(app.states(), nuvra::wiring::create_managed_states());
    auto tenant = co::resolve_local_tenant_context();
    if (!tenant) {
      std::fprintf(stderr, "tenant failed: %s\n", tenant.error().text().c_str());
      return;
    }
    auto company = co::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    if (!company) {
      std::fprintf(stderr, "company failed: %s\n", company.error().text().c_str());
      return;
    }
    // External projects without a folder: the listing's own work, no folder classification.
    for (int i = 0; i < kProjects - 1; ++i) {
      co::OpcProjectCreateInput input;
      input.company_id = company->id;
      input.name = fmt::format("Project {}", i);
      input.workspace_mode = "external";
      if (auto made = co::create_project(input); !made) {
        std::fprintf(stderr, "create failed: %s\n", made.error().text().c_str());
        return;
      }
    }
    // Runs both routes once, outside the timing. If the direct call fails, the command is not
    // tried.
    ready = direct() && command();
    if (!ready) std::fprintf(stderr, "listing failed before the runs\n");
  }
  static co::ProjectListQuery query() {
    co::ProjectListQuery q;
    q.limit = 200;
    return q;
  }
  // Compares the exact count, so a listing that is cut short fails just as an error does.
  static bool direct() {
    auto listed = co::recover_project_manifests(query());
    return listed && listed->size() == kProjects;
  }
  bool command() {
    // Parsed again on each call because the payload is moved into the invocation; the parsing is
    // part of the command's measured time.
    auto payload = invoke::payload_from_json_text(kArgs);
    if (!payload) return false;
    // The resolver holds this local by reference, so the function must not return before the
    // answer is set; get() below ensures that. The resolver has to be called exactly once: a
    // second set_value would throw, and with none get() would wait for ever.
    std::promise<invoke::Answer> promise;
    std::future<invoke::Answer> answered = promise.get_future();
    invoke::Invocation invocation{
        .command = "opc_project_list",
        .payload = std::move(*payload),
        .resolver = invoke::Resolver(
            "opc_project_list", [&promise](invoke::Answer a) { promise.set_value(std::move(a)); }),
        .webview = {.label = "main", .window_label = "main"},
        .access = {},
        .app = app,
    };
    invoke::dispatch_invoke_command(std::move(invocation), table,
                                    nuvra::runtime::Runtime::shared());
    invoke::Answer answer = answered.get();
    // An empty JSON list, "[]", is 2 characters long, so a size above 2 rules it out without
    // parsing the answer. The number of projects is not checked on this route.
    return answer.ok && answer.json.size() > 2;
  }
};

Seeded& seeded() {
  static Seeded s;
  return s;
}

void BM_ProjectListCommand(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, [] { return seeded().command(); });
}
BENCHMARK(BM_ProjectListCommand)->Unit(benchmark::kMillisecond);

void BM_ProjectListBody(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, [] { return Seeded::direct(); });
}
BENCHMARK(BM_ProjectListBody)->Unit(benchmark::kMillisecond);

void BM_ProjectListBodyWritten(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, [] {
    // Turns the list into text as well, and applies the same length test as command().
    auto listed = co::recover_project_manifests(Seeded::query());
    return listed && nuvra::to_json_text(*listed).size() > 2;
  });
}
BENCHMARK(BM_ProjectListBodyWritten)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // If a filter skipped the benchmarks, the seeding happens here, still before the paired timing
  // starts.
  if (!seeded().ready) return 1;
  bench_paired::print_ratio("body / opc_project_list command",
                            bench_paired::paired_ratio([] { return seeded().command(); },
                                                       [] { return Seeded::direct(); }, 15));
  return 0;
}
