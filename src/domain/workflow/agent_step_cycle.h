// The cycle by which a dispatcher attempt hands a node to the assistant as an agent step,
// waits for it, cancels it on time-out or run cancellation, and reads its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "domain/workflow/runtime_services.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

inline constexpr std::chrono::milliseconds kAgentStepPollInterval{1500};

// Time spent waiting (for an answer from the user) does not count against the budget.
bool agent_step_timed_out(const WorkflowAgentStepState& step, std::chrono::milliseconds elapsed,
                          std::uint64_t budget_ms, Timestamp now);

// The attempt's answer when the cycle was told not to wait and the step is still at work.
inline constexpr std::string_view kAgentStepPending = "agent_step_pending";

// `cancel_requested` is asked at every poll; its error ends the attempt as unavailable. Without
// `wait_for_answer` the cycle looks once and answers kAgentStepPending while the step works on.
NodeOutcome run_agent_step_cycle(const WorkflowRuntimeServices& runtime, const NodeAttempt& attempt,
                                 const std::function<Result<bool>()>& cancel_requested,
                                 bool wait_for_answer = true);

// A command's inline worker pass (the run start, approval and retry commands) answers its
// caller: agent steps met on this thread are queued, not waited for; later ticks carry on.
class InlineWorkerPass {
 public:
  InlineWorkerPass();
  ~InlineWorkerPass();
  InlineWorkerPass(const InlineWorkerPass&) = delete;
  InlineWorkerPass& operator=(const InlineWorkerPass&) = delete;
  static bool active();

 private:
  bool previous_;
};

}  // namespace nuvra::domain::workflow
