// The agent-step cycle: enqueue, poll, cancel on time-out or run cancellation, read the result.
#include "domain/workflow/agent_step_runtime.h"

#include <thread>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/agent_steps.h"
#include "storage/app_database.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

// An agent-step node is stored as a row and then polled on the calling thread, which stays blocked
// until there is an outcome. Each poll reads the row and the run's cancel request; an ended row is
// handled first, then cancellation, then the active-time budget. A read error or a vanished row
// ends the attempt as unavailable without cancelling the step. Failures are built here, with no
// output value beside them.
NodeOutcome failed(std::string code, std::string message) {
  return {std::nullopt, NodeFailure{std::move(code), std::move(message)}};
}

// Adds a wait still open to the stored total, since waited_ms grows only when a wait is closed.
std::int64_t waited_ms(const WorkflowAgentStep& step) {
  std::int64_t waited = step.waited_ms;
  if (step.waiting_since) waited += agent_step_elapsed_ms(*step.waiting_since);
  return waited < 1 ? 0 : waited;
}

}  // namespace

NodeOutcome AgentStepRuntime::execute_node(const NodeAttempt& attempt) const {
  if (!node_requires_agent_step(node_services_, attempt.node)) return inner_.execute_node(attempt);
  // Enqueueing the same attempt again finds the row stored before, so a worker that resumes
  // after a restart waits on the step the page may already be working on.
  auto started = start_workflow_agent_step(node_services_, attempt.node, attempt.detail,
                                           attempt.input, attempt.attempt);
  if (!started) return failed(started.error().code, started.error().message);
  const std::string step_id = started->id;
  const std::uint64_t budget = agent_step_time_budget_ms(attempt.node);
  const auto start = std::chrono::steady_clock::now();
  const auto contract = node_artifact_contract_id(attempt.node);
  const boost::json::object* schema = node_assistant_output_schema(attempt.node);
  for (;;) {
    // The connection is local to the lambda, so none is held open during the sleep between polls.
    auto poll = [&]() -> Result<std::pair<std::optional<WorkflowAgentStep>, bool>> {
      NUVRA_TRY_LET(auto c, storage::open_app_database());
      NUVRA_TRY_LET(auto step, load_workflow_agent_step(c, step_id));
      NUVRA_TRY_LET(auto cancel,
                    execution_ledger::is_execution_cancel_requested(attempt.detail.run.id));
      return std::make_pair(std::move(step), cancel);
    };
    auto polled = poll();
    if (!polled) return failed(std::string(kAgentStepUnavailable), polled.error().text());
    auto& [step, cancel] = *polled;
    if (!step) return failed(std::string(kAgentStepUnavailable), "agent step disappeared");
    // Testing this before the cancel request lets a finished answer win over a cancellation seen
    // in the same poll.
    if (step->status == "completed" || step->status == "failed" || step->status == "cancelled") {
      auto result = read_agent_step_result(*step, contract, schema);
      if (!result) return failed(result.error().code, result.error().message);
      return {boost::json::value(std::move(result->output)), std::nullopt};
    }
    std::optional<std::string> code;
    if (cancel) {
      code = "agent_step_cancelled";
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      // With 90000 ms elapsed and 30000 ms waited, 60000 ms are active, which already uses up a
      // budget of 60000. The floor of 0 keeps the unsigned cast below from yielding a huge number.
      const std::int64_t active = std::max<std::int64_t>(0, elapsed - waited_ms(*step));
      if (static_cast<std::uint64_t>(active) >= budget) code = "agent_step_timeout";
    }
    if (code) {
      // The row is ended before the attempt returns, so the page does not go on with a step nobody
      // awaits.
      cancel_workflow_agent_step(step_id, cancel);
      return failed(*code, *code);
    }
    std::this_thread::sleep_for(poll_interval_);
  }
}

}  // namespace nuvra::domain::workflow
