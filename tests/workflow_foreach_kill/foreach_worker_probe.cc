// A workflow worker with the engine every program installs: ticks runs until nothing is
// claimable. The clock may be set ahead so that a dead worker's leases have expired.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "domain/workflow/workflow_runner.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

int main() {
  using namespace nuvra;
  std::optional<OffsetClock> clock;
  if (const char* offset = std::getenv("FOREACH_PROBE_CLOCK_OFFSET_S")) {
    clock.emplace(std::chrono::seconds(std::atoll(offset)));
    set_clock_for_testing(&*clock);
  }
  if (auto s = wiring::register_all_app_migrations(); !s) return 3;
  wiring::install_workflow_engine_layers();
  const domain::workflow::WorkflowEngine* engine = domain::workflow::installed_workflow_engine();
  if (engine == nullptr) return 4;
  for (;;) {
    auto report = domain::workflow::run_workflow_worker_tick(*engine, 10);
    if (!report) {
      std::fprintf(stderr, "tick failed: %s\n", report.error().text().c_str());
      return 1;
    }
    for (const auto& e : report->errors) std::fprintf(stderr, "run error: %s\n", e.c_str());
    if (report->claimed_count == 0) return 0;
  }
}
