// The agent-step cycle and its active-time budget.
#include "domain/workflow/agent_step_cycle.h"

#include <thread>
#include <utility>

#include "domain/workflow/node_predicates.h"
#include "utils/runtime.h"

namespace nuvra::domain::workflow {
namespace {

// One call of run_agent_step_cycle enqueues a step, then polls its stored state until it has
// ended, is cancelled, runs out of active time or may be left pending. Store access, clock and
// sleep come from the runtime services, so the loop itself touches neither a database nor the
// system clock for its elapsed time. A thread-local flag, set by InlineWorkerPass, lets other code
// on the same thread ask whether it runs inside an inline pass; the cycle does not read it and
// goes by its wait_for_answer argument.
constexpr std::string_view kUnavailable = "workflow_agent_step_unavailable";

NodeOutcome failed(std::string_view code, std::string message) {
  return {std::nullopt, NodeFailure{std::string(code), std::move(message)}};
}

// Measuring with the steady clock keeps a change of the system time from stretching or using up
// the budget.
class RealAgentStepWaiter : public AgentStepWaiter {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds pause) const override {
    std::this_thread::sleep_for(pause);
  }
};

}  // namespace

const AgentStepWaiter& real_agent_step_waiter() {
  static const RealAgentStepWaiter waiter;
  return waiter;
}

// Active time is elapsed time less all waiting, both the stored total and a wait still open. With
// 100000 ms elapsed, waited_ms 20000 and a wait opened 30 s ago, 50000 ms are active: a budget of
// 50000 is used up, one of 60000 is not.
bool agent_step_timed_out(const WorkflowAgentStepState& step, std::chrono::milliseconds elapsed,
                          std::uint64_t budget_ms, Timestamp now) {
  std::int64_t waited = step.waited_ms;
  if (step.waiting_since) {
    // A start that cannot be parsed or lies in the future adds nothing.
    if (auto since = parse_rfc3339(*step.waiting_since); since && *since <= now) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
      // The sum is capped at INT64_MAX, as signed overflow is undefined.
      waited = ms > INT64_MAX - waited ? INT64_MAX : waited + ms;
    }
  }
  if (waited < 1) waited = 0;
  // Waiting may exceed the elapsed time; the floor of 0 also keeps the cast below from turning a
  // negative number into a huge one.
  const std::int64_t active = std::max<std::int64_t>(0, elapsed.count() - waited);
  return static_cast<std::uint64_t>(active) >= budget_ms;
}

namespace {
thread_local bool t_inline_pass = false;
}  // namespace

// The old value is kept and put back by the destructor, so with nested passes the flag stays set
// until the outermost one ends.
InlineWorkerPass::InlineWorkerPass() : previous_(std::exchange(t_inline_pass, true)) {}
InlineWorkerPass::~InlineWorkerPass() { t_inline_pass = previous_; }
bool InlineWorkerPass::active() { return t_inline_pass; }

NodeOutcome run_agent_step_cycle(const WorkflowRuntimeServices& runtime, const NodeAttempt& attempt,
                                 const std::function<Result<bool>()>& cancel_requested,
                                 bool wait_for_answer) {
  const WorkflowAgentStepServices* steps = runtime.agent_steps();
  if (steps == nullptr) return failed(kUnavailable, "the agent-step store is not available");
  auto enqueued = steps->enqueue_workflow_agent_step(attempt);
  if (!enqueued) return failed(kUnavailable, enqueued.error().text());
  // A refusal by the store is passed on with its own code, not as unavailable.
  if (auto* refusal = std::get_if<NodeFailure>(&*enqueued)) return {std::nullopt, *refusal};
  const std::string step_id = std::get<WorkflowAgentStepState>(*enqueued).id;

  const std::uint64_t budget = agent_step_time_budget_ms(attempt.node);
  const AgentStepWaiter& waiter = runtime.agent_step_waiter();
  const auto start = waiter.monotonic_now();
  const auto contract = node_artifact_contract_id(attempt.node);
  const boost::json::value* schema = node_assistant_output_schema(attempt.node);
  for (;;) {
    auto step = steps->load_workflow_agent_step(step_id);
    if (!step) return failed(kUnavailable, step.error().text());
    if (!*step) return failed(kUnavailable, "agent step disappeared");
    const auto& status = (*step)->status;
    // An ended step is looked at before cancellation and budget, so an answer that is already
    // stored is not thrown away.
    if (status == "completed" || status == "failed" || status == "cancelled") {
      return steps->read_agent_step_result(**step, contract, schema);
    }
    auto cancel = cancel_requested();
    if (!cancel) return failed(kUnavailable, cancel.error().text());
    std::string_view code;
    if (*cancel) {
      code = "agent_step_cancelled";
    } else {
      const auto elapsed = waiter.monotonic_now() - start;
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
      if (agent_step_timed_out(**step, std::max(elapsed_ms, std::chrono::milliseconds(0)), budget,
                               now())) {
        code = "agent_step_timeout";
      }
    }
    if (!code.empty()) {
      steps->cancel_workflow_agent_step(step_id, code);
      return failed(code, std::string(code));
    }
    // A quit awaits the worker's pass: the step is left at work for the next start to reattach.
    if (!wait_for_answer || runtime::Runtime::shared().stopping()) {
      // The step is not cancelled here, and this point is reached only after the cancel and budget
      // checks.
      return failed(kAgentStepPending, "agent step " + step_id + " is at work");
    }
    waiter.sleep_for(kAgentStepPollInterval);
  }
}

}  // namespace nuvra::domain::workflow
