// A worker process for agent steps: releases the claims a previous process left, then ticks
// workflow runs with the agent-step cycle in front of test-double capabilities until nothing
// is claimable. The test plays the chat page against the same app.db.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "domain/workflow/agent_steps.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/workflow_runner.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

using namespace nuvra;
using namespace nuvra::domain::workflow;

}  // namespace

int main() {
  std::optional<OffsetClock> clock;
  if (const char* offset = std::getenv("AGENT_STEP_PROBE_CLOCK_OFFSET_S")) {
    clock.emplace(std::chrono::seconds(std::atoll(offset)));
    set_clock_for_testing(&*clock);
  }
  if (auto s = wiring::register_all_app_migrations(); !s) return 3;
  recover_workflow_agent_steps();
  testing::FakeValidationServices node_services;
  testing::FakeSkillServices skills;
  WorkflowAgentStepStore agent_steps(node_services, skills);
  testing::ShortPollWaiter waiter(std::chrono::milliseconds(50));
  testing::FakeRuntimeServices runtime;
  runtime.agent_step_store = &agent_steps;
  runtime.waiter = &waiter;
  WorkflowEngine engine{node_services, runtime};
  for (;;) {
    auto report = run_workflow_worker_tick(engine, 10);
    if (!report) {
      std::fprintf(stderr, "tick failed: %s\n", report.error().text().c_str());
      return 1;
    }
    for (const auto& e : report->errors) std::fprintf(stderr, "run error: %s\n", e.c_str());
    if (report->claimed_count == 0) return 0;
  }
}
